/*
 * Derives the executable's folder from `exe`, whose relative fallback name gives the empty path,
 * and aborts when a thread cannot start.
 */
#include "sys/sys.h"

#include <cstdio>
#include <cstdlib>

#include "sys/thread.h"

namespace olvane::sys {

std::filesystem::path program_folder() {
  std::filesystem::path p = exe();
  return p.is_absolute() ? p.parent_path() : std::filesystem::path();
}

void thread_spawn_failed(const char* why) {
  std::fprintf(stderr, "failed to spawn thread: %s\n", why);
  std::abort();
}

}  // namespace olvane::sys
