// The adapter-context dump (opcode 0xD2, sub-operation 3) decoded with the
// driver's own description of its layout, which is the same for the 32-bit
// image and a 64-bit host build.
#ifndef TOOLS_SDCTL_CONTEXT_DUMP_H
#define TOOLS_SDCTL_CONTEXT_DUMP_H

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "driver/control/context_layout.h"

namespace sdctl {

struct AdapterContext {
  bool card_absent = false;
  bool unit_attention = false;
  bool access_active = false;
  bool pass_through_active = false;
  bool from_io_control = false;
  std::uint16_t command_word = 0;
  std::uint16_t chunk_length = 0;
  std::uint32_t bytes_remaining = 0;
  std::int16_t result = 0;
  std::uint16_t card_state = 0;
  std::uint16_t card_type = 0;
  std::uint16_t block_length = 0;
  std::uint32_t relative_address = 0;
  std::uint32_t ocr = 0;
  std::uint32_t card_status_word = 0;
  std::array<std::uint8_t, 16> csd{};
  std::array<std::uint8_t, 16> cid{};
  std::uint32_t stalled_microseconds = 0;
  std::uint32_t slot_number = 0;
  std::uint32_t bus_number = 0;
  std::uint8_t access_flags = 0;
  std::array<std::uint8_t, SD_STATUS_LENGTH> sd_status{};
  std::int32_t activity_count = 0;
  bool medium_changed = false;
  bool card_change_pending = false;
  bool card_identified = false;
  std::array<std::uint8_t, 16> known_cid{};
  std::uint32_t block_count = 0;
};

// What sdctl asks the driver for: the whole record of this build (the fixed
// part is what it decodes).
constexpr std::uint32_t kAdapterContextLength = CONTEXT_DUMP_LENGTH;
// Nothing when the dump is shorter than the context's fixed part.
std::optional<AdapterContext> DecodeAdapterContext(std::span<const std::uint8_t> bytes);

}  // namespace sdctl

#endif  // TOOLS_SDCTL_CONTEXT_DUMP_H
