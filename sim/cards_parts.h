// What the card models' source files share: the state sets the command
// tables and handlers test against, and the fixed block sizes. Only the
// card models' own files include this.
#ifndef SIM_CARDS_PARTS_H
#define SIM_CARDS_PARTS_H

#include <cstdint>

#include "sim/cards.h"

namespace sim {
namespace card_detail {

constexpr std::uint16_t Bit(CardState state) {
  return static_cast<std::uint16_t>(1u << static_cast<unsigned>(state));
}

constexpr std::uint16_t kIdle = Bit(CardState::kIdle);
constexpr std::uint16_t kReady = Bit(CardState::kReady);
constexpr std::uint16_t kIdent = Bit(CardState::kIdent);
constexpr std::uint16_t kStby = Bit(CardState::kStby);
constexpr std::uint16_t kTran = Bit(CardState::kTran);
constexpr std::uint16_t kData = Bit(CardState::kData);
constexpr std::uint16_t kRcv = Bit(CardState::kRcv);
constexpr std::uint16_t kPrg = Bit(CardState::kPrg);
constexpr std::uint16_t kDis = Bit(CardState::kDis);
constexpr std::uint16_t kAnyState =
    kIdle | kReady | kIdent | kStby | kTran | kData | kRcv | kPrg | kDis;
// The states in which a card has an address and answers addressed commands.
constexpr std::uint16_t kAddressed = kStby | kTran | kData | kRcv | kPrg | kDis;

// Fixed block sizes of the commands whose data is not user data.
constexpr std::uint32_t kSdStatusBytes = 64;
constexpr std::uint32_t kSecureBlockBytes = 512;
constexpr std::uint32_t kShortBlockBytes = 8;
// Write blocks every card takes besides its WRITE_BL_LEN.
constexpr std::uint32_t kBaseWriteBlock = 512;
// Above this an SD card is of the 2 GB class.
constexpr std::uint64_t kLargeSdCapacity = 1ull << 30;

}  // namespace card_detail

// The card models' files name these without their namespace.
using namespace card_detail;

}  // namespace sim

#endif  // SIM_CARDS_PARTS_H
