// CHAP with MD5 (algorithm 5), the one the target offers: the response is
// MD5 over the identifier byte, the secret and the challenge.
#ifndef TOOLS_ISCSI_CHAP_H
#define TOOLS_ISCSI_CHAP_H

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace iscsi {

inline constexpr int kChapMd5 = 5;
inline constexpr std::size_t kMd5Length = 16;

std::array<std::uint8_t, kMd5Length> Md5(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, kMd5Length> ChapResponse(std::uint8_t id, std::string_view secret,
                                                  std::span<const std::uint8_t> challenge);

// CHAP's binary values: "0x" and hex digits, or "0b" and base64.
std::optional<std::vector<std::uint8_t>> DecodeBinary(std::string_view text);
std::string EncodeHex(std::span<const std::uint8_t> bytes);

}  // namespace iscsi

#endif  // TOOLS_ISCSI_CHAP_H
