// Camera applications reach a virtual camera through PipeWire: it is there when its socket
// takes a connection.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "backend/platform.h"
#include "i18n/i18n.h"
#include "sys/sys.h"

namespace olvane::backend::detail {
using i18n::tr;
using i18n::trf;
namespace {

// An absolute name is used as it stands; any other is placed in PIPEWIRE_RUNTIME_DIR or, when that
// is unset or empty, in the runtime folder, where the default gives <runtime folder>/pipewire-0.
std::filesystem::path pipewire_socket() {
  const std::string name = sys::env("PIPEWIRE_REMOTE").value_or("pipewire-0");
  if (!name.empty() && name.front() == '/') return name;
  if (auto dir = sys::env("PIPEWIRE_RUNTIME_DIR"); dir && !dir->empty()) {
    return std::filesystem::path(*dir) / name;
  }
  return sys::runtime_dir() / name;
}

}  // namespace

std::optional<std::string> camera_service_problem() {
  const std::string path = pipewire_socket().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool reached = false;
  // The strict comparison keeps one byte for the terminating zero: copy() writes none, so it comes
  // from the zeroed addr. With Linux's 108-byte sun_path, 107 characters fit; a longer path counts
  // as not reached.
  if (fd >= 0 && path.size() < sizeof(addr.sun_path)) {
    path.copy(addr.sun_path, path.size());
    reached = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  // The connection is only a probe, and this runs repeatedly, so a descriptor left open would add
  // up.
  if (fd >= 0) ::close(fd);
  if (reached) return std::nullopt;
  return tr("нет поддержки виртуальной камеры: не запущен PipeWire");
}

}  // namespace olvane::backend::detail
