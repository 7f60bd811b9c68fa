// The adapter-context dump (diagnostic opcode 0xD2) as an application reads
// it: where each fixed-width field of ADAPTER_EXTENSION lies and how long it
// is. The offsets are the same in the 32-bit image and in a 64-bit host
// build; the driver's build checks them against the record, and the
// companion program decodes the dump with them. From CONTEXT_FIXED_LENGTH on
// the record holds pointers, which the dump shows as zero.
#ifndef DRIVER_MINIPORT_CONTEXT_LAYOUT_H
#define DRIVER_MINIPORT_CONTEXT_LAYOUT_H

#include "driver/miniport/adapter.h"

typedef struct _CONTEXT_FIELD {
  ULONG Offset;
  ULONG Length;
} CONTEXT_FIELD;

constexpr CONTEXT_FIELD CONTEXT_CARD_ABSENT = {0, 1};
constexpr CONTEXT_FIELD CONTEXT_UNIT_ATTENTION = {1, 1};
constexpr CONTEXT_FIELD CONTEXT_ACCESS_ACTIVE = {2, 1};
constexpr CONTEXT_FIELD CONTEXT_PASS_THROUGH_ACTIVE = {3, 1};
constexpr CONTEXT_FIELD CONTEXT_FROM_IO_CONTROL = {4, 1};
constexpr CONTEXT_FIELD CONTEXT_ACCESS_FLAGS = {5, 1};
constexpr CONTEXT_FIELD CONTEXT_MEDIUM_CHANGED = {6, 1};
constexpr CONTEXT_FIELD CONTEXT_CARD_CHANGE_PENDING = {7, 1};
constexpr CONTEXT_FIELD CONTEXT_SLOT_NUMBER = {8, 4};
constexpr CONTEXT_FIELD CONTEXT_BUS_NUMBER = {12, 4};
constexpr CONTEXT_FIELD CONTEXT_ACTIVITY_COUNT = {16, 4};
constexpr CONTEXT_FIELD CONTEXT_SD_STATUS = {20, SD_STATUS_LENGTH};
constexpr CONTEXT_FIELD CONTEXT_CARD_IDENTIFIED = {84, 1};
constexpr CONTEXT_FIELD CONTEXT_KNOWN_CID = {85, 16};
// The card record.
constexpr ULONG CONTEXT_CARD = 104;
constexpr CONTEXT_FIELD CONTEXT_CARD_COMMAND_WORD = {CONTEXT_CARD + 0, 2};
constexpr CONTEXT_FIELD CONTEXT_CARD_CHUNK_LENGTH = {CONTEXT_CARD + 2, 2};
constexpr CONTEXT_FIELD CONTEXT_CARD_BYTES_REMAINING = {CONTEXT_CARD + 4, 4};
constexpr CONTEXT_FIELD CONTEXT_CARD_RESULT = {CONTEXT_CARD + 8, 2};
constexpr CONTEXT_FIELD CONTEXT_CARD_STATE = {CONTEXT_CARD + 10, 2};
constexpr CONTEXT_FIELD CONTEXT_CARD_TYPE = {CONTEXT_CARD + 12, 2};
constexpr CONTEXT_FIELD CONTEXT_CARD_BLOCK_LENGTH = {CONTEXT_CARD + 14, 2};
constexpr CONTEXT_FIELD CONTEXT_CARD_RELATIVE_ADDRESS = {CONTEXT_CARD + 16, 4};
constexpr CONTEXT_FIELD CONTEXT_CARD_OCR = {CONTEXT_CARD + 20, 4};
constexpr CONTEXT_FIELD CONTEXT_CARD_STATUS_WORD = {CONTEXT_CARD + 24, 4};
constexpr CONTEXT_FIELD CONTEXT_CARD_CSD = {CONTEXT_CARD + 28, 16};
constexpr CONTEXT_FIELD CONTEXT_CARD_CID = {CONTEXT_CARD + 44, 16};
constexpr CONTEXT_FIELD CONTEXT_CARD_STALLED_MICROSECONDS = {CONTEXT_CARD + 60, 4};
constexpr CONTEXT_FIELD CONTEXT_CARD_BLOCK_COUNT = {CONTEXT_CARD + 64, 4};
// Where the pointers begin: the card record's own, then the adapter's.
constexpr ULONG CONTEXT_FIXED_LENGTH = CONTEXT_CARD + 72;
constexpr ULONG CONTEXT_POINTER_COUNT = 4;

#define SD_CHECK_CONTEXT_FIELD(Field, Member)                                              \
  static_assert(__builtin_offsetof(ADAPTER_EXTENSION, Member) == Field.Offset,             \
                "offset of " #Member " in the context dump");                              \
  static_assert(sizeof(static_cast<ADAPTER_EXTENSION*>(nullptr)->Member) == Field.Length, \
                "length of " #Member " in the context dump")

SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_ABSENT, CardAbsent);
SD_CHECK_CONTEXT_FIELD(CONTEXT_UNIT_ATTENTION, UnitAttention);
SD_CHECK_CONTEXT_FIELD(CONTEXT_ACCESS_ACTIVE, AccessActive);
SD_CHECK_CONTEXT_FIELD(CONTEXT_PASS_THROUGH_ACTIVE, PassThroughActive);
SD_CHECK_CONTEXT_FIELD(CONTEXT_FROM_IO_CONTROL, FromIoControl);
SD_CHECK_CONTEXT_FIELD(CONTEXT_ACCESS_FLAGS, AccessFlags);
SD_CHECK_CONTEXT_FIELD(CONTEXT_MEDIUM_CHANGED, MediumChanged);
SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_CHANGE_PENDING, CardChangePending);
SD_CHECK_CONTEXT_FIELD(CONTEXT_SLOT_NUMBER, SlotNumber);
SD_CHECK_CONTEXT_FIELD(CONTEXT_BUS_NUMBER, BusNumber);
SD_CHECK_CONTEXT_FIELD(CONTEXT_ACTIVITY_COUNT, ActivityCount);
SD_CHECK_CONTEXT_FIELD(CONTEXT_SD_STATUS, SdStatus);
SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_IDENTIFIED, CardIdentified);
SD_CHECK_CONTEXT_FIELD(CONTEXT_KNOWN_CID, KnownCid);
SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_COMMAND_WORD, Card.CommandWord);
SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_CHUNK_LENGTH, Card.ChunkLength);
SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_BYTES_REMAINING, Card.BytesRemaining);
SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_RESULT, Card.Result);
SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_STATE, Card.CardState);
SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_TYPE, Card.CardType);
SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_BLOCK_LENGTH, Card.BlockLength);
SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_RELATIVE_ADDRESS, Card.RelativeAddress);
SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_OCR, Card.Ocr);
SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_STATUS_WORD, Card.CardStatusWord);
SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_CSD, Card.Csd);
SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_CID, Card.Cid);
SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_STALLED_MICROSECONDS, Card.StalledMicroseconds);
SD_CHECK_CONTEXT_FIELD(CONTEXT_CARD_BLOCK_COUNT, Card.BlockCount);
#undef SD_CHECK_CONTEXT_FIELD

// Nothing but pointers from CONTEXT_FIXED_LENGTH on, so the fixed part is
// all there is to decode, whatever the build's pointer width.
static_assert(__builtin_offsetof(ADAPTER_EXTENSION, Card) == CONTEXT_CARD, "card record offset");
static_assert(__builtin_offsetof(ADAPTER_EXTENSION, Card.UserBuffer) == CONTEXT_FIXED_LENGTH,
              "the first pointer ends the fixed part");
static_assert(sizeof(ADAPTER_EXTENSION) == CONTEXT_FIXED_LENGTH + CONTEXT_POINTER_COUNT * sizeof(PVOID),
              "only pointers after the fixed part");

#endif  // DRIVER_MINIPORT_CONTEXT_LAYOUT_H
