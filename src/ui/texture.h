// An RGBA picture uploaded to the current window's OpenGL context.
#pragma once

#include <cstdint>
#include <span>

namespace olvane::ui {

class Texture {
 public:
  Texture() = default;
  ~Texture();
  Texture(Texture&& other) noexcept;
  Texture& operator=(Texture&& other) noexcept;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  // Uploads the picture, updating the existing texture when there is one. `nearest` keeps
  // hard edges (QR codes) when scaled. False (nothing changes) for a picture larger than the
  // graphics driver takes.
  bool upload(int width, int height, std::span<const std::uint8_t> rgba, bool nearest);
  bool empty() const { return id_ == 0; }
  // For ImGui::Image.
  void* handle() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id_)); }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  unsigned int id_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace olvane::ui
