/*
 * Computes MD5 digests, builds CHAP responses on top of them, and converts CHAP binary values
 * between text and bytes. Md5 pads a copy of the input and folds it 64 bytes at a time into four
 * 32-bit words. ChapResponse joins the identifier, secret and challenge and hashes them.
 * DecodeBinary reads the "0x" hex and "0b" base64 forms through HexValue and Base64Value, and
 * EncodeHex writes only the lowercase hex form.
 */
#include "tools/iscsi/chap.h"

#include <cstring>

namespace iscsi {
namespace {

// Rotation amount for step i of the 64-step loop in Md5; each group of sixteen steps repeats the
// same four amounts.
constexpr std::uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                      5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                      4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                      6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must lie in 1..31, since n of 0 would shift by 32; every kShift entry is between 4 and 23.
std::uint32_t Rotate(std::uint32_t x, std::uint32_t n) { return (x << n) | (x >> (32 - n)); }

// Returns -1 for any non-hex character, and DecodeBinary then refuses the whole text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns -1 for '=', whitespace and anything outside the alphabet; DecodeBinary stops at '='
// before calling this.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::array<std::uint8_t, kMd5Length> Md5(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> message(bytes.begin(), bytes.end());
  const std::uint64_t bits = std::uint64_t{bytes.size()} * 8;
  message.push_back(0x80);
  while (message.size() % 64 != 56) message.push_back(0);
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (std::size_t chunk = 0; chunk < message.size(); chunk += 64) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i)
      m[i] = std::uint32_t{message[chunk + 4 * i]} | std::uint32_t{message[chunk + 4 * i + 1]} << 8 |
             std::uint32_t{message[chunk + 4 * i + 2]} << 16 | std::uint32_t{message[chunk + 4 * i + 3]} << 24;
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (std::uint32_t i = 0; i < 64; ++i) {
      std::uint32_t f;
      std::uint32_t g;
      // Steps 16 to 31 read the words out of order, for example i=16 gives g=81%16=1.
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      const std::uint32_t next = d;
      d = c;
      c = b;
      b = b + Rotate(a + f + kSine[i] + m[g], kShift[i]);
      a = next;
    }
    // Each chunk's result is added to the running state, not put in its place.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
  std::array<std::uint8_t, kMd5Length> digest{};
  // Digest bytes come low byte first from h[0] through h[3].
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (8 * (i % 4)));
  return digest;
}

std::array<std::uint8_t, kMd5Length> ChapResponse(std::uint8_t id, std::string_view secret,
                                                  std::span<const std::uint8_t> challenge) {
  // The parts are joined with no separators or length fields.
  std::vector<std::uint8_t> input;
  input.push_back(id);
  input.insert(input.end(), secret.begin(), secret.end());
  input.insert(input.end(), challenge.begin(), challenge.end());
  return Md5(input);
}

std::optional<std::vector<std::uint8_t>> DecodeBinary(std::string_view text) {
  if (text.size() < 2 || text[0] != '0') return std::nullopt;
  const char kind = text[1];
  text.remove_prefix(2);
  std::vector<std::uint8_t> bytes;
  if (kind == 'x' || kind == 'X') {
    if (text.empty()) return std::nullopt;
    std::size_t i = 0;
    // For example, "0xabc" gives the bytes 0x0a and 0xbc.
    if (text.size() % 2 == 1) {  // an odd count: the first digit stands alone
      const int v = HexValue(text[0]);
      if (v < 0) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(v));
      i = 1;
    }
    for (; i < text.size(); i += 2) {
      const int hi = HexValue(text[i]);
      // text[i + 1] exists because an even number of digits remains after the odd one.
      const int lo = HexValue(text[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return bytes;
  }
  if (kind == 'b' || kind == 'B') {
    // Each character adds 6 bits, and a byte is emitted once 8 are held: "0bQQ" yields 65, and its
    // leftover 4 bits are dropped.
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (char c : text) {
      if (c == '=') break;
      const int v = Base64Value(c);
      if (v < 0) return std::nullopt;
      accumulator = (accumulator << 6) | static_cast<std::uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      }
    }
    // Text too short for one whole byte, such as "0b" or "0bQ", is refused.
    if (bytes.empty()) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

std::string EncodeHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "0x";
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

}  // namespace iscsi
