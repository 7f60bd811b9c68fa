// The controller's memory register window, the bits the driver writes or
// tests, and the bytes of its PCI configuration space that the driver uses.
#ifndef DRIVER_SDHOST_REGISTERS_H
#define DRIVER_SDHOST_REGISTERS_H

#include "platform/scsiport.h"

// Register offsets from the window base.
constexpr ULONG REG_COMMAND = 0x00;          // 16: command word; the write starts the command
constexpr ULONG REG_ARGUMENT = 0x04;         // 32: argument, written just before REG_COMMAND
constexpr ULONG REG_STOP_CONTROL = 0x08;     // 16: automatic stop of multi-block transfers
constexpr ULONG REG_BLOCK_COUNT = 0x0A;      // 16: blocks of a multi-block transfer
constexpr ULONG REG_RESPONSE = 0x0C;         // 16 bytes: response of the last command
constexpr ULONG REG_CARD_STATUS = 0x1C;      // 16: card status bits
constexpr ULONG REG_BUFFER_STATUS = 0x1E;    // 16: buffer status and error bits
constexpr ULONG REG_CARD_INT_MASK = 0x20;    // 16: mask of REG_CARD_STATUS (set = masked)
constexpr ULONG REG_BUFFER_INT_MASK = 0x22;  // 16: mask of REG_BUFFER_STATUS (set = masked)
constexpr ULONG REG_CLOCK_CONTROL = 0x24;    // 16: card clock
constexpr ULONG REG_BLOCK_LENGTH = 0x26;     // 16: bytes per block of the transfer
constexpr ULONG REG_CARD_OPTION = 0x28;      // 16: bus options; bit 15 selects the 1-bit bus
constexpr ULONG REG_DATA_PORT = 0x30;        // 32: data port of the block buffer
constexpr ULONG REG_SOFT_RESET = 0xE0;       // 16: soft reset pulse
constexpr ULONG REG_CARD_ENABLE = 0x138;     // 16: card enable
constexpr ULONG REG_ACTIVITY = 0x13E;        // 16: activity indicator

constexpr ULONG REG_RESPONSE_LENGTH = 16;
// REG_BLOCK_COUNT is 16 bits wide: the most blocks one transfer can move.
constexpr ULONG MAX_BLOCK_COUNT = 0xFFFF;
// Each access of the data port moves one 32-bit unit; the driver moves one
// unit per platform call.
constexpr ULONG DATA_PORT_UNIT_LENGTH = 4;
constexpr ULONG DATA_PORT_UNITS_PER_CALL = 1;
// The window spans at least the bytes up to and including REG_ACTIVITY.
constexpr ULONG REGISTER_WINDOW_LENGTH = 0x140;

// REG_CARD_STATUS bits.
constexpr USHORT CARD_STATUS_RESPONSE_END = 0x0001;   // response of the command just issued arrived
constexpr USHORT CARD_STATUS_ACCESS_END = 0x0004;     // data phase ended
constexpr USHORT CARD_STATUS_CARD_REMOVED = 0x0008;   // card event: removal
constexpr USHORT CARD_STATUS_CARD_INSERTED = 0x0010;  // card event: insertion
constexpr USHORT CARD_STATUS_CARD_EVENTS = CARD_STATUS_CARD_REMOVED | CARD_STATUS_CARD_INSERTED;
constexpr USHORT CARD_STATUS_CARD_PRESENT = 0x0020;  // a card is in the slot
constexpr USHORT CARD_STATUS_WRITABLE = 0x0080;      // set: writable; clear: write protected

// REG_BUFFER_STATUS bits.
constexpr USHORT BUFFER_STATUS_ERRORS = 0x007F;  // error bits of the last command or data phase
constexpr USHORT BUFFER_STATUS_ERROR_TIMEOUT = 0x0008;  // the error bit that means a time-out
constexpr USHORT BUFFER_STATUS_CARD_READY = 0x0080;     // the card is ready (not busy)
constexpr USHORT BUFFER_STATUS_READ_READY = 0x0100;     // one chunk can be read from the data port
constexpr USHORT BUFFER_STATUS_WRITE_READY = 0x0200;    // one chunk can be written to the data port
constexpr USHORT BUFFER_STATUS_BUFFER_READY = BUFFER_STATUS_READ_READY | BUFFER_STATUS_WRITE_READY;
// The latched bits that belong to a command in flight; with none in flight
// they are stray and only acknowledged.
constexpr USHORT CARD_STATUS_COMMAND_EVENTS = CARD_STATUS_ACCESS_END;
constexpr USHORT BUFFER_STATUS_COMMAND_EVENTS = BUFFER_STATUS_BUFFER_READY | BUFFER_STATUS_ERRORS;
// What a status register reads when the controller is gone.
constexpr USHORT REGISTER_READ_FAILED = 0xFFFF;
constexpr USHORT STATUS_CLEAR_ALL = 0x0000;  // written to both status registers before each command
// Written to the card status before each command: clears every bit but the
// card events, which stay latched for the interrupt routine or the next
// presence test (a swap landing between two commands is not lost).
constexpr USHORT CARD_STATUS_CLEAR_KEEPING_EVENTS = CARD_STATUS_CARD_EVENTS;
// A ClearStatusBits mask that leaves its register alone.
constexpr USHORT STATUS_BITS_NONE = 0x0000;

// Values written at host initialization and later.
// Interrupt masks (a set bit masks): access end and the card events raise
// the line, and of the buffer status only the two buffer-ready bits.
constexpr USHORT CARD_INT_MASK_VALUE =
    static_cast<USHORT>(~(CARD_STATUS_ACCESS_END | CARD_STATUS_CARD_EVENTS));
constexpr USHORT BUFFER_INT_MASK_VALUE = static_cast<USHORT>(~BUFFER_STATUS_BUFFER_READY);
static_assert(CARD_INT_MASK_VALUE == 0xFFE3 && BUFFER_INT_MASK_VALUE == 0xFCFF,
              "the interrupt masks the controller is given");
// Every bit masked: the controller raises no interrupt at all.
constexpr USHORT INT_MASK_ALL = 0xFFFF;
constexpr USHORT CLOCK_CONTROL_IDENTIFICATION = 0x0120;  // slow clock for identification
constexpr USHORT CLOCK_CONTROL_TRANSFER = 0x0100;        // data clock once the card has its address
constexpr USHORT CARD_OPTION_INITIAL = 0xC0E0;           // 1-bit bus
constexpr USHORT CARD_OPTION_ONE_BIT_BUS = 0x8000;       // bit 15: 1-bit data bus; clear: 4-bit
constexpr USHORT CARD_OPTION_FOUR_BIT_BUS = 0x0000;      // bit 15 clear: 4-bit data bus
constexpr USHORT STOP_CONTROL_AUTOMATIC = 0x0100;        // stop after REG_BLOCK_COUNT blocks
constexpr USHORT STOP_CONTROL_NONE = 0x0000;
constexpr USHORT SOFT_RESET_ASSERT = 0x0000;
constexpr USHORT SOFT_RESET_RELEASE = 0x0007;
constexpr USHORT CARD_ENABLE_ON = 0x0100;
constexpr USHORT CARD_ENABLE_OFF = 0x0000;
constexpr USHORT ACTIVITY_LIT = 0x0001;
constexpr USHORT ACTIVITY_DARK = 0x0000;

// PCI configuration space.
constexpr USHORT PCI_CONFIG_VENDOR_ID = 0x00;  // 16
constexpr USHORT PCI_CONFIG_DEVICE_ID = 0x02;  // 16
constexpr ULONG PCI_CONFIG_ID_LENGTH = 4;      // vendor and device ID together
constexpr ULONG PCI_CONFIG_SPACE_LENGTH = 256;
constexpr USHORT PCI_CONFIG_CARD_CONTROL = 0x40;  // written at every card enable and disable
constexpr UCHAR PCI_CARD_CONTROL_VALUE = 0x1F;
constexpr USHORT PCI_CONFIG_POWER_0 = 0x48;  // card power bytes, written in this order
constexpr USHORT PCI_CONFIG_POWER_1 = 0x49;
constexpr USHORT PCI_CONFIG_POWER_2 = 0x4A;
constexpr UCHAR PCI_POWER_0_ON = 0x01;
constexpr UCHAR PCI_POWER_1_ON = 0x02;
constexpr UCHAR PCI_POWER_2_ON = 0x01;
constexpr UCHAR PCI_POWER_OFF = 0x00;

// PciConfigAccess directions.
constexpr USHORT PCI_CONFIG_READ = 0;
constexpr USHORT PCI_CONFIG_WRITE = 1;

// Delays, in microseconds.
constexpr ULONG STALL_POLL_US = 1;       // one round of a bounded poll
constexpr ULONG STALL_SETTLE_US = 1000;  // reset pulse, clock switch, CMD0
constexpr ULONG STALL_POWER_US = 1500;   // card power and card enable
// A bounded poll gives up once its counter exceeds this (about 1.5 s). Only
// the fuzz build sets SD_POLL_LIMIT, to a shorter bound that still lies far
// above every wait a working card needs, so that a card that never shows
// ready costs its inputs less; every other build keeps this one.
#ifndef SD_POLL_LIMIT
#define SD_POLL_LIMIT 1500000
#endif
constexpr ULONG POLL_LIMIT = SD_POLL_LIMIT;

// Register access through the port driver, at the register's own width.
inline USHORT ReadRegister16(PUCHAR Registers, ULONG Offset) {
  return ScsiPortReadRegisterUshort(reinterpret_cast<PUSHORT>(Registers + Offset));
}
inline VOID WriteRegister16(PUCHAR Registers, ULONG Offset, USHORT Value) {
  ScsiPortWriteRegisterUshort(reinterpret_cast<PUSHORT>(Registers + Offset), Value);
}
inline ULONG ReadRegister32(PUCHAR Registers, ULONG Offset) {
  return ScsiPortReadRegisterUlong(reinterpret_cast<PULONG>(Registers + Offset));
}
inline VOID WriteRegister32(PUCHAR Registers, ULONG Offset, ULONG Value) {
  ScsiPortWriteRegisterUlong(reinterpret_cast<PULONG>(Registers + Offset), Value);
}
inline UCHAR ReadRegister8(PUCHAR Registers, ULONG Offset) {
  return ScsiPortReadRegisterUchar(Registers + Offset);
}

#endif  // DRIVER_SDHOST_REGISTERS_H
