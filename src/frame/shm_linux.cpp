/*
 * Opens or creates a POSIX shared memory object, checks its owner, permission bits and size, then
 * maps it for reading and writing. The descriptor is needed only until the mapping exists; Impl
 * then keeps the pages until it is destroyed, while the name stays until remove unlinks it.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/shared_frame.h"
#include "frame/shm.h"
#include "sys/sys.h"

namespace olvane::frame {
namespace {

std::string system_text(int code) { return std::strerror(code); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

struct Mapping::Impl {
  void* address = nullptr;
  std::size_t size = 0;
  ~Impl() {
    if (address != nullptr) ::munmap(address, size);
  }
};

Mapping::Mapping(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Mapping::Mapping(Mapping&&) noexcept = default;
Mapping& Mapping::operator=(Mapping&&) noexcept = default;
Mapping::~Mapping() = default;

// A moved-from Mapping has a null impl_, so this must not be called on one.
std::span<std::uint8_t> Mapping::bytes() const {
  return {static_cast<std::uint8_t*>(impl_->address), impl_->size};
}

std::string Mapping::channel_name() {
  // Shared memory names are one namespace for every user and session of the machine.
  std::uint32_t hash = 2166136261u;  // FNV-1a of the runtime folder
  // The unsigned char keeps bytes above 127 from sign-extending into the hash; the product wraps
  // modulo 2^32.
  for (const unsigned char c : sys::runtime_dir().string()) hash = (hash ^ c) * 16777619u;
  // Eight hex digits and the terminating zero.
  char session[9];
  std::snprintf(session, sizeof session, "%08x", hash);
  return "/OlvaneVirtualCamera2-" + std::to_string(::geteuid()) + "-" + session;
}

tl::expected<Mapping, std::string> Mapping::open(const std::string& name, bool create) {
  Fd f;
  // Without O_EXCL an existing object is opened too, and 0600 applies only to a new one, hence the
  // checks below.
  f.fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (f.fd < 0) return tl::unexpected("frame channel " + name + ": " + system_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0)
    return tl::unexpected("frame channel " + name + ": " + system_text(errno));
  if (st.st_uid != ::geteuid())
    return tl::unexpected("frame channel " + name + " belongs to another user");
  // Any group or other bit refuses the channel: 0600 & 077 is 0, but 0640 & 077 is 040.
  if ((st.st_mode & 077) != 0)
    return tl::unexpected("frame channel " + name + " is open to other users");
  if (static_cast<std::size_t>(st.st_size) < kMappingSize) {
    // A new channel is sized here; one that another writer left smaller is not ours to grow
    // under a reader, unless it is empty.
    if (!create && st.st_size != 0)
      return tl::unexpected("frame channel " + name + " is too small");
    // Added bytes read as zeros, so SharedFrame::read finds no magic and returns false until the
    // first write.
    if (::ftruncate(f.fd, static_cast<off_t>(kMappingSize)) != 0)
      return tl::unexpected("frame channel " + name + ": " + system_text(errno));
  }
  // The mapping outlives the descriptor, which f closes on return.
  void* address = ::mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
  if (address == MAP_FAILED)
    return tl::unexpected("frame channel " + name + ": " + system_text(errno));
  auto impl = std::make_unique<Impl>();
  impl->address = address;
  impl->size = kMappingSize;
  return Mapping(std::move(impl));
}

void Mapping::remove(const std::string& name) { (void)::shm_unlink(name.c_str()); }

}  // namespace olvane::frame
