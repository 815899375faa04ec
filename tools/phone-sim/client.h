// For tests: olvane-phone-sim as a child process — the ADB port it listens on, the commands it
// takes, and the events it logged about what the desktop did.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace olvane::sim {

class PhoneSim {
 public:
  using Event = nlohmann::json;
  using Match = std::function<bool(const Event&)>;

  // Long enough for a loaded machine, short enough that a hang fails the test, not the run.
  static constexpr std::chrono::milliseconds kPatience{10000};

  // Starts the simulator built with this program with `args` ("--phone", "R58M123,usb", …).
  // It gets an event log of its own and, unless `args` name one, a free ADB port. Returns
  // once it has said which port it listens on.
  static tl::expected<PhoneSim, std::string> start(std::vector<std::string> args = {},
                                                   std::chrono::milliseconds patience = kPatience);

  PhoneSim(PhoneSim&&) noexcept;
  PhoneSim& operator=(PhoneSim&&) noexcept;
  // Stops the simulator if it still runs and removes its event log.
  ~PhoneSim();

  std::uint16_t adb_port() const;
  const std::filesystem::path& events_file() const;

  // Sends one command line ("unplug R58M123") and returns its reply: "ok", "ok {…}" or
  // "error: …" (also when no reply came in time).
  std::string command(std::string_view line, std::chrono::milliseconds patience = kPatience);

  // Every event logged so far, in order.
  std::vector<Event> events();
  // Waits for the first event, from the `from`-th on, that `match` accepts.
  std::optional<Event> wait_event(const Match& match,
                                  std::chrono::milliseconds patience = kPatience,
                                  std::size_t from = 0);
  // Accepts events that hold every field of `fields` with the same value:
  //   sim.wait_event(PhoneSim::has({{"event", "push"}, {"path", "/data/local/tmp/x"}}))
  static Match has(nlohmann::json fields);

  // Asks the simulator to stop (SIGTERM) and waits for it: true when it ended cleanly.
  bool stop();

 private:
  struct Child;
  explicit PhoneSim(std::unique_ptr<Child> child);
  std::unique_ptr<Child> child_;
};

}  // namespace olvane::sim
