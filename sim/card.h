// The SD bus between the controller model and a card model. The controller
// drives the bus (commands, data blocks, clock, power); the card answers as
// its own state machine decides. Card models know nothing of the driver.
#ifndef SIM_CARD_H
#define SIM_CARD_H

#include <array>
#include <cstdint>

#include "sim/clock.h"

namespace sim {

// What a card sends back on the CMD line.
struct BusResponse {
  enum class Kind {
    kNone,   // the card stayed silent: the controller sees a response time-out
    kShort,  // 48-bit response (R1, R1b, R3, R6, R7)
    kLong,   // 136-bit response (R2)
  };
  Kind kind = Kind::kNone;
  // kShort: the index field (the command index; 0x3F for R3) and the 32-bit
  // payload carried in response bits 39..8.
  std::uint8_t index = 0;
  std::uint32_t payload = 0;
  // kLong: the 128-bit CID or CSD register, big-endian (byte 0 holds bits
  // 127..120; bit 0 of byte 15 is the register's always-1 bit).
  std::array<std::uint8_t, 16> reg{};
  // R1b: the card holds DAT0 low (busy) this long after the response.
  Time busy = 0;
};

// Outcome of one data block on the DAT lines.
struct BlockResult {
  bool ok = true;          // false: the card sent no block / refused it (data time-out)
  bool crc_error = false;  // the block went over the bus with a CRC error
  Time busy = 0;           // write: programming time the card stays busy after the block
};

// Per-card timing, in card clock cycles or virtual time.
struct CardTiming {
  unsigned ncr_cycles = 8;                // clocks between command end and response start (<= 64)
  Time read_access = 100 * kMicrosecond;  // from a read command to its first block
  Time write_busy = 250 * kMicrosecond;   // programming time after each written block
  Time select_busy = 50 * kMicrosecond;   // R1b busy after CMD7 select
  Time stop_busy = 20 * kMicrosecond;     // R1b busy after CMD12
};

class BusCard {
 public:
  virtual ~BusCard() = default;

  // Power rail of the slot. Losing power returns the card to its power-up
  // state; its stored data survives.
  virtual void PowerOn() = 0;
  virtual void PowerOff() = 0;

  // A command on the CMD line.
  virtual BusResponse Command(std::uint8_t index, std::uint32_t argument) = 0;

  // Data phase of the command last accepted. Blocks follow one another from
  // the address of the command; `length` is the host's block length.
  virtual BlockResult ReadBlock(std::uint8_t* out, std::uint32_t length) = 0;
  virtual BlockResult WriteBlock(const std::uint8_t* in, std::uint32_t length) = 0;

  // Width of the data bus the card has been told to use (1 or 4).
  virtual unsigned BusWidth() const = 0;
  // The write-protect tab of the card.
  virtual bool WriteProtectTab() const = 0;
  virtual const CardTiming& Timing() const = 0;
};

}  // namespace sim

#endif  // SIM_CARD_H
