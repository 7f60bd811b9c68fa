// The data the tests write and expect back: bytes that differ from block to
// block and from any fill of one byte, so that a block moved to the wrong
// place, or not moved, shows.
#ifndef TESTS_SUPPORT_PATTERNS_H
#define TESTS_SUPPORT_PATTERNS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sdtest {

// Distinct for each of 128 blocks of 512 bytes; `seed` tells two patterns
// of the same length apart.
inline std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> data(length);
  for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>((i * 13 + (i >> 8) + seed) & 0xFF);
  return data;
}

}  // namespace sdtest

#endif  // TESTS_SUPPORT_PATTERNS_H
