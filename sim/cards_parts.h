// What the card models' source files share: the state sets the command
// tables and handlers test against, and the fixed block sizes. Only the
// card models' own files include this.
#ifndef SIM_CARDS_PARTS_H
#define SIM_CARDS_PARTS_H

#include <cstdint>

#include "sim/cards.h"

namespace sim {
namespace card_detail {

inline constexpr std::uint16_t Bit(CardState state) {
  return static_cast<std::uint16_t>(1u << static_cast<unsigned>(state));
}

inline constexpr std::uint16_t kIdle = Bit(CardState::kIdle);
inline constexpr std::uint16_t kReady = Bit(CardState::kReady);
inline constexpr std::uint16_t kIdent = Bit(CardState::kIdent);
inline constexpr std::uint16_t kStby = Bit(CardState::kStby);
inline constexpr std::uint16_t kTran = Bit(CardState::kTran);
inline constexpr std::uint16_t kData = Bit(CardState::kData);
inline constexpr std::uint16_t kRcv = Bit(CardState::kRcv);
inline constexpr std::uint16_t kPrg = Bit(CardState::kPrg);
inline constexpr std::uint16_t kDis = Bit(CardState::kDis);
inline constexpr std::uint16_t kAnyState = kIdle | kReady | kIdent | kStby | kTran | kData | kRcv | kPrg | kDis;
// The states in which a card has an address and answers addressed commands.
inline constexpr std::uint16_t kAddressed = kStby | kTran | kData | kRcv | kPrg | kDis;

// Fixed block sizes of the commands whose data is not user data.
inline constexpr std::uint32_t kSdStatusBytes = 64;
inline constexpr std::uint32_t kSecureBlockBytes = 512;
inline constexpr std::uint32_t kShortBlockBytes = 8;
// Write blocks every card takes besides its WRITE_BL_LEN.
inline constexpr std::uint32_t kBaseWriteBlock = 512;
// Above this an SD card is of the 2 GB class.
inline constexpr std::uint64_t kLargeSdCapacity = 1ull << 30;

}  // namespace card_detail

// The card models' files name these without their namespace.
using namespace card_detail;

}  // namespace sim

#endif  // SIM_CARDS_PARTS_H
