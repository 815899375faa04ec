// The X11 clipboard: a background thread with its own connection to the X server and a
// hidden (never mapped) window. XFixes tells it when another program takes the CLIPBOARD
// selection; it converts the selection to text on request, and while it owns the selection
// it answers other programs' requests for our text. Nothing of this needs a window of ours
// on screen or a UI thread pumping events.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clipboard/pc_clipboard.h"
#include "sys/sys.h"
#include "text/text.h"

// Xlib's headers come last: they define macros (None, Bool, Status, Success) that collide
// with ordinary names in other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>  // XESetWireToError: error handling per connection
#include <X11/extensions/Xfixes.h>

namespace olvane::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

// How long one step of a transfer may take: the owner's answer to a conversion, or the next
// chunk of an incremental one. A read waits for the owner, and the hub waits for the read.
constexpr auto kStepLimit = std::chrono::seconds(1);
// A larger text is refused instead of being held in memory (the hub syncs far less).
constexpr std::size_t kMaxReadBytes = std::size_t{16} << 20;

ClipboardError lost() { return {"lost the connection to the X server"}; }

// ---- text encodings of the selection ----

// STRING is ISO Latin-1.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Characters outside Latin-1 become '?'. `text` is valid UTF-8 (it came from a phone's
// message or from our own lossy decoding).
std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (len == 1) {
      out += static_cast<char>(c);
    } else if (len == 2 && c <= 0xC3 && i + 1 < text.size()) {
      out +=
          static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
    } else {
      out += '?';
    }
    i += len;
  }
  return out;
}

// ---- process-wide Xlib hooks ----

// Xlib reports a broken connection to one handler for the whole process, whose default
// prints and ends the program. Ours lets Xlib go on to the connection's own exit handler
// (which marks that clipboard dead) for our connections, and leaves every other
// connection (the UI's) to the handler that was there before.
struct IoHooks {
  std::mutex mu;
  std::vector<Display*> ours;
  XIOErrorHandler previous = nullptr;
};

IoHooks& io_hooks() {
  static IoHooks hooks;
  return hooks;
}

int on_io_error(Display* dpy) {
  IoHooks& h = io_hooks();
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lk(h.mu);
    if (std::find(h.ours.begin(), h.ours.end(), dpy) != h.ours.end()) return 0;
    previous = h.previous;
  }
  return previous != nullptr ? previous(dpy) : 0;
}

void adopt(Display* dpy) {
  IoHooks& h = io_hooks();
  std::lock_guard lk(h.mu);
  if (h.previous == nullptr) h.previous = XSetIOErrorHandler(on_io_error);
  h.ours.push_back(dpy);
}

void release(Display* dpy) {
  IoHooks& h = io_hooks();
  std::lock_guard lk(h.mu);
  h.ours.erase(std::remove(h.ours.begin(), h.ours.end(), dpy), h.ours.end());
}

// Marks the flag that `broken` points to: the connection broke.
void mark_broken(Display*, void* broken) { *static_cast<bool*>(broken) = true; }

// Protocol errors are part of a selection owner's life (a requestor's window can be gone
// before we answer). Xlib would hand them to the process-wide error handler, whose default
// ends the program; converting them to nothing on our connection keeps them away from it.
Bool drop_error(Display*, XErrorEvent*, xError*) { return False; }

void drop_errors(Display* dpy) {
  for (int code = 1; code < 256; ++code) XESetWireToError(dpy, code, drop_error);
}

struct XFreeDeleter {
  void operator()(unsigned char* p) const {
    if (p != nullptr) XFree(p);
  }
};

struct Atoms {
  Atom clipboard, targets, utf8, utf8_mime, text, timestamp, incr, transfer, stamp;
};

// A window property's value as read: its type, format (8, 16 or 32) and bytes (format 8).
struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;
};

class X11Clipboard final : public PcClipboard {
 public:
  static tl::expected<std::unique_ptr<PcClipboard>, ClipboardError> open(const std::string& name);

  X11Clipboard(Display* dpy, Window window, const Atoms& atoms, int xfixes_events, int wake_fd)
      : dpy_(dpy),
        window_(window),
        atoms_(atoms),
        xfixes_events_(xfixes_events),
        wake_fd_(wake_fd) {
    const long max_request =
        XExtendedMaxRequestSize(dpy_) > 0 ? XExtendedMaxRequestSize(dpy_) : XMaxRequestSize(dpy_);
    // The request's own header takes a few of its 4-byte units.
    max_property_bytes_ = static_cast<std::size_t>(max_request - 8) * 4;
    XSetIOErrorExitHandler(dpy_, &X11Clipboard::on_connection_lost, this);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Clipboard() override {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    ::close(wake_fd_);
  }

  ReadResult read() override {
    return on_thread<ReadResult>([this] { return read_now(); });
  }

  WriteResult write(std::string_view text) override {
    return on_thread<WriteResult>(
        [this, t = std::string(text)]() mutable { return write_now(std::move(t)); });
  }

  // XFixes reports every new owner of the selection, so no one needs to ask in between.
  bool watch(std::function<void()> changed) override {
    std::lock_guard lk(mu_);
    changed_ = std::move(changed);
    return true;
  }

 private:
  // What we serve while we own the selection.
  struct Owned {
    std::string text;
    Time since;  // the server time at which we took the selection; CurrentTime if unknown
  };

  // ---- any thread ----

  // Runs `f` on the connection's thread and returns its result. The connection belongs to
  // that thread alone, so that it can serve other programs at any moment.
  template <class R, class F>
  R on_thread(F f) {
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> result = job->get_future();
    {
      std::lock_guard lk(mu_);
      if (!running_) return tl::unexpected(lost());
      // The queue holds the only reference: a job dropped unrun breaks its promise.
      jobs_.emplace_back([job = std::move(job)] { (*job)(); });
    }
    wake();
    try {
      return result.get();
    } catch (const std::future_error&) {
      return tl::unexpected(lost());  // the thread ended before it got to the job
    }
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  static void on_connection_lost(Display*, void* self) {
    static_cast<X11Clipboard*>(self)->dead_ = true;
  }

  // ---- the connection's thread ----

  void run() {
    sys::name_this_thread("clipboard-x11");
    for (;;) {
      run_jobs();
      pump();
      {
        std::lock_guard lk(mu_);
        if (dead_ || stopping_) break;
      }
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if ((fds[0].revents & POLLNVAL) != 0) dead_ = true;
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t n = 0;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
    }
    std::deque<std::function<void()>> abandoned;
    {
      std::lock_guard lk(mu_);
      running_ = false;
      abandoned.swap(jobs_);
    }
    // Dropped unrun here, outside the lock: their callers see the connection as lost.
    abandoned.clear();
    // Closed by the thread that used it: after a broken connection, closing it from another
    // thread waits forever for a lock. Closing destroys the window, so the server drops our
    // ownership of the selection.
    XCloseDisplay(dpy_);
    release(dpy_);
  }

  void announce() {
    std::function<void()> changed;
    {
      std::lock_guard lk(mu_);
      changed = changed_;
    }
    if (changed) changed();
  }

  void run_jobs() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lk(mu_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
  }

  // Handles every event that has arrived.
  void pump() {
    while (!dead_ && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      dispatch(ev);
    }
  }

  void dispatch(XEvent& ev) {
    if (ev.type == xfixes_events_ + XFixesSelectionNotify) {
      // A new owner (another program, or our own write) or none: the clipboard changed.
      XFixesSelectionNotifyEvent notify;
      std::memcpy(&notify, &ev, sizeof notify);
      if (notify.selection == atoms_.clipboard) {
        ++changes_;
        announce();
      }
    } else if (ev.type == SelectionRequest) {
      serve(ev.xselectionrequest);
    } else if (ev.type == SelectionClear && ev.xselectionclear.selection == atoms_.clipboard) {
      owned_.reset();
    }
  }

  // Waits for the first event that `matches` (at most kStepLimit), handling every other
  // event meanwhile. False on time-out or when the connection is lost.
  template <class Pred>
  bool wait_event(Pred matches, XEvent& out) {
    const auto deadline = Clock::now() + kStepLimit;
    for (;;) {
      while (!dead_ && XPending(dpy_) > 0) {
        XNextEvent(dpy_, &out);
        if (matches(out)) return true;
        dispatch(out);
      }
      if (dead_) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left) + 1) < 0 && errno != EINTR) return false;
      if ((p.revents & POLLNVAL) != 0) dead_ = true;
    }
  }

  ReadResult read_now() {
    // A round trip first: every change the server made before this read is then queued
    // here, so that a read never misses a change that already happened.
    XSync(dpy_, False);
    pump();
    if (dead_) return tl::unexpected(lost());
    if (changes_ == seen_) return std::nullopt;
    seen_ = changes_;
    const Window owner = XGetSelectionOwner(dpy_, atoms_.clipboard);
    if (dead_) return tl::unexpected(lost());
    if (owner == None) return std::nullopt;
    // Our own text as it was written, line endings included (as on Windows, where it makes
    // the round trip through CR LF): the hub then sees nothing new in it.
    if (owner == window_ && owned_) return owned_->text;
    // Nearly every program offers UTF8_STRING; STRING is for the old ones. A selection that
    // offers neither (a picture) has no text to read.
    for (const Atom target : {atoms_.utf8, Atom{XA_STRING}}) {
      ReadResult got = convert(target);
      if (!got || *got) return got;
    }
    return std::nullopt;
  }

  // Asks the owner for the selection as `target`: the text, nothing when the owner refuses.
  ReadResult convert(Atom target) {
    XDeleteProperty(dpy_, window_, atoms_.transfer);
    XConvertSelection(dpy_, atoms_.clipboard, target, atoms_.transfer, window_, CurrentTime);
    XEvent ev;
    const bool answered = wait_event(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                 e.xselection.selection == atoms_.clipboard && e.xselection.target == target;
        },
        ev);
    if (!answered) return tl::unexpected(step_failed());
    if (ev.xselection.property == None) return std::nullopt;
    auto value = take_property();
    if (value && value->type == atoms_.incr) value = take_incremental();
    if (!value) return tl::unexpected(value.error());
    // Some owners answer any request with what they hold, typed as what it is (a picture as
    // image/png): only a text type is text.
    if (value->format != 8) return std::nullopt;
    // Programs that came from Windows put CR LF on the clipboard; the phones get LF, as the
    // Windows side gives them.
    if (value->type == XA_STRING) return from_crlf(latin1_to_utf8(value->bytes));
    if (value->type == atoms_.utf8 || value->type == atoms_.utf8_mime)
      return from_crlf(text::lossy_utf8(value->bytes));
    return std::nullopt;
  }

  // The transfer property of our window, read whole and deleted.
  tl::expected<Property, ClipboardError> take_property() {
    Property p;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    // First only the size, then all of it in one reply; deleting the property is what tells
    // the owner of an incremental transfer that we want the next chunk.
    if (XGetWindowProperty(dpy_, window_, atoms_.transfer, 0, 0, False, AnyPropertyType, &p.type,
                           &p.format, &count, &after, &raw) != Success) {
      return tl::unexpected(dead_ ? lost() : ClipboardError{"can't read the clipboard's text"});
    }
    XFree(raw);
    if (after > kMaxReadBytes) {
      XDeleteProperty(dpy_, window_, atoms_.transfer);
      return tl::unexpected(ClipboardError{"clipboard text too large"});
    }
    if (XGetWindowProperty(dpy_, window_, atoms_.transfer, 0, static_cast<long>((after + 3) / 4),
                           True, AnyPropertyType, &p.type, &p.format, &count, &after,
                           &raw) != Success) {
      return tl::unexpected(dead_ ? lost() : ClipboardError{"can't read the clipboard's text"});
    }
    std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
    if (p.format == 8 && data) p.bytes.assign(reinterpret_cast<const char*>(data.get()), count);
    return p;
  }

  // An incremental transfer (ICCCM INCR): reading the INCR property deleted it, which
  // started the transfer; each chunk arrives as a new value of the property and an empty
  // chunk ends it.
  tl::expected<Property, ClipboardError> take_incremental() {
    Property whole;
    for (;;) {
      XEvent ev;
      const bool arrived = wait_event(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ &&
                   e.xproperty.atom == atoms_.transfer && e.xproperty.state == PropertyNewValue;
          },
          ev);
      if (!arrived) return tl::unexpected(step_failed());
      auto chunk = take_property();
      if (!chunk) return chunk;
      if (chunk->bytes.empty()) return whole;
      if (whole.bytes.size() + chunk->bytes.size() > kMaxReadBytes)
        return tl::unexpected(ClipboardError{"clipboard text too large"});
      whole.type = chunk->type;
      whole.format = chunk->format;
      whole.bytes += chunk->bytes;
    }
  }

  ClipboardError step_failed() const {
    return dead_ ? lost() : ClipboardError{"the clipboard's owner did not answer in time"};
  }

  WriteResult write_now(std::string text) {
    const Time now = server_time();
    XSetSelectionOwner(dpy_, atoms_.clipboard, window_, now);
    const Window owner = XGetSelectionOwner(dpy_, atoms_.clipboard);
    if (dead_) return tl::unexpected(lost());
    if (owner != window_) return tl::unexpected(ClipboardError{"can't take the X clipboard"});
    owned_ = Owned{std::move(text), now};
    return {};
  }

  // The server's current time, for taking the selection as the ICCCM asks (not with
  // CurrentTime): appending nothing to a property of ours makes the server report a change
  // with its time stamp. CurrentTime when the server does not answer.
  Time server_time() {
    const unsigned char nothing = 0;
    XChangeProperty(dpy_, window_, atoms_.stamp, XA_STRING, 8, PropModeAppend, &nothing, 0);
    XEvent ev;
    const bool stamped = wait_event(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ &&
                 e.xproperty.atom == atoms_.stamp;
        },
        ev);
    return stamped ? ev.xproperty.time : CurrentTime;
  }

  // Answers another program's request for the selection: the property is set and named in
  // the reply, or the reply names no property (refused).
  void serve(const XSelectionRequestEvent& req) {
    // Obsolete clients name no property; the target's name is used instead.
    const Atom property = req.property == None ? req.target : req.property;
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy_;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    reply.xselection.property = answer(req, property) ? property : None;
    XSendEvent(dpy_, req.requestor, False, NoEventMask, &reply);
  }

  bool answer(const XSelectionRequestEvent& req, Atom property) {
    if (req.selection != atoms_.clipboard || !owned_ || asked_before_we_owned(req.time))
      return false;
    if (req.target == atoms_.targets) {
      const Atom targets[] = {atoms_.targets, atoms_.timestamp, atoms_.utf8, atoms_.text,
                              XA_STRING};
      XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(targets),
                      static_cast<int>(std::size(targets)));
      return true;
    }
    if (req.target == atoms_.timestamp) {
      const long since = static_cast<long>(owned_->since);  // format 32 data is long in Xlib
      XChangeProperty(dpy_, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&since), 1);
      return true;
    }
    // TEXT lets the owner choose the encoding.
    if (req.target == atoms_.utf8 || req.target == atoms_.text)
      return put_text(req.requestor, property, atoms_.utf8, owned_->text);
    if (req.target == XA_STRING)
      return put_text(req.requestor, property, XA_STRING, utf8_to_latin1(owned_->text));
    return false;
  }

  // A request stamped before we took the selection was meant for the previous owner.
  // Server time is 32 bits and wraps, hence the signed difference.
  bool asked_before_we_owned(Time asked) const {
    if (asked == CurrentTime || owned_->since == CurrentTime) return false;
    const auto diff = static_cast<std::uint32_t>(asked) - static_cast<std::uint32_t>(owned_->since);
    return static_cast<std::int32_t>(diff) < 0;
  }

  // Larger texts would need an incremental transfer, which we do not offer; the limit is
  // the server's request size (16 MiB with BIG-REQUESTS), far above what the hub writes.
  bool put_text(Window requestor, Atom property, Atom type, const std::string& bytes) {
    if (bytes.size() > max_property_bytes_) return false;
    XChangeProperty(dpy_, requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    return true;
  }

  // Fixed at creation.
  Display* const dpy_;
  const Window window_;
  const Atoms atoms_;
  const int xfixes_events_;
  const int wake_fd_;
  std::size_t max_property_bytes_ = 0;

  // The connection's thread only.
  std::atomic<bool> dead_{false};  // set by Xlib's exit handler, on this thread
  // Counts the selection's changes, like the Win32 clipboard's sequence number. It starts
  // ahead of what reads have seen, so that the first read takes the clipboard as it is.
  std::uint64_t changes_ = 1;
  std::uint64_t seen_ = 0;
  std::optional<Owned> owned_;

  // Shared with the callers of read() and write().
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = true;
  bool stopping_ = false;
  std::function<void()> changed_;

  std::thread thread_;
};

tl::expected<std::unique_ptr<PcClipboard>, ClipboardError> X11Clipboard::open(
    const std::string& name) {
  Display* dpy = XOpenDisplay(name.c_str());
  if (dpy == nullptr) return tl::unexpected(ClipboardError{"can't open X display " + name});
  adopt(dpy);
  drop_errors(dpy);
  // Until the clipboard takes the connection over, a break only needs to be noticed.
  bool broken = false;
  XSetIOErrorExitHandler(dpy, mark_broken, &broken);
  auto fail =
      [dpy](ClipboardError e) -> tl::expected<std::unique_ptr<PcClipboard>, ClipboardError> {
    XCloseDisplay(dpy);
    release(dpy);
    return tl::unexpected(std::move(e));
  };

  int event_base = 0;
  int error_base = 0;
  int major = 5;
  int minor = 0;
  if (!XFixesQueryExtension(dpy, &event_base, &error_base) ||
      !XFixesQueryVersion(dpy, &major, &minor)) {
    return fail(broken ? lost() : ClipboardError{"X display " + name + " lacks XFixes"});
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return fail({std::string("eventfd: ") + std::strerror(errno)});

  const char* names[] = {"CLIPBOARD",  "TARGETS",   "UTF8_STRING", "text/plain;charset=utf-8",
                         "TEXT",       "TIMESTAMP", "INCR",        "OLVANE_CLIP",
                         "OLVANE_TIME"};
  Atom a[std::size(names)] = {};
  XInternAtoms(dpy, const_cast<char**>(names), static_cast<int>(std::size(names)), False, a);
  const Atoms atoms{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]};

  // Never mapped: it exists to own the selection and to receive properties.
  const Window window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XStoreName(dpy, window, "Olvane clipboard");
  XSelectInput(dpy, window, PropertyChangeMask);
  XFixesSelectSelectionInput(dpy, window, atoms.clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(dpy, False);
  if (broken) {
    ::close(wake_fd);
    return fail(lost());
  }
  return std::make_unique<X11Clipboard>(dpy, window, atoms, event_base, wake_fd);
}

}  // namespace

tl::expected<std::unique_ptr<PcClipboard>, ClipboardError> system_clipboard() {
  const auto display = sys::env("DISPLAY");
  if (!display || display->empty())
    return tl::unexpected(ClipboardError{"no X display (DISPLAY is not set)"});
  return X11Clipboard::open(*display);
}

}  // namespace olvane::clipboard
