// The adapter-context dump (diagnostic opcode 0xD2, sub-operation 3) as an
// application reads it: where each fixed-width field of the adapter context
// lies in the dump and how long it is. The layout is the same in the 32-bit
// image and in a 64-bit host build: the driver writes each field at its
// place here (driver/control/diagnostics.cpp), and the companion program
// decodes the dump with the same table. From CONTEXT_FIXED_LENGTH on, the
// dump has room for four pointers, which it shows as zero.
#ifndef DRIVER_CONTROL_CONTEXT_LAYOUT_H
#define DRIVER_CONTROL_CONTEXT_LAYOUT_H

#include "driver/sdhost/card.h"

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

// The dump's length in this build: the fixed part and the four pointers.
constexpr ULONG CONTEXT_DUMP_LENGTH = CONTEXT_FIXED_LENGTH + CONTEXT_POINTER_COUNT * sizeof(PVOID);

// The card record is copied as it lies in memory, up to its pointers.
#define SD_CHECK_CARD_FIELD(Field, Member)                                          \
  static_assert(CONTEXT_CARD + __builtin_offsetof(SD_CARD, Member) == Field.Offset, \
                "offset of " #Member " in the context dump");                       \
  static_assert(sizeof(static_cast<SD_CARD*>(nullptr)->Member) == Field.Length,     \
                "length of " #Member " in the context dump")

SD_CHECK_CARD_FIELD(CONTEXT_CARD_COMMAND_WORD, CommandWord);
SD_CHECK_CARD_FIELD(CONTEXT_CARD_CHUNK_LENGTH, ChunkLength);
SD_CHECK_CARD_FIELD(CONTEXT_CARD_BYTES_REMAINING, BytesRemaining);
SD_CHECK_CARD_FIELD(CONTEXT_CARD_RESULT, Result);
SD_CHECK_CARD_FIELD(CONTEXT_CARD_STATE, CardState);
SD_CHECK_CARD_FIELD(CONTEXT_CARD_TYPE, CardType);
SD_CHECK_CARD_FIELD(CONTEXT_CARD_BLOCK_LENGTH, BlockLength);
SD_CHECK_CARD_FIELD(CONTEXT_CARD_RELATIVE_ADDRESS, RelativeAddress);
SD_CHECK_CARD_FIELD(CONTEXT_CARD_OCR, Ocr);
SD_CHECK_CARD_FIELD(CONTEXT_CARD_STATUS_WORD, CardStatusWord);
SD_CHECK_CARD_FIELD(CONTEXT_CARD_CSD, Csd);
SD_CHECK_CARD_FIELD(CONTEXT_CARD_CID, Cid);
SD_CHECK_CARD_FIELD(CONTEXT_CARD_STALLED_MICROSECONDS, StalledMicroseconds);
SD_CHECK_CARD_FIELD(CONTEXT_CARD_BLOCK_COUNT, BlockCount);
#undef SD_CHECK_CARD_FIELD

// Nothing but the card record's pointers follow its fixed part.
static_assert(CONTEXT_CARD + __builtin_offsetof(SD_CARD, UserBuffer) == CONTEXT_FIXED_LENGTH,
              "the card record's first pointer ends the fixed part");
static_assert(sizeof(SD_CARD) == CONTEXT_FIXED_LENGTH - CONTEXT_CARD + 2 * sizeof(PVOID),
              "the card record ends with its two pointers");

#endif  // DRIVER_CONTROL_CONTEXT_LAYOUT_H
