/*
 * Creates PDUs with the opcode and flags set in the header, and computes CRC32C from a 256-entry
 * table built at compile time.
 */
#include "tools/iscsi/pdu.h"

namespace iscsi {
namespace {

// The reflected Castagnoli polynomial.
constexpr std::uint32_t kCastagnoli = 0x82F63B78u;

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kCastagnoli : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

Pdu MakePdu(Opcode opcode, std::uint8_t flags) {
  Pdu pdu;
  pdu.bhs[field::kOpcode] = static_cast<std::uint8_t>(opcode);
  pdu.bhs[field::kFlags] = flags;
  return pdu;
}

// The inversions on entry and exit make chaining work: feeding one call's result into the next
// call over the following bytes gives the same value as one call over all of them.
std::uint32_t Crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  crc = ~crc;
  for (std::uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace iscsi
