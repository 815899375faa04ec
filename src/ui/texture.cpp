/*
 * Holds at most one OpenGL texture name per object and fills it from RGBA bytes; id 0 means there
 * is none. Moving hands the name over and leaves 0 behind, so a single object deletes it. An
 * upload checks its input first, then allocates storage for a new size or overwrites the pixels in
 * place. The GL calls, deletion included, need the texture's context to be current.
 */
#include "ui/texture.h"

#include <SDL_opengl.h>

#include <utility>

namespace olvane::ui {

Texture::~Texture() {
  if (id_ != 0) glDeleteTextures(1, &id_);
}

Texture::Texture(Texture&& other) noexcept
    : id_(std::exchange(other.id_, 0)), width_(other.width_), height_(other.height_) {}

Texture& Texture::operator=(Texture&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) glDeleteTextures(1, &id_);
    id_ = std::exchange(other.id_, 0);
    width_ = other.width_;
    height_ = other.height_;
  }
  return *this;
}

bool Texture::upload(int width, int height, std::span<const std::uint8_t> rgba, bool nearest) {
  // A 100 × 50 picture needs 20000 bytes; bytes beyond that are ignored.
  if (width <= 0 || height <= 0 ||
      rgba.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
    return false;
  const bool fresh = id_ == 0;
  const bool reshaped = fresh || width != width_ || height != height_;
  if (reshaped) {
    GLint largest = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
    // Refused before glGenTextures, so the old picture and size stay as they were.
    if (largest > 0 && (width > largest || height > largest)) return false;
  }
  if (fresh) glGenTextures(1, &id_);
  glBindTexture(GL_TEXTURE_2D, id_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  if (!reshaped) {
    // A picture of the same size, as a screen sends many a second: only its pixels change.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    return true;
  }
  const GLint filter = nearest ? GL_NEAREST : GL_LINEAR;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  width_ = width;
  height_ = height;
  return true;
}

}  // namespace olvane::ui
