/*
 * Runs one command line of a simulated phone's shell and returns its output and exit status. The
 * text goes through strip_server_preamble, tokenize and parse, then down through statements,
 * pipelines and single commands to a table of builtins, which read and change the Phone they are
 * given. A new Shell serves each call, so variables last for one command line, while changes to
 * files, packages, settings and properties stay on the Phone. Killed screen servers and a request
 * to start one leave in the ShellResult; the server itself is not started here.
 */
#include "shell.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <tl/expected.hpp>

#include "screen/screen_server.h"
#include "text/text.h"

namespace olvane::sim {
namespace {

using Args = std::vector<std::string>;

constexpr std::string_view kSh = "/system/bin/sh";
// strip_server_preamble spells out this name and the class name below inside its own search text.
// A change here must be made there too, or the kill-and-wait loop is no longer recognised and goes
// to a parser that does not know loops.
constexpr std::string_view kServerProcess = "olvane-srv";
constexpr std::string_view kServerClass = "kestrune.olvane.Main";
// The exit status shells use for a command that does not exist, so a script can tell it from a
// command that ran and failed.
constexpr int kNotFound = 127;

// ---- words and operators ----

enum class Tok { Word, Semi, And, Or, Pipe, Redirect };

// `2>>log` becomes a Redirect with fd 2, op ">>" and text "log". Words and separators leave `fd`
// and `op` at their defaults, and parse does not read them there.
struct Token {
  Tok kind;
  std::string text;  // the word, or a redirection's target
  int fd = 1;        // redirections: the descriptor
  std::string op;    // redirections: ">", ">>", "<" or ">&"
};

// The shell's complaint about the command's form.
struct SyntaxError {
  // The whole message, with the shell's name in front and a newline at the end: run_text prints it
  // as it is.
  std::string text;
};

// `what` is the operator that came too early, or "newline" when the text ended: `| x` gives
// "/system/bin/sh: syntax error: '|' unexpected".
SyntaxError unexpected(std::string_view what) {
  return {std::string(kSh) + ": syntax error: '" + std::string(what) + "' unexpected\n"};
}

// A newline is left out because it ends a statement as `;` does. A carriage return counts as
// blank, so text with CRLF line ends does not get one stuck to the last word of a line.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
// These end a bare word without a space before them: `a;b` is three tokens. `#` is not among them,
// so `a#b` stays one word and a comment starts only where a token could.
bool is_operator_char(char c) {
  return c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '\n';
}

// One word from `i` on, its quotes and backslashes taken off; nothing for an open quote.
std::optional<std::string> read_word(std::string_view s, std::size_t& i) {
  // Bare and quoted parts that touch join into one word: `a'b c'"d"` gives `ab cd`. `''` gives an
  // empty word, which still counts as an argument. Nothing is expanded, so `$X` stays as typed. On
  // success `i` stands just past the word.
  std::string w;
  while (i < s.size() && !is_blank(s[i]) && !is_operator_char(s[i])) {
    const char c = s[i];
    // Between single quotes everything is taken as it stands, backslashes too, up to the next
    // single quote.
    if (c == '\'') {
      const auto end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      w.append(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') break;
        // Inside double quotes a backslash is dropped only before `$`, a backquote, `"`, `\` or a
        // newline. Before other characters it stays: `"a\d"` keeps all three characters. Stepping
        // over it here also keeps an escaped `"` from ending the quote.
        if (s[i] == '\\' && i + 1 < s.size() &&
            std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos)
          ++i;
        w += s[i];
      }
      ++i;
    } else if (c == '\\' && i + 1 < s.size()) {
      // Outside quotes a backslash makes the next character plain, even a blank or an operator:
      // `a\;b` is the one word `a;b`. A backslash at the very end of the text has nothing to act
      // on and is kept by the branch below.
      w += s[i + 1];
      i += 2;
    } else {
      w += c;
      ++i;
    }
  }
  return w;
}

// Each turn moves `i` forward: blanks, comments and operators are used up by their own branches,
// so read_word starts on a character that belongs to a word. Keep that when adding an operator,
// because a character that read_word stops at and no branch takes would loop for ever.
tl::expected<std::vector<Token>, SyntaxError> tokenize(std::string_view s) {
  const SyntaxError open_quote{std::string(kSh) + ": no closing quote\n"};
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (is_blank(c)) {
      ++i;
    } else if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '\n' || c == ';') {
      // A newline is stored with the text ";", so a complaint about a line that ends too early
      // names ';'.
      out.push_back({Tok::Semi, ";"});
      ++i;
    } else if (c == '&' || c == '|') {
      // A background job ("&") runs to its end first here: nothing on a phone's shell
      // connection can tell the difference.
      const bool doubled = next == c;
      // `&&` gives And, `||` gives Or, a single `|` gives Pipe and a single `&` gives Semi. The
      // text keeps what was typed, for the syntax error that may name it.
      out.push_back({c == '&' ? (doubled ? Tok::And : Tok::Semi) : (doubled ? Tok::Or : Tok::Pipe),
                     std::string(doubled ? 2 : 1, c)});
      i += doubled ? 2 : 1;
    } else {
      // Digits count as a descriptor only when they start the token and touch the operator. `2>x`
      // redirects descriptor 2, `2 >x` is the word `2` and a redirection of descriptor 1, and in
      // `a2>x` the digit belongs to the word. Without digits `<` means 0 and `>` means 1.
      std::size_t j = i;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j < s.size() && (s[j] == '>' || s[j] == '<')) {
        Token r{Tok::Redirect};
        r.fd = j > i ? std::stoi(std::string(s.substr(i, j - i))) : (s[j] == '<' ? 0 : 1);
        r.op = std::string(1, s[j++]);
        if (r.op == ">" && j < s.size() && (s[j] == '>' || s[j] == '&')) r.op += s[j++];
        while (j < s.size() && is_blank(s[j])) ++j;
        // An operator must be followed by a target: `echo >` fails with 'newline' and `echo > ;`
        // with ';'. The check comes before read_word, which would return an empty word there and
        // not an error.
        if (j >= s.size()) return tl::unexpected(unexpected("newline"));
        if (is_operator_char(s[j])) return tl::unexpected(unexpected(std::string(1, s[j])));
        i = j;
        auto target = read_word(s, i);
        if (!target) return tl::unexpected(open_quote);
        r.text = std::move(*target);
        out.push_back(std::move(r));
      } else {
        auto w = read_word(s, i);
        if (!w) return tl::unexpected(open_quote);
        out.push_back({Tok::Word, std::move(*w)});
      }
    }
  }
  return out;
}

// The parsed form of a redirection token. For ">&" the target is a descriptor's number as text, so
// `2>&1` is fd 2 with target "1".
struct Redirect {
  int fd;
  std::string op;
  std::string target;
};

// One command with its redirections in the order typed, which run_simple depends on. Leading
// assignments such as `A=1` are still ordinary words here; run_words takes them off.
struct Simple {
  Args words;
  std::vector<Redirect> redirects;
  // A redirection alone makes a command: `>f` is not empty, creates the file and ends with status
  // 0.
  bool empty() const { return words.empty() && redirects.empty(); }
};

// parse stores a pipeline only after putting a command in it, so `commands` has at least one
// entry.
struct Pipeline {
  std::vector<Simple> commands;
};

// Pipelines joined by && and ||: joins[i] sits between pipelines[i] and pipelines[i + 1].
struct AndOr {
  // Holds one entry more than `joins`, since parse refuses an operator with no command after it.
  // run_andor depends on this when it takes pipelines[0] and pipelines[i + 1] without a check.
  std::vector<Pipeline> pipelines;
  std::vector<Tok> joins;
};

// Three unfinished pieces are filled at once, and an operator closes them from the inside out: `|`
// closes the command, `&&` and `||` also the pipeline, `;` also the statement. `a | b && c; d`
// gives two statements: the first has the pipelines `a | b` and `c` joined by And, the second has
// only `d`.
tl::expected<std::vector<AndOr>, SyntaxError> parse(const std::vector<Token>& tokens) {
  std::vector<AndOr> list;
  AndOr andor;
  Pipeline pipe;
  Simple simple;
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Tok::Word:
        simple.words.push_back(t.text);
        break;
      case Tok::Redirect:
        simple.redirects.push_back({t.fd, t.op, t.text});
        break;
      case Tok::Pipe:
      case Tok::And:
      case Tok::Or:
        // These operators need a command on their left, so `&& a` and `a | | b` stop here.
        if (simple.empty()) return tl::unexpected(unexpected(t.text));
        // std::exchange hands the finished command on and leaves an empty one, so the next command
        // does not inherit words or redirections.
        pipe.commands.push_back(std::exchange(simple, {}));
        if (t.kind != Tok::Pipe) {
          andor.pipelines.push_back(std::exchange(pipe, {}));
          andor.joins.push_back(t.kind);
        }
        break;
      case Tok::Semi:
        // Nothing stands before this separator. That is fine between statements, as in blank lines
        // or `a;;b`, but not after an operator still waiting for its right side, as in `a &&;`.
        if (simple.empty()) {
          if (!pipe.commands.empty() || !andor.pipelines.empty())
            return tl::unexpected(unexpected(t.text));
          break;  // an empty statement
        }
        pipe.commands.push_back(std::exchange(simple, {}));
        andor.pipelines.push_back(std::exchange(pipe, {}));
        list.push_back(std::exchange(andor, {}));
        break;
    }
  }
  // The end of the text closes the last statement as `;` would, except that the complaint about `a
  // |` names 'newline'.
  if (simple.empty()) {
    if (!pipe.commands.empty() || !andor.pipelines.empty())
      return tl::unexpected(unexpected("newline"));
  } else {
    pipe.commands.push_back(std::move(simple));
    andor.pipelines.push_back(std::move(pipe));
    list.push_back(std::move(andor));
  }
  return list;
}

// The part before the first `=` must be a shell name: letters, digits and underscores, with no
// digit in front. `A=1` passes; `=x`, `1A=2` and `--nice-name=x` do not, so such words stay
// commands or arguments.
bool is_assignment(std::string_view w) {
  const auto eq = w.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  if (std::isdigit(static_cast<unsigned char>(w[0]))) return false;
  return std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// The sign is taken off and put back: "-5" is parsed as 5 and negated. Text that does not parse
// gives nothing, and the caller picks the fallback.
std::optional<long long> to_int(std::string_view s) {
  if (!s.empty() && s.front() == '-') {
    auto v = text::parse_number<long long>(s.substr(1));
    return v ? std::optional(-*v) : std::nullopt;
  }
  return text::parse_number<long long>(s);
}

// `com.x/.Main` gives `com.x`; a component without a slash comes back whole, since substr takes
// npos as "to the end".
std::string package_of(std::string_view component) {
  return std::string(component.substr(0, component.find('/')));
}

// ---- the interpreter ----

class Shell {
 public:
  // The phone and the log are held by reference and must outlive the Shell.
  Shell(Phone& phone, const EventLog& events, std::uint32_t now)
      : phone_(phone), events_(events), now_(now) {}

  ShellResult run(std::string_view command) {
    // The preamble is dealt with first, so a running server is already off the phone when the rest
    // of the line is read.
    result_.status = run_text(strip_server_preamble(command), console());
    // A member is not moved out on return by itself. Afterwards the Shell is spent, so it serves
    // one run.
    return std::move(result_);
  }

 private:
  // Where one output stream goes. `buffer` is not owned: it points at a local string of
  // run_pipeline, which lives until the command writing to it has returned.
  struct Target {
    enum Kind { Console, Null, File, Buffer } kind = Console;
    std::string path;               // File
    std::string* buffer = nullptr;  // Buffer: the pipe to the next command
  };
  // The streams of one command. It is copied on the way down, so a redirection ends with the
  // command that has it. `in` is the complete input as text, because the stage before has finished
  // by the time it is read.
  struct Io {
    Target out;
    Target err;
    std::string in;
  };
  using Builtin = int (Shell::*)(const Args&, Io&);

  static Io console() { return Io{}; }

  // Output and errors that reach the console share one text in the order written, and the caller
  // cannot tell them apart. The file case appends, which lets a command write in several pieces.
  void emit(const Target& t, std::string_view text) {
    switch (t.kind) {
      case Target::Console:
        result_.output.append(text);
        break;
      case Target::Null:
        break;
      case Target::File:
        (void)phone_.fs.append(t.path, text, now_);
        break;
      case Target::Buffer:
        t.buffer->append(text);
        break;
    }
  }
  void out(Io& io, std::string_view text) { emit(io.out, text); }
  void err(Io& io, std::string_view text) { emit(io.err, text); }

  // The kill-and-wait loop before the server's start is shell the interpreter does not
  // speak (loops, command substitution): it is recognised and done as a whole. What it
  // kills is any running server; the start itself runs as a plain command.
  std::string_view strip_server_preamble(std::string_view command) {
    // Both marks must be found, the exec and the server's name with its class, or the command
    // comes back unchanged and is read as ordinary shell.
    const auto exec = command.find("exec app_process");
    if (exec == std::string_view::npos ||
        command.find("--nice-name=olvane-srv kestrune.olvane.Main") == std::string_view::npos)
      return command;
    // The last `;` before the exec ends the preamble. In `…; done; CLASSPATH=/x exec app_process
    // …` the part kept starts at ` CLASSPATH=/x`, so the assignment the start needs is not lost.
    const auto semi = command.rfind(';', exec);
    if (semi == std::string_view::npos) return command;
    // A line whose earlier part does not mention kill leaves the running server alone.
    if (command.substr(0, semi).find("kill") != std::string_view::npos) kill_server();
    return command.substr(semi + 1);
  }

  // Takes the server off the phone and passes its handle to the caller in result_.killed; its
  // kill() is not called here. With no server on the phone nothing is added, so a second call
  // changes nothing more.
  void kill_server() {
    if (phone_.server) result_.killed.push_back(std::move(phone_.server));
    phone_.server.reset();
    phone_.server_pid = 0;
  }

  // The text is read to its end before the first command runs, so a syntax error in the last
  // statement means that none of it ran. Otherwise the status is that of the last statement run,
  // or 0 for empty text. cmd_sh comes through here as well.
  int run_text(std::string_view command, Io io) {
    auto tokens = tokenize(command);
    if (!tokens) {
      err(io, tokens.error().text);
      return 1;
    }
    auto list = parse(*tokens);
    if (!list) {
      err(io, list.error().text);
      return 1;
    }
    int status = 0;
    for (const AndOr& andor : *list) {
      // Once exec, exit or app_process has ended the shell, the statements left over are dropped.
      if (stop_) break;
      status = run_andor(andor, io);
    }
    return status;
  }

  int run_andor(const AndOr& andor, const Io& io) {
    int status = run_pipeline(andor.pipelines[0], io);
    for (std::size_t i = 0; i < andor.joins.size() && !stop_; ++i) {
      // `&&` and `||` have equal rank and go left to right, and a skipped pipeline leaves the
      // status as it was. In `false && a || b` the status is 1, `a` is skipped, the status is
      // still 1, and `b` runs.
      const bool run_next = andor.joins[i] == Tok::And ? status == 0 : status != 0;
      if (run_next) status = run_pipeline(andor.pipelines[i + 1], io);
    }
    return status;
  }

  // The stages run one after another, each to its end, with the text between them held in memory.
  // The status of the last stage run is the pipeline's, so `false | true` gives 0.
  int run_pipeline(const Pipeline& pipe, const Io& io) {
    std::string input = io.in;
    int status = 0;
    for (std::size_t i = 0; i < pipe.commands.size() && !stop_; ++i) {
      const bool last = i + 1 == pipe.commands.size();
      // Declared outside run_simple because the command writes through a pointer to it. It is
      // moved into the next stage's input only after that command has returned.
      std::string piped;
      Io cmd_io = io;
      cmd_io.in = std::move(input);
      // Only the output goes into the pipe. Errors keep the pipeline's own target, as does the
      // output of the last stage.
      if (!last) cmd_io.out = Target{Target::Buffer, "", &piped};
      status = run_simple(pipe.commands[i], cmd_io);
      input = std::move(piped);
    }
    return status;
  }

  int run_simple(const Simple& cmd, Io io) {
    // The streams as they were before this command's redirections. The "can't create" message goes
    // there, so an earlier `2>` in the same command does not swallow it.
    const Io outer = io;
    for (const Redirect& r : cmd.redirects) {
      if (r.op == ">&") {
        if (r.target != "1" && r.target != "2") {
          err(io, std::string(kSh) + ": " + r.target + ": bad file descriptor\n");
          return 1;
        }
        // Copies the target as it stands at this point, which is why order counts: `>f 2>&1` sends
        // both streams to f, while `2>&1 >f` leaves errors where output went before.
        const Target t = r.target == "1" ? io.out : io.err;
        (r.fd == 2 ? io.err : io.out) = t;
      } else if (r.op == "<") {
        auto text = phone_.fs.read(r.target);
        if (!text) {
          err(io, std::string(kSh) + ": can't open " + r.target + ": " +
                      std::string(to_string(text.error())) + "\n");
          return 1;
        }
        // Takes the place of piped input, if there was some.
        io.in = std::move(*text);
      } else {
        Target t{Target::Null};
        if (r.target != "/dev/null") {
          // The file is made before the command runs, so `>` leaves it empty even when the command
          // prints nothing or does not exist. `>>` appends an empty text, which makes the file
          // without touching what it holds. Later output is appended in both cases.
          auto made = r.op == ">" ? phone_.fs.write(r.target, "", 0644, now_)
                                  : phone_.fs.append(r.target, "", now_);
          if (!made) {
            emit(outer.err, std::string(kSh) + ": can't create " + r.target + ": " +
                                std::string(to_string(made.error())) + "\n");
            return 1;
          }
          t = Target{Target::File, r.target};
        }
        // A descriptor other than 1 or 2 still gets its file made, but no stream is moved to it.
        if (r.fd == 1) io.out = t;
        if (r.fd == 2) io.err = t;
      }
    }
    return run_words(cmd.words, io);
  }

  int run_words(const Args& words, Io& io) {
    std::size_t k = 0;
    std::map<std::string, std::string> assigned;
    for (; k < words.size() && is_assignment(words[k]); ++k) {
      const auto eq = words[k].find('=');
      // The split is at the first `=`, so `A=b=c` gives A the value `b=c`. A name given twice
      // keeps the later value.
      assigned[words[k].substr(0, eq)] = words[k].substr(eq + 1);
    }
    // Assignments without a command set shell variables, which later commands on this line see. In
    // front of a command they reach only that command, through env_.
    if (k == words.size()) {
      for (auto& [name, value] : assigned) vars_[name] = value;
      return 0;
    }
    Args args(words.begin() + static_cast<std::ptrdiff_t>(k), words.end());
    bool replaced = false;
    // exec is taken off and the rest runs as usual. With nothing after it, the shell goes on.
    if (args[0] == "exec") {
      args.erase(args.begin());
      if (args.empty()) return 0;
      replaced = true;
    }
    // Built afresh for each command, so `A=1 x` leaves nothing behind for the next one. All shell
    // variables are copied in, with no need for export.
    env_ = vars_;
    for (auto& [name, value] : assigned) env_[name] = value;
    const int status = run_command(args, io);
    // Set after the command and not before: `exec sh -c '…'` goes back through run_text, which
    // would stop at its first statement if the flag were already up. It is set whatever the
    // status, even for a command not found.
    if (replaced) stop_ = true;
    return status;
  }

  int run_command(const Args& args, Io& io) {
    // Built once, on first use; std::less<> lets it be searched with a string_view. `cd` and
    // `sleep` only succeed: no working folder is kept and no time is spent waiting.
    static const std::map<std::string, Builtin, std::less<>> kCommands = {
        {"true", &Shell::cmd_true},
        {":", &Shell::cmd_true},
        {"false", &Shell::cmd_false},
        {"cd", &Shell::cmd_true},
        {"sleep", &Shell::cmd_true},
        {"echo", &Shell::cmd_echo},
        {"cat", &Shell::cmd_cat},
        {"mkdir", &Shell::cmd_mkdir},
        {"rm", &Shell::cmd_rm},
        {"ls", &Shell::cmd_ls},
        {"chmod", &Shell::cmd_chmod},
        {"grep", &Shell::cmd_grep},
        {"test", &Shell::cmd_test},
        {"[", &Shell::cmd_test},
        {"getprop", &Shell::cmd_getprop},
        {"setprop", &Shell::cmd_setprop},
        {"id", &Shell::cmd_id},
        {"whoami", &Shell::cmd_whoami},
        {"pidof", &Shell::cmd_pidof},
        {"kill", &Shell::cmd_kill},
        {"exit", &Shell::cmd_exit},
        {"sh", &Shell::cmd_sh},
        {"pm", &Shell::cmd_pm},
        {"cmd", &Shell::cmd_cmd},
        {"dumpsys", &Shell::cmd_dumpsys},
        {"am", &Shell::cmd_am},
        {"settings", &Shell::cmd_settings},
        {"input", &Shell::cmd_input},
        {"wm", &Shell::cmd_wm},
        {"app_process", &Shell::cmd_app_process},
    };
    // Only the part after the last slash is looked up, so `/system/bin/cat` and `cat` run the same
    // builtin. The complaint shows the name as typed.
    std::string_view name = args[0];
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
      name = name.substr(slash + 1);
    const auto it = kCommands.find(name);
    if (it == kCommands.end()) {
      err(io, std::string(kSh) + ": " + args[0] + ": inaccessible or not found\n");
      return kNotFound;
    }
    // Builtins do not get their own name, so cmd_test cannot tell `[` from `test`.
    const Args rest(args.begin() + 1, args.end());
    return (this->*(it->second))(rest, io);
  }

  // ---- files and text ----

  int cmd_true(const Args&, Io&) { return 0; }
  int cmd_false(const Args&, Io&) { return 1; }

  // Only a `-n` in first place is an option, and backslash sequences are printed as they are.
  int cmd_echo(const Args& args, Io& io) {
    bool newline = true;
    std::size_t i = 0;
    if (!args.empty() && args[0] == "-n") {
      newline = false;
      i = 1;
    }
    std::string line;
    for (; i < args.size(); ++i) line += (line.empty() ? "" : " ") + args[i];
    out(io, newline ? line + "\n" : line);
    return 0;
  }

  // Prints the complaint and returns 1, so a caller can assign the result to its status and carry
  // on with the next path.
  int fs_error(Io& io, std::string_view tool, std::string_view path, FsError e, bool quote) {
    const std::string shown = quote ? "'" + std::string(path) + "'" : std::string(path);
    err(io, std::string(tool) + ": " + shown + ": " + std::string(to_string(e)) + "\n");
    return 1;
  }

  // Without names it passes its input through. A file that cannot be read does not stop the ones
  // after it, but the status stays 1.
  int cmd_cat(const Args& args, Io& io) {
    if (args.empty()) {
      out(io, io.in);
      return 0;
    }
    int status = 0;
    for (const auto& path : args) {
      auto text = phone_.fs.read(path);
      if (text)
        out(io, *text);
      else
        status = fs_error(io, "cat", path, text.error(), false);
    }
    return status;
  }

  int cmd_mkdir(const Args& args, Io& io) {
    bool parents = false;
    int status = 0;
    for (const auto& a : args) {
      // Options and paths are read in one pass, so `-p` works on the paths after it.
      if (a == "-p") {
        parents = true;
      } else if (!a.starts_with("-")) {
        if (auto r = phone_.fs.mkdir(a, parents); !r)
          status = fs_error(io, "mkdir", a, r.error(), true);
      }
    }
    return status;
  }

  int cmd_rm(const Args& args, Io& io) {
    bool force = false;
    bool recursive = false;
    int status = 0;
    Args paths;
    for (const auto& a : args) {
      // Letters may be joined, as in `-rf`. The paths are collected first and removed afterwards,
      // so an option counts wherever it stands.
      if (a.size() > 1 && a[0] == '-') {
        force |= a.find('f') != std::string::npos;
        recursive |= a.find_first_of("rR") != std::string::npos;
      } else {
        paths.push_back(a);
      }
    }
    for (const auto& p : paths) {
      auto r = phone_.fs.remove(p, recursive);
      // `-f` hides only the missing entry. Other failures, such as those the file system gives for
      // a folder without `-r`, are still printed and set the status.
      if (!r && !(force && r.error() == FsError::NoEntry))
        status = fs_error(io, "rm", p, r.error(), false);
    }
    return status;
  }

  int cmd_ls(const Args& args, Io& io) {
    Args paths;
    for (const auto& a : args)
      if (!a.starts_with("-")) paths.push_back(a);
    // No working folder is kept, so a bare `ls` shows the root. Options are passed over, and names
    // come one to a line.
    if (paths.empty()) paths.push_back("/");
    int status = 0;
    for (const auto& p : paths) {
      auto names = phone_.fs.list(p);
      if (!names) {
        status = fs_error(io, "ls", p, names.error(), false);
        continue;
      }
      for (const auto& n : *names) out(io, n + "\n");
    }
    return status;
  }

  int cmd_chmod(const Args& args, Io& io) {
    if (args.size() < 2) {
      err(io, "chmod: Need 2 arguments\n");
      return 1;
    }
    // The mode is read as octal: `755` becomes 0755, which is 493 in decimal. Symbolic modes such
    // as `u+x` do not parse and are refused.
    const auto mode = text::parse_number<std::uint32_t>(args[0], 8);
    if (!mode) {
      err(io, "chmod: bad mode '" + args[0] + "'\n");
      return 1;
    }
    int status = 0;
    for (std::size_t i = 1; i < args.size(); ++i)
      if (auto r = phone_.fs.chmod(args[i], *mode); !r)
        status = fs_error(io, "chmod", args[i], r.error(), false);
    return status;
  }

  // Fixed strings only, as `grep -F`: enough for what a script looks for.
  int cmd_grep(const Args& args, Io& io) {
    bool quiet = false, invert = false, count = false, icase = false;
    std::optional<std::string> pattern;
    Args files;
    for (const auto& a : args) {
      // Options count only before the pattern, and several letters may share one dash. After the
      // pattern, an argument with a dash is taken as a file name.
      if (a.size() > 1 && a[0] == '-' && !pattern) {
        quiet |= a.find('q') != std::string::npos;
        invert |= a.find('v') != std::string::npos;
        count |= a.find('c') != std::string::npos;
        icase |= a.find('i') != std::string::npos;
      } else if (!pattern) {
        pattern = a;
      } else {
        files.push_back(a);
      }
    }
    if (!pattern) {
      err(io, "usage: grep [-abcEFHhIiLlnoqrsvwZz] [-ABC NUM] [-m MAX] PATTERN [FILE...]\n");
      return 2;
    }
    // With `-i` both the pattern and a copy of each line are lowered; the line printed keeps its
    // own letters.
    const auto lower = [icase](std::string s) {
      if (icase)
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return std::tolower(c); });
      return s;
    };
    const std::string needle = lower(*pattern);
    std::string input;
    if (files.empty()) {
      input = io.in;
    } else {
      // The files are joined into one text and searched as one, so matches carry no file name and
      // `-c` gives a single total. An unreadable file is reported unless `-q` is set, and does not
      // change the status.
      for (const auto& f : files) {
        auto text = phone_.fs.read(f);
        if (text)
          input += *text;
        else if (!quiet)
          fs_error(io, "grep", f, text.error(), false);
      }
    }
    int matches = 0;
    for (auto line : text::split_lines(input)) {
      // Skips the line when "found" equals `invert`: without `-v` the lines lacking the pattern,
      // with `-v` the lines that have it. The count and the status follow the lines kept.
      if ((lower(std::string(line)).find(needle) != std::string::npos) == invert) continue;
      ++matches;
      if (!quiet && !count) out(io, std::string(line) + "\n");
    }
    if (count && !quiet) out(io, std::to_string(matches) + "\n");
    return matches > 0 ? 0 : 1;
  }

  int cmd_test(const Args& given, Io& io) {
    Args args = given;
    // Drops the closing bracket of the `[ … ]` form.
    if (!args.empty() && args.back() == "]") args.pop_back();
    bool negate = false;
    if (!args.empty() && args[0] == "!") {
      negate = true;
      args.erase(args.begin());
    }
    // Shell truth is status 0. For `! -e f` with f missing, v is false and negate is true; they
    // differ, so the result is 0.
    const auto result = [negate](bool v) { return v != negate ? 0 : 1; };
    if (args.empty()) return result(false);
    if (args.size() == 1) return result(!args[0].empty());
    if (args.size() == 2) {
      const Vfs::Node* n = phone_.fs.find(args[1]);
      if (args[0] == "-n") return result(!args[1].empty());
      if (args[0] == "-z") return result(args[1].empty());
      if (args[0] == "-e") return result(n != nullptr);
      if (args[0] == "-f") return result(n != nullptr && !n->dir);
      if (args[0] == "-d") return result(n != nullptr && n->dir);
      if (args[0] == "-s") return result(n != nullptr && !n->data.empty());
    }
    if (args.size() == 3) {
      const auto& op = args[1];
      if (op == "=" || op == "==") return result(args[0] == args[2]);
      if (op == "!=") return result(args[0] != args[2]);
      const auto a = to_int(args[0]);
      const auto b = to_int(args[2]);
      // Numeric operators need both sides to parse. `a -eq 1` falls through to the syntax error
      // and does not count as false.
      if (a && b) {
        if (op == "-eq") return result(*a == *b);
        if (op == "-ne") return result(*a != *b);
        if (op == "-lt") return result(*a < *b);
        if (op == "-le") return result(*a <= *b);
        if (op == "-gt") return result(*a > *b);
        if (op == "-ge") return result(*a >= *b);
      }
    }
    // Reached by an unknown operator, too many arguments or a side that is not a number. Status 2
    // keeps this apart from 1, which means the test was false.
    err(io, "test: syntax error\n");
    return 2;
  }

  // ---- properties and processes ----

  int cmd_getprop(const Args& args, Io& io) {
    if (args.empty()) {
      for (const auto& [k, v] : phone_.props) out(io, "[" + k + "]: [" + v + "]\n");
      return 0;
    }
    const std::string value = phone_.prop(args[0]);
    // The second argument is the default for an empty value. Without one, a bare newline is
    // printed and the status is still 0.
    out(io, (value.empty() && args.size() > 1 ? args[1] : value) + "\n");
    return 0;
  }

  int cmd_setprop(const Args& args, Io& io) {
    if (args.size() != 2) {
      err(io, "usage: setprop NAME VALUE\n");
      return 1;
    }
    phone_.props[args[0]] = args[1];
    return 0;
  }

  // A fixed answer: 2000 is Android's shell user, the one that commands over adb run as.
  int cmd_id(const Args&, Io& io) {
    out(io,
        "uid=2000(shell) gid=2000(shell) groups=2000(shell),1004(input),1007(log),1011(adb),"
        "1015(sdcard_rw),1028(sdcard_r),3001(net_bt_admin),3002(net_bt),3003(inet) "
        "context=u:r:shell:s0\n");
    return 0;
  }

  int cmd_whoami(const Args&, Io& io) {
    out(io, "shell\n");
    return 0;
  }

  // The screen server is the only process of ours on the phone; it runs under its nice name.
  int cmd_pidof(const Args& args, Io& io) {
    // Stops at the first name that matches and prints one pid. A silent status 1 means that no
    // server runs or that another name was asked for.
    const bool running = phone_.server_running();
    for (const auto& name : args) {
      if (name == kServerProcess && running) {
        out(io, std::to_string(phone_.server_pid) + "\n");
        return 0;
      }
    }
    return 1;
  }

  int cmd_kill(const Args& args, Io& io) {
    int status = 0;
    // `-s` takes a value, so the next argument is a signal's name and not a pid. Neither that nor
    // a form such as `-9` is looked at.
    bool signal_arg = false;
    for (const auto& a : args) {
      if (signal_arg) {
        signal_arg = false;
        continue;
      }
      if (a == "-s") {
        signal_arg = true;
        continue;
      }
      if (a.starts_with("-")) continue;
      const auto pid = text::parse_number<int>(a);
      // kill_server leaves the pid at 0, so the number alone would let `kill 0` match with no
      // server there; hence the second check.
      if (pid && *pid == phone_.server_pid && phone_.server_running()) {
        kill_server();
      } else {
        err(io, "kill: pid " + a + ": No such process\n");
        status = 1;
      }
    }
    return status;
  }

  // The flag makes the loops of all the callers stop. Without an argument the status is 0, and one
  // that is not a number gives 2.
  int cmd_exit(const Args& args, Io&) {
    stop_ = true;
    return args.empty() ? 0 : static_cast<int>(to_int(args[0]).value_or(2));
  }

  int cmd_sh(const Args& args, Io& io) {
    // The text runs in this same interpreter with the caller's streams, so it shares the variables
    // and the stop flag. Arguments after the text are not used.
    if (args.size() >= 2 && args[0] == "-c") return run_text(args[1], io);
    err(io, std::string(kSh) + ": can't run an interactive shell here\n");
    return 1;
  }

  // ---- packages ----

  bool installed(const std::string& package) const { return phone_.packages.contains(package); }

  // Also serves `cmd package …`, which arrives here with the word `package` taken off.
  int cmd_pm(const Args& args, Io& io) {
    const std::string sub = args.empty() ? "" : args[0];
    // The offset is 0 for an empty list, since one step past its end would be undefined.
    const Args rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (sub == "path") return pm_path(rest, io);
    if (sub == "install") return pm_install(rest, io);
    if (sub == "uninstall") return pm_uninstall(rest, io);
    if (sub == "grant" || sub == "revoke") return pm_grant(rest, sub == "grant", io);
    if (sub == "list") return pm_list(rest, io);
    err(io, sub.empty() ? "Error: no command specified\n" : "Unknown command: " + sub + "\n");
    return 255;
  }

  int pm_path(const Args& args, Io& io) {
    // The package is the last argument, so options before it are passed over. An unknown package
    // gives status 1 and no text.
    if (args.empty() || !installed(args.back())) return 1;
    out(io, "package:" + phone_.packages.at(args.back()).path + "\n");
    return 0;
  }

  int pm_list(const Args& args, Io& io) {
    // A set, so the fixed system packages and the installed ones come out sorted and without
    // repeats.
    std::set<std::string> names = {"android", "com.android.settings", "com.android.shell",
                                   "com.android.systemui"};
    for (const auto& [name, p] : phone_.packages) names.insert(name);
    // The first argument is the kind of list, as in `list packages`, so a filter needs at least
    // two arguments. It matches anywhere in the name.
    const std::string filter = args.size() >= 2 && !args.back().starts_with("-") ? args.back() : "";
    for (const auto& n : names)
      if (n.find(filter) != std::string::npos) out(io, "package:" + n + "\n");
    return 0;
  }

  // Follows the form in which Android's package manager prints a failure, with the trace after the
  // reason.
  static std::string exception(std::string_view command, std::string_view what) {
    return "Exception occurred while executing '" + std::string(command) + "':\n" +
           std::string(what) +
           "\n\tat com.android.server.pm.PackageManagerShellCommand.onCommand("
           "PackageManagerShellCommand.java:260)\n";
  }

  // The package a file installs as. An APK names its package inside; the only one the
  // desktop installs is the companion.
  static std::string apk_package(std::string_view) { return std::string(kCompanionPackage); }

  int pm_install(const Args& args, Io& io) {
    bool replace = false;
    // Only noted in the event; it adds nothing to the package's grants.
    bool grant_all = false;
    std::string path;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto& a = args[i];
      if (a == "-r") {
        replace = true;
      } else if (a == "-g") {
        grant_all = true;
      } else if (a == "-i" || a == "--user" || a == "-S" || a == "--install-reason") {
        // These options have a value, which is stepped over so that it is not taken for the APK's
        // path.
        ++i;
      } else if (!a.starts_with("-")) {
        path = a;
      }
    }
    if (path.empty()) {
      err(io, "Error: must either specify a package size or an APK file\n");
      return 1;
    }
    auto apk = phone_.fs.read(path);
    // Returns before the event is recorded: "install" events are written only for an APK that
    // could be read, both for a success and for the failures below.
    if (!apk) {
      err(io, exception("install",
                        "java.lang.IllegalArgumentException: Error: Can't open file: " + path));
      return 255;
    }
    const std::string package = apk_package(*apk);
    std::string answer;
    // The order decides which failure is seen. The fault wins over everything, a missing `-r`
    // comes next, and the signature mismatch shows only for a reinstall with `-r`.
    if (phone_.has_fault(kFaultInstallDenied)) {
      answer = "Failure [INSTALL_FAILED_USER_RESTRICTED: Install canceled by user]";
    } else if (installed(package) && !replace) {
      answer = "Failure [INSTALL_FAILED_ALREADY_EXISTS: Attempt to re-install " + package +
               " without first uninstalling.]";
    } else if (installed(package) && phone_.install_incompatible) {
      answer = "Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Existing package " + package +
               " signatures do not match newer version; ignoring!]";
    } else {
      answer = "Success";
      // The install path is made from the hash of the APK's bytes, its first eight digits in the
      // first folder and the rest in the second, so the same APK gets the same path each time.
      const std::string hash = hex16(fnv1a(*apk));
      phone_.packages[package] = Package{
          .path = "/data/app/~~" + hash.substr(0, 8) + "==/" + package + "-" + hash.substr(8) +
                  "==/base.apk",
          .apk_hash = fnv1a(*apk),
          .apk_size = apk->size(),
      };
      // The package now installed is the new one, so the mismatch no longer holds for later
      // updates.
      phone_.install_incompatible = false;
    }
    // Failures go to the output too and not to the error stream, with status 1 beside them.
    out(io, answer + "\n");
    events_.record(phone_.serial, "install",
                   {{"package", package},
                    {"path", Vfs::normalize(path)},
                    {"size", apk->size()},
                    {"replace", replace},
                    {"grant_all", grant_all},
                    {"result", answer}});
    return answer == "Success" ? 0 : 1;
  }

  int pm_uninstall(const Args& args, Io& io) {
    std::string package;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--user")
        ++i;
      else if (!args[i].starts_with("-"))
        package = args[i];
    }
    const bool removed = phone_.packages.erase(package) > 0;
    // Lets the desktop get past a signature mismatch: `install -r` fails, uninstall clears the
    // flag and the entry, and the next install finds no package and succeeds.
    if (removed && package == kCompanionPackage) phone_.install_incompatible = false;
    const std::string answer = removed ? "Success" : "Failure [DELETE_FAILED_INTERNAL_ERROR]";
    out(io, answer + "\n");
    events_.record(phone_.serial, "uninstall", {{"package", package}, {"result", answer}});
    return removed ? 0 : 1;
  }

  int pm_grant(const Args& args, bool grant, Io& io) {
    const std::string verb = grant ? "grant" : "revoke";
    if (args.size() < 2) {
      err(io, exception(verb, "java.lang.IllegalArgumentException: no package specified"));
      return 255;
    }
    const std::string& package = args[0];
    const std::string& permission = args[1];
    if (!installed(package)) {
      err(io, exception(verb, "java.lang.IllegalArgumentException: Unknown package: " + package));
      return 255;
    }
    // Checked after the package, so an unknown package is reported as such even with the fault on.
    if (phone_.has_fault(kFaultGrantDenied)) {
      err(io, exception(verb, "java.lang.SecurityException: " + verb +
                                  "RuntimePermission: Neither user 2000 nor current process has "
                                  "android.permission." +
                                  (grant ? "GRANT" : "REVOKE") + "_RUNTIME_PERMISSIONS."));
      return 255;
    }
    // The check above makes sure the entry exists; without it operator[] would create the package
    // here.
    auto& grants = phone_.packages[package].grants;
    if (grant)
      grants.insert(permission);
    else
      grants.erase(permission);
    events_.record(phone_.serial, verb, {{"package", package}, {"permission", permission}});
    return 0;
  }

  int cmd_cmd(const Args& args, Io& io) {
    if (args.empty()) {
      err(io, "cmd: No service specified; use -l to list all running services\n");
      return 20;
    }
    const Args rest(args.begin() + 1, args.end());
    if (args[0] == "package") return cmd_pm(rest, io);
    if (args[0] == "notification") {
      if (!rest.empty() && (rest[0] == "allow_listener" || rest[0] == "disallow_listener") &&
          rest.size() >= 2) {
        const bool allow = rest[0] == "allow_listener";
        // Only the package part of the component counts. The grant is kept beside the runtime
        // permissions and needs an installed package, while the event and status 0 come either
        // way.
        const std::string package = package_of(rest[1]);
        if (installed(package)) {
          auto& grants = phone_.packages[package].grants;
          if (allow)
            grants.insert("notification_listener");
          else
            grants.erase("notification_listener");
        }
        events_.record(phone_.serial, "notification_listener",
                       {{"component", rest[1]}, {"allowed", allow}});
      }
      return 0;
    }
    err(io, "cmd: Can't find service: " + args[0] + "\n");
    return 20;
  }

  int cmd_dumpsys(const Args& args, Io& io) {
    if (args.empty() || args[0] != "deviceidle") {
      if (!args.empty()) err(io, "Can't find service: " + args[0] + "\n");
      return args.empty() ? 0 : 1;
    }
    // `whitelist` is the one part of deviceidle played here; others succeed with no output.
    if (args.size() < 2 || args[1] != "whitelist") return 0;
    if (args.size() == 2) {
      for (const auto& p : phone_.idle_whitelist) out(io, "user," + p + ",10234\n");
      return 0;
    }
    for (std::size_t i = 2; i < args.size(); ++i) {
      const std::string& a = args[i];
      // `+com.x` and `-com.x` lose their sign; a bare `com.x` stays whole and is treated as an
      // addition.
      const std::string package = a.substr(a.empty() || (a[0] != '+' && a[0] != '-') ? 0 : 1);
      // Removing does not ask whether the package is installed or was listed, and answers
      // "Removed" in either case. Adding needs an installed package. The status is 0 even for
      // "Package not found".
      if (a.starts_with("-")) {
        phone_.idle_whitelist.erase(package);
        out(io, "Removed: " + package + "\n");
      } else if (installed(package)) {
        phone_.idle_whitelist.insert(package);
        out(io, "Added: " + package + "\n");
      } else {
        out(io, "Package not found: " + package + "\n");
      }
    }
    return 0;
  }

  // ---- broadcasts and the companion's answers ----

  struct Intent {
    std::string action, component, package, data;
    std::uint32_t flags = 0;
    // Starts as an object, so an intent without extras is logged as {} and not as null.
    nlohmann::json extras = nlohmann::json::object();

    // Gives for example `Intent { act=X flg=0x20 cmp=com.x/.Y (has extras) }`. Empty parts are
    // left out, and the extras' values are not shown.
    std::string short_string() const {
      std::string s;
      const auto add = [&s](const std::string& part) { s += (s.empty() ? "" : " ") + part; };
      if (!action.empty()) add("act=" + action);
      if (!data.empty()) add("dat=" + data);
      if (flags != 0) {
        // 32 bits take at most eight hex digits, so the buffer cannot run out and the error code
        // needs no check. to_chars writes no closing zero, hence the string made from two
        // pointers.
        char buf[16];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, flags, 16);
        (void)ec;
        add("flg=0x" + std::string(buf, end));
      }
      if (!package.empty()) add("pkg=" + package);
      if (!component.empty()) add("cmp=" + component);
      if (!extras.empty()) add("(has extras)");
      return "Intent { " + s + " }";
    }
  };

  static Intent parse_intent(const Args& args) {
    Intent in;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // The k-th argument after the option, or an empty string past the end, so a command cut
      // short gives empty fields and does not read outside the list.
      const auto value = [&](std::size_t k) {
        return i + k < args.size() ? args[i + k] : std::string();
      };
      if (a == "-a") {
        in.action = value(1), ++i;
      } else if (a == "-n") {
        in.component = value(1), ++i;
      } else if (a == "-p") {
        in.package = value(1), ++i;
      } else if (a == "-d") {
        in.data = value(1), ++i;
      } else if (a == "-f") {
        const std::string f = value(1);
        ++i;
        // `0x20` and `32` both give 32; text that does not parse gives 0, which short_string then
        // leaves out.
        in.flags = f.starts_with("0x")
                       ? text::parse_number<std::uint32_t>(f.substr(2), 16).value_or(0)
                       : text::parse_number<std::uint32_t>(f).value_or(0);
      } else if (a == "--es" || a == "-e") {
        // A key and a value follow, hence two steps. For `--es k v`, value(1) is `k` and value(2)
        // is `v`. A key given twice keeps the later value.
        in.extras[value(1)] = value(2), i += 2;
      } else if (a == "--ei" || a == "--el") {
        in.extras[value(1)] = to_int(value(2)).value_or(0), i += 2;
      } else if (a == "--ez") {
        // Only the exact word `true` gives true.
        in.extras[value(1)] = value(2) == "true", i += 2;
      } else if (a == "--ef" || a == "--ed" || a == "--eu") {
        // Floats, doubles and URIs are kept as the text typed, so the event log shows them
        // unchanged.
        in.extras[value(1)] = value(2), i += 2;
      } else if (a == "--esn") {
        // A null extra has a key and no value, so it takes one step; two would swallow the next
        // option.
        in.extras[value(1)] = nullptr, ++i;
      } else if (a == "--user") {
        ++i;
      }
    }
    return in;
  }

  // The default, code 0 without data, stands for a broadcast that nobody answered. A receiver's
  // success is -1, Android's RESULT_OK.
  struct BroadcastAnswer {
    int code = 0;
    std::optional<std::string> data;
  };

  // What the companion's receivers answer; nothing for a package that is not installed.
  BroadcastAnswer deliver(const Intent& in) {
    const std::string package = package_of(in.component);
    if (in.component.empty() || !installed(package) || package != kCompanionPackage) return {};
    // Without a slash, npos + 1 wraps to 0 and the whole component is compared. The class must be
    // written in its short form, with the leading dot.
    const std::string receiver = in.component.substr(in.component.find('/') + 1);
    if (receiver != ".PairReceiver" || phone_.has_fault(kFaultCompanionNoLink)) return {};
    if (in.action == std::string(kCompanionPackage) + ".IDENTITY")
      return {-1, phone_.companion_id + "|" + phone_.display_name()};
    if (in.action == std::string(kCompanionPackage) + ".PAIR") {
      // Answers before anything is stored, so a refused pairing leaves neither a pairing nor a
      // "companion_paired" event.
      if (phone_.has_fault(kFaultCompanionRefuse)) return {0, "refused"};
      phone_.companion_pairings.push_back(in.extras);
      events_.record(phone_.serial, "companion_paired", in.extras);
      return {-1, "ok"};
    }
    return {};
  }

  int cmd_am(const Args& args, Io& io) {
    const std::string sub = args.empty() ? "" : args[0];
    const Args rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (sub == "broadcast") {
      const Intent in = parse_intent(rest);
      out(io, "Broadcasting: " + in.short_string() + "\n");
      // Runs between the two printed lines and before the event below, so for a pairing
      // "companion_paired" stands in the log ahead of "broadcast".
      const BroadcastAnswer answer = deliver(in);
      std::string done = "Broadcast completed: result=" + std::to_string(answer.code);
      // A pairing that worked ends in `result=-1, data="ok"`. The data part is missing when no
      // answer was given, here and in the event. The status is 0 in both cases, so a caller has to
      // read the text.
      if (answer.data) done += ", data=\"" + *answer.data + "\"";
      out(io, done + "\n");
      nlohmann::json fields = {{"action", in.action},
                               {"component", in.component},
                               {"flags", in.flags},
                               {"extras", in.extras},
                               {"result", answer.code}};
      if (answer.data) fields["data"] = *answer.data;
      events_.record(phone_.serial, "broadcast", std::move(fields));
      return 0;
    }
    if (sub == "start") {
      // Only prints the line: nothing is started and no event is recorded.
      out(io, "Starting: " + parse_intent(rest).short_string() + "\n");
      return 0;
    }
    if (sub == "force-stop") return 0;
    err(io,
        sub.empty() ? "Error: no command specified\n" : "Error: Unknown command: " + sub + "\n");
    return 255;
  }

  int cmd_settings(const Args& args, Io& io) {
    if (args.size() >= 3 && args[0] == "get") {
      // Namespace and key are joined by a space into one map key: `get secure x` looks up "secure
      // x". put and delete must build it the same way. An unset key prints `null`.
      const auto it = phone_.settings.find(args[1] + " " + args[2]);
      out(io, (it == phone_.settings.end() ? "null" : it->second) + "\n");
      return 0;
    }
    if (args.size() >= 4 && args[0] == "put") {
      phone_.settings[args[1] + " " + args[2]] = args[3];
      return 0;
    }
    if (args.size() >= 3 && args[0] == "delete") {
      out(io,
          "Deleted " + std::to_string(phone_.settings.erase(args[1] + " " + args[2])) + " rows\n");
      return 0;
    }
    err(io, "usage:  settings [--user <USER_ID> | current] get namespace key\n");
    return 1;
  }

  // Changes nothing on the phone; the arguments go to the event log.
  int cmd_input(const Args& args, Io&) {
    events_.record(phone_.serial, "input", {{"args", args}});
    return 0;
  }

  int cmd_wm(const Args& args, Io& io) {
    // Size and density are fixed, and arguments after the subcommand do not change them.
    if (!args.empty() && args[0] == "size") out(io, "Physical size: 1080x2400\n");
    if (!args.empty() && args[0] == "density") out(io, "Physical density: 420\n");
    return 0;
  }

  // ---- the screen server's start ----

  // app_process [vm options] DIR [--nice-name=NAME …] CLASS [ARGS…], with CLASSPATH set.
  int cmd_app_process(const Args& args, Io& io) {
    std::size_t i = 0;
    while (i < args.size() && args[i].starts_with("-")) ++i;  // VM options
    // For `/ --nice-name=olvane-srv kestrune.olvane.Main V`, no VM option comes first, this step
    // passes `/`, the loop below passes the nice name, and `i` stands at the class with V as the
    // version after it. If the arguments run out, `i` lies past the end and the usage text
    // follows.
    ++i;                                                      // the command folder
    while (i < args.size() && args[i].starts_with("--")) ++i;
    if (i >= args.size()) {
      err(io, "Usage: app_process [java-options] cmd-dir start-class-name [options]\n");
      return 1;
    }
    const std::string& class_name = args[i];
    const std::string version = i + 1 < args.size() ? args[i + 1] : "";
    // Read from the command's own environment, so both `CLASSPATH=x app_process …` and an
    // assignment earlier on the line work.
    const auto cp = env_.find("CLASSPATH");
    const std::string classpath = cp == env_.end() ? "" : cp->second;
    const Vfs::Node* jar = classpath.empty() ? nullptr : phone_.fs.find(classpath);
    // A folder at that path does not count as a jar.
    const bool jar_exists = jar != nullptr && !jar->dir;
    stop_ = true;  // the server runs in the shell's place until it ends
    // The stop flag is already up, so a failed start ends the command line as well and nothing
    // after it runs.
    if (class_name != kServerClass || !jar_exists) {
      err(io, class_not_found(class_name, classpath, jar_exists));
      return 1;
    }
    // Only a request: the caller gets the normalized jar path and the version and does the
    // starting.
    result_.launch = ServerLaunch{Vfs::normalize(classpath), version};
    return 0;
  }

  Phone& phone_;
  const EventLog& events_;
  // One time for the whole command line, given to the file system with each write, so files
  // written by the same command share it.
  std::uint32_t now_;
  ShellResult result_;
  bool stop_ = false;                        // exec, exit or app_process ended the shell
  std::map<std::string, std::string> vars_;  // shell variables
  std::map<std::string, std::string> env_;   // the environment of the running command
};

}  // namespace

// Follows the message Android's runtime prints for a class it cannot find. With no file the first
// list stays empty, `DexPathList[[],…`; with a file that lacks the class, the zip file is named.
// That difference tells a missing jar from a wrong one.
std::string class_not_found(std::string_view class_name, std::string_view classpath,
                            bool file_exists) {
  const std::string zip = file_exists ? "zip file \"" + std::string(classpath) + "\"" : "";
  return "Exception in thread \"main\" java.lang.ClassNotFoundException: Didn't find class \"" +
         std::string(class_name) + "\" on path: DexPathList[[" + zip +
         "],nativeLibraryDirectories=[/system/lib64, /system_ext/lib64, /system/lib64, "
         "/system_ext/lib64]]\n"
         "\tat dalvik.system.BaseDexClassLoader.findClass(BaseDexClassLoader.java:259)\n"
         "\tat java.lang.ClassLoader.loadClass(ClassLoader.java:379)\n"
         "\tat java.lang.ClassLoader.loadClass(ClassLoader.java:312)\n";
}

// The entry point for one command. `now` is the time stamp for files the command writes; `phone`
// is changed in place, and the events go to `events` as they happen.
ShellResult run_shell(Phone& phone, std::string_view command, const EventLog& events,
                      std::uint32_t now) {
  return Shell(phone, events, now).run(command);
}

}  // namespace olvane::sim
