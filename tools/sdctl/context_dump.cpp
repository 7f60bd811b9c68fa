/*
 * Builds an AdapterContext from the raw diagnostic dump by reading each member at the offset and
 * length that the driver's CONTEXT_* layout entries give it. Field reads a scalar and Bytes a byte
 * array. Both copy the smaller of the destination's size and the entry's length, so a longer entry
 * is cut short and a shorter one leaves the rest of the member untouched. DecodeAdapterContext
 * checks the dump's size once, against CONTEXT_FIXED_LENGTH, before all the reads.
 */
#include "tools/sdctl/context_dump.h"

#include <cstring>

#include "driver/control/context_layout.h"

namespace sdctl {
namespace {

// A little-endian field of the dump, as the table places it.
template <typename T>
T Field(std::span<const std::uint8_t> bytes, const CONTEXT_FIELD& field) {
  // The value starts at zero, so a 2-byte field read as std::uint32_t fills only two of its bytes
  // and the others stay zero.
  T value{};
  std::memcpy(&value, bytes.data() + field.Offset, sizeof(T) < field.Length ? sizeof(T) : field.Length);
  return value;
}

template <std::size_t N>
void Bytes(std::span<const std::uint8_t> bytes, const CONTEXT_FIELD& field, std::array<std::uint8_t, N>& out) {
  static_assert(N > 0);
  // At most N bytes are copied; when the entry is shorter, the tail of `out` keeps what it held,
  // which is zero for a fresh AdapterContext.
  std::memcpy(out.data(), bytes.data() + field.Offset, N < field.Length ? N : field.Length);
}

}  // namespace

std::optional<AdapterContext> DecodeAdapterContext(std::span<const std::uint8_t> bytes) {
  // This is the only length check, and a longer dump is accepted as it is.
  if (bytes.size() < CONTEXT_FIXED_LENGTH) return std::nullopt;
  AdapterContext c;
  // Any nonzero flag byte counts as true, not only 1.
  c.card_absent = Field<std::uint8_t>(bytes, CONTEXT_CARD_ABSENT) != 0;
  c.unit_attention = Field<std::uint8_t>(bytes, CONTEXT_UNIT_ATTENTION) != 0;
  c.access_active = Field<std::uint8_t>(bytes, CONTEXT_ACCESS_ACTIVE) != 0;
  c.pass_through_active = Field<std::uint8_t>(bytes, CONTEXT_PASS_THROUGH_ACTIVE) != 0;
  c.from_io_control = Field<std::uint8_t>(bytes, CONTEXT_FROM_IO_CONTROL) != 0;
  // access_flags is kept as a raw byte with all of its bits, not reduced to a bool.
  c.access_flags = Field<std::uint8_t>(bytes, CONTEXT_ACCESS_FLAGS);
  c.medium_changed = Field<std::uint8_t>(bytes, CONTEXT_MEDIUM_CHANGED) != 0;
  c.card_change_pending = Field<std::uint8_t>(bytes, CONTEXT_CARD_CHANGE_PENDING) != 0;
  c.card_identified = Field<std::uint8_t>(bytes, CONTEXT_CARD_IDENTIFIED) != 0;
  Bytes(bytes, CONTEXT_KNOWN_CID, c.known_cid);
  c.slot_number = Field<std::uint32_t>(bytes, CONTEXT_SLOT_NUMBER);
  c.bus_number = Field<std::uint32_t>(bytes, CONTEXT_BUS_NUMBER);
  c.activity_count = Field<std::int32_t>(bytes, CONTEXT_ACTIVITY_COUNT);
  Bytes(bytes, CONTEXT_SD_STATUS, c.sd_status);
  c.command_word = Field<std::uint16_t>(bytes, CONTEXT_CARD_COMMAND_WORD);
  c.chunk_length = Field<std::uint16_t>(bytes, CONTEXT_CARD_CHUNK_LENGTH);
  c.bytes_remaining = Field<std::uint32_t>(bytes, CONTEXT_CARD_BYTES_REMAINING);
  // result is read as signed 16-bit, so a negative code in the dump stays negative.
  c.result = Field<std::int16_t>(bytes, CONTEXT_CARD_RESULT);
  c.card_state = Field<std::uint16_t>(bytes, CONTEXT_CARD_STATE);
  c.card_type = Field<std::uint16_t>(bytes, CONTEXT_CARD_TYPE);
  c.block_length = Field<std::uint16_t>(bytes, CONTEXT_CARD_BLOCK_LENGTH);
  c.relative_address = Field<std::uint32_t>(bytes, CONTEXT_CARD_RELATIVE_ADDRESS);
  c.ocr = Field<std::uint32_t>(bytes, CONTEXT_CARD_OCR);
  c.card_status_word = Field<std::uint32_t>(bytes, CONTEXT_CARD_STATUS_WORD);
  Bytes(bytes, CONTEXT_CARD_CSD, c.csd);
  Bytes(bytes, CONTEXT_CARD_CID, c.cid);
  c.stalled_microseconds = Field<std::uint32_t>(bytes, CONTEXT_CARD_STALLED_MICROSECONDS);
  c.block_count = Field<std::uint32_t>(bytes, CONTEXT_CARD_BLOCK_COUNT);
  return c;
}

}  // namespace sdctl
