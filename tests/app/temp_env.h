// A private folder per test, and environment variables pointed into it for the test's length.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace olvane::app::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "olvane-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  std::filesystem::path path_;
};

// Sets variables and restores the earlier values when it goes.
class EnvGuard {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Points every per-user folder the program uses into `dir`.
inline void isolate(EnvGuard& env, const TempDir& dir) {
  env.set("HOME", (dir / "home").string());
  env.set("XDG_RUNTIME_DIR", (dir / "run").string());
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  env.set("XDG_STATE_HOME", (dir / "state").string());
  env.set("XDG_DATA_HOME", (dir / "share").string());
}

}  // namespace olvane::app::test
