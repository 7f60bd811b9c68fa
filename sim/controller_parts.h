// What the controller model's source files share: the bus's sizes and
// timing constants and a few small helpers. Only the controller's own files
// include this.
#ifndef SIM_CONTROLLER_PARTS_H
#define SIM_CONTROLLER_PARTS_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/controller.h"

namespace sim {
namespace controller_detail {

constexpr unsigned kCommandBits = 48;
constexpr unsigned kShortResponseBits = 48;
constexpr unsigned kLongResponseBits = 136;
constexpr unsigned kDataCrcClocks = 16;
constexpr unsigned kMaxNcrCycles = 64;  // a response starting later is a time-out
constexpr unsigned kDefaultNcrCycles = CardTiming{}.ncr_cycles;
constexpr std::uint8_t kStopTransmission = 12;       // CMD12
constexpr std::uint8_t kLongResponseTopByte = 0x3F;  // start, transmission and reserved bits of R2
constexpr std::uint8_t kShortResponseIndexMask = 0x3F;
constexpr unsigned kPayloadBytes = 4;
constexpr unsigned kRegisterImageBytes = 15;  // R2 bytes below the top byte
constexpr Time kNanosecondsPerSecond = 1'000'000'000;
constexpr std::uint32_t kDataWordBytes = 4;

inline std::uint32_t RoundUpToWord(std::uint32_t length) {
  return (length + kDataWordBytes - 1) / kDataWordBytes * kDataWordBytes;
}

inline std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

}  // namespace controller_detail

// The controller's files name these without their namespace.
using namespace controller_detail;

}  // namespace sim

#endif  // SIM_CONTROLLER_PARTS_H
