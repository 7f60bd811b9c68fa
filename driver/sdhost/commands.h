// The command word written to REG_COMMAND, the words the driver issues, the
// card-status and OCR bits it tests, and the command engine.
#ifndef DRIVER_SDHOST_COMMANDS_H
#define DRIVER_SDHOST_COMMANDS_H

#include "driver/sdhost/card.h"
#include "driver/sdhost/registers.h"

// Command word fields.
constexpr USHORT CMDW_INDEX = 0x003F;        // command index n of CMDn / ACMDn
constexpr USHORT CMDW_APPLICATION = 0x0040;  // the engine sends CMD55 first
constexpr USHORT CMDW_RESPONSE = 0x0700;     // response type, bits 10..8
constexpr ULONG CMDW_RESPONSE_SHIFT = 8;
constexpr USHORT CMDW_DATA = 0x0800;         // a data phase follows the response
constexpr USHORT CMDW_READ = 0x1000;         // data moves card to host
constexpr USHORT CMDW_MULTI_BLOCK = 0x2000;  // multi-block transfer
constexpr USHORT CMDW_PROTECTED = 0x4000;    // protected-area command
// Bits 15..14; CMDW_PROTECTED alone marks a protected-area word.
constexpr USHORT CMDW_KIND = 0xC000;

// Response types as the controller numbers them (0 to 2 are never issued).
enum RESPONSE_KIND : USHORT {
  RESPONSE_NONE = 3,
  RESPONSE_R1 = 4,  // also R6 for CMD3
  RESPONSE_R1B = 5,
  RESPONSE_R2 = 6,
  RESPONSE_R3 = 7,
};

// A command word from its named fields.
constexpr USHORT CommandWord(UCHAR Index, RESPONSE_KIND Response, USHORT Flags = 0) {
  return static_cast<USHORT>((Index & CMDW_INDEX) |
                             (static_cast<USHORT>(Response) << CMDW_RESPONSE_SHIFT) | Flags);
}

constexpr USHORT CMDW_RESPONSE_NONE = CommandWord(0, RESPONSE_NONE);
constexpr USHORT CMDW_RESPONSE_R1 = CommandWord(0, RESPONSE_R1);
constexpr USHORT CMDW_RESPONSE_R1B = CommandWord(0, RESPONSE_R1B);
constexpr USHORT CMDW_RESPONSE_R2 = CommandWord(0, RESPONSE_R2);
constexpr USHORT CMDW_RESPONSE_R3 = CommandWord(0, RESPONSE_R3);

// Field sets of the data commands.
constexpr USHORT CMDW_READ_DATA = CMDW_DATA | CMDW_READ;
constexpr USHORT CMDW_WRITE_DATA = CMDW_DATA;
constexpr USHORT CMDW_PROTECTED_APPLICATION = CMDW_PROTECTED | CMDW_APPLICATION;

// Command words in use.
constexpr USHORT CMD_GO_IDLE_STATE = CommandWord(0, RESPONSE_NONE);
constexpr USHORT CMD_SEND_OP_COND = CommandWord(1, RESPONSE_R3);  // MultiMediaCard
constexpr USHORT CMD_ALL_SEND_CID = CommandWord(2, RESPONSE_R2);
constexpr USHORT CMD_SEND_RELATIVE_ADDR = CommandWord(3, RESPONSE_R1);  // R6
constexpr USHORT CMD_SELECT_CARD = CommandWord(7, RESPONSE_R1B);
constexpr USHORT CMD_DESELECT_CARD = CommandWord(7, RESPONSE_NONE);
constexpr USHORT CMD_SEND_CSD = CommandWord(9, RESPONSE_R2);
constexpr USHORT CMD_STOP_TRANSMISSION = CommandWord(12, RESPONSE_R1B);
constexpr USHORT CMD_SEND_STATUS = CommandWord(13, RESPONSE_R1);
constexpr USHORT CMD_SET_BLOCKLEN = CommandWord(16, RESPONSE_R1);
constexpr USHORT CMD_READ_MULTIPLE_BLOCK =
    CommandWord(18, RESPONSE_R1, CMDW_READ_DATA | CMDW_MULTI_BLOCK);
constexpr USHORT CMD_WRITE_MULTIPLE_BLOCK =
    CommandWord(25, RESPONSE_R1, CMDW_WRITE_DATA | CMDW_MULTI_BLOCK);
constexpr USHORT CMD_APP_CMD = CommandWord(55, RESPONSE_R1);
constexpr USHORT ACMD_SET_BUS_WIDTH = CommandWord(6, RESPONSE_R1, CMDW_APPLICATION);
// A 64-byte read.
constexpr USHORT ACMD_SD_STATUS = CommandWord(13, RESPONSE_R1, CMDW_APPLICATION | CMDW_READ_DATA);
constexpr USHORT ACMD_SD_SEND_OP_COND = CommandWord(41, RESPONSE_R3, CMDW_APPLICATION);
constexpr USHORT ACMD_PROTECTED_READ_MULTIPLE =
    CommandWord(18, RESPONSE_R1, CMDW_PROTECTED_APPLICATION | CMDW_READ_DATA | CMDW_MULTI_BLOCK);
constexpr USHORT ACMD_PROTECTED_WRITE_MULTIPLE =
    CommandWord(25, RESPONSE_R1, CMDW_PROTECTED_APPLICATION | CMDW_WRITE_DATA | CMDW_MULTI_BLOCK);
constexpr USHORT ACMD_PROTECTED_43 =  // multi-block read
    CommandWord(43, RESPONSE_R1, CMDW_PROTECTED_APPLICATION | CMDW_READ_DATA | CMDW_MULTI_BLOCK);
constexpr USHORT ACMD_PROTECTED_44 =  // 8-byte read
    CommandWord(44, RESPONSE_R1, CMDW_PROTECTED_APPLICATION | CMDW_READ_DATA);
constexpr USHORT ACMD_PROTECTED_45 =  // 8-byte write
    CommandWord(45, RESPONSE_R1, CMDW_PROTECTED_APPLICATION | CMDW_WRITE_DATA);
constexpr USHORT ACMD_PROTECTED_46 =  // 8-byte read
    CommandWord(46, RESPONSE_R1, CMDW_PROTECTED_APPLICATION | CMDW_READ_DATA);
constexpr USHORT ACMD_PROTECTED_47 =  // 8-byte write
    CommandWord(47, RESPONSE_R1, CMDW_PROTECTED_APPLICATION | CMDW_WRITE_DATA);
constexpr USHORT ACMD_PROTECTED_48 =  // 8-byte read
    CommandWord(48, RESPONSE_R1, CMDW_PROTECTED_APPLICATION | CMDW_READ_DATA);
constexpr USHORT ACMD_PROTECTED_49 =  // no data
    CommandWord(49, RESPONSE_R1B, CMDW_PROTECTED_APPLICATION);

// The words the controller expects for each of them.
static_assert(CMDW_RESPONSE_NONE == 0x0300 && CMDW_RESPONSE_R1 == 0x0400 &&
                  CMDW_RESPONSE_R1B == 0x0500 && CMDW_RESPONSE_R2 == 0x0600 &&
                  CMDW_RESPONSE_R3 == 0x0700,
              "response type field");
static_assert(CMD_GO_IDLE_STATE == 0x0300 && CMD_SEND_OP_COND == 0x0701 &&
                  CMD_ALL_SEND_CID == 0x0602 && CMD_SEND_RELATIVE_ADDR == 0x0403 &&
                  CMD_SELECT_CARD == 0x0507 && CMD_DESELECT_CARD == 0x0307 &&
                  CMD_SEND_CSD == 0x0609 && CMD_STOP_TRANSMISSION == 0x050C &&
                  CMD_SEND_STATUS == 0x040D && CMD_SET_BLOCKLEN == 0x0410 &&
                  CMD_READ_MULTIPLE_BLOCK == 0x3C12 && CMD_WRITE_MULTIPLE_BLOCK == 0x2C19 &&
                  CMD_APP_CMD == 0x0437,
              "standard command words");
static_assert(ACMD_SET_BUS_WIDTH == 0x0446 && ACMD_SD_STATUS == 0x1C4D &&
                  ACMD_SD_SEND_OP_COND == 0x0769,
              "application command words");
static_assert(ACMD_PROTECTED_READ_MULTIPLE == 0x7C52 && ACMD_PROTECTED_WRITE_MULTIPLE == 0x6C59 &&
                  ACMD_PROTECTED_43 == 0x7C6B && ACMD_PROTECTED_44 == 0x5C6C &&
                  ACMD_PROTECTED_45 == 0x4C6D && ACMD_PROTECTED_46 == 0x5C6E &&
                  ACMD_PROTECTED_47 == 0x4C6F && ACMD_PROTECTED_48 == 0x5C70 &&
                  ACMD_PROTECTED_49 == 0x4571,
              "protected-area command words");

// Block length of the protected-area commands, fixed by the card.
constexpr USHORT PROTECTED_BLOCK_LENGTH = 512;
constexpr USHORT PROTECTED_SHORT_BLOCK_LENGTH = 8;  // ACMD44 to ACMD48

// Arguments.
// Commands that take no argument, and the first op-cond query.
constexpr ULONG COMMAND_ARGUMENT_NONE = 0;
constexpr ULONG BUS_WIDTH_ARGUMENT_4BIT = 2;
constexpr ULONG BUS_WIDTH_ARGUMENT_1BIT = 0;

// Card status (R1): the upper half flags errors; CURRENT_STATE is bits 12..9.
constexpr ULONG R1_ERROR_BITS = 0xFFFF0000;
constexpr ULONG R1_BLOCK_LEN_ERROR = 0x20000000;  // the block length was not taken
constexpr ULONG R1_CURRENT_STATE = 0x00001E00;
constexpr ULONG R1_STATE_TRANSFER = 0x00000800;  // CURRENT_STATE 4

// OCR (R3): bit 31 power-up complete; the voltage window is bits 23..8.
constexpr ULONG OCR_POWER_UP_COMPLETE = 0x80000000;
constexpr ULONG OCR_KEPT_BITS = 0x80FFFF00;

// RelativeAddress holds the RCA in bits 31..16.
constexpr ULONG RCA_MASK = 0xFFFF0000;
// An SD card picks its own address and returns it in the CMD3 response; a
// MultiMediaCard is given its address by the host in CMD3's argument and
// answers with a plain R1. Address 0 would deselect every card, so the host
// gives the MultiMediaCard address 1.
constexpr ULONG SD_CMD3_ARGUMENT = 0;
constexpr ULONG MMC_RELATIVE_ADDRESS = 0x00010000;

// R6 decoding reads the response up to this many times while the RCA reads 0.
constexpr ULONG R6_READ_ATTEMPTS = 5;

// Stalls for the card's sake and counts the time in StalledMicroseconds, so
// a wait that issues commands can bound itself by the time they really took.
VOID StallForCard(PSD_CARD Card, ULONG Microseconds);

BOOLEAN IssueCommand(PSD_HOST Host, ULONG CommandWord, ULONG Argument);
BOOLEAN DecodeResponse(USHORT CommandWord, PUCHAR Registers, PSD_CARD Card);
VOID SetBlockLength(PUCHAR Registers, PSD_CARD Card);
VOID SetupMultiBlock(PUCHAR Registers, PSD_CARD Card);

// TRUE for the protected-area multi-block commands (ACMD18, ACMD25, ACMD43).
inline BOOLEAN IsProtectedMultiBlock(USHORT CommandWord) {
  return ((CommandWord & (CMDW_PROTECTED | CMDW_MULTI_BLOCK)) ==
          (CMDW_PROTECTED | CMDW_MULTI_BLOCK))
             ? TRUE
             : FALSE;
}

// Bytes per block of the data phase of the command word in flight: the
// protected-area multi-block commands move the card's fixed 512-byte blocks,
// every other command moves blocks of BlockLength bytes.
USHORT TransferBlockLength(const SD_CARD* Card);

// TRUE when Length bytes in blocks of Unit bytes fit the block-count
// register (a length up to one block is one block).
inline BOOLEAN FitsBlockCount(ULONG Length, ULONG Unit) {
  if (Unit == 0) {
    return TRUE;
  }
  const ULONG Blocks = Length / Unit + ((Length % Unit != 0) ? 1 : 0);
  return (Blocks > MAX_BLOCK_COUNT) ? FALSE : TRUE;
}

#endif  // DRIVER_SDHOST_COMMANDS_H
