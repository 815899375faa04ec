// Recorded sound in tests: the two channels of a 16-bit stereo WAV file, and a tone's pitch.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace olvane::test {

// The left and right samples of a 16-bit stereo WAV file, as -1…1.
inline std::array<std::vector<double>, 2> read_wav(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::array<std::vector<double>, 2> out;
  std::size_t at = 12;  // after "RIFF", its size and "WAVE"
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      // A writer stopped early may leave the size unset: the data runs to the end.
      std::size_t end = bytes.size();
      if (size != 0 && at + 8 + size < end) end = at + 8 + size;
      for (std::size_t i = at + 8; i + 4 <= end; i += 4) {
        std::int16_t l = 0, r = 0;
        std::memcpy(&l, bytes.data() + i, 2);
        std::memcpy(&r, bytes.data() + i + 2, 2);
        out[0].push_back(l / 32768.0);
        out[1].push_back(r / 32768.0);
      }
      break;
    }
    at += 8 + size + (size % 2);
  }
  return out;
}

// The frequency of a tone from the median distance between its rising zero crossings
// (placed between samples by linear interpolation): a gap or a dropped block changes a few
// distances, not the median.
inline double pitch(const std::vector<double>& x, double rate = 48000) {
  std::vector<double> crossings;
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    if (x[i] < 0 && x[i + 1] >= 0) crossings.push_back(i + (-x[i]) / (x[i + 1] - x[i]));
  }
  if (crossings.size() < 3) return 0;
  std::vector<double> periods;
  for (std::size_t i = 1; i < crossings.size(); ++i)
    periods.push_back(crossings[i] - crossings[i - 1]);
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  return rate / periods[periods.size() / 2];
}

}  // namespace olvane::test
