#include "i18n/i18n.h"
#include "vmic/vmic.h"

namespace olvane::vmic {

// Windows has no sound server a program can add a microphone to: there the phone's
// microphone plays into the virtual audio cable's output device instead.
struct VirtualMic::Impl {};

VirtualMic::VirtualMic(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VirtualMic::VirtualMic(VirtualMic&&) noexcept = default;
VirtualMic& VirtualMic::operator=(VirtualMic&&) noexcept = default;
VirtualMic::~VirtualMic() = default;

tl::expected<VirtualMic, std::string> VirtualMic::create() {
  return tl::unexpected(std::string(i18n::tr("виртуальный микрофон Olvane есть только в Linux")));
}
void VirtualMic::play(std::span<const std::int16_t>) {}
bool VirtualMic::connected() const { return false; }
tl::expected<bool, std::string> present() { return false; }

}  // namespace olvane::vmic
