// Numbers as a person types them on the command line: decimal, or hex after
// 0x (a leading zero is not octal), sizes and counts with K, M or G
// (powers of 1024), durations with ns, us, ms or s. Every parser refuses
// what overflows its limit, in words that say what is allowed.
#ifndef TOOLS_SDCTL_NUMBERS_H
#define TOOLS_SDCTL_NUMBERS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "sim/clock.h"

namespace sdctl {

// A whole number up to `max`; with `units`, K, M or G (also KiB, MiB, GiB)
// multiply it. `what` names the argument in the message. Throws
// Failure(kUsage).
std::uint64_t ParseNumber(std::string_view text, std::string_view what, std::uint64_t max, bool units = true);

// A logical block address: a block number, or with a unit a byte offset
// ("1M" is the block at byte 1 MiB).
struct LbaArgument {
  std::string text;
  std::uint64_t value = 0;
  bool bytes = false;  // value is a byte offset
  // The block number for this block length. Throws Failure(kUsage) when a
  // byte offset is not on a block boundary or the block number does not fit
  // a 32-bit LBA.
  std::uint32_t Block(std::uint32_t block_length) const;
};
LbaArgument ParseLba(std::string_view text, std::string_view what = "LBA");

// "5ms", "250us", "2s", "100ns" in virtual time. Throws Failure(kUsage).
sim::Time ParseDuration(std::string_view text, std::string_view what = "duration");

// "64M", "2G", "512K", "1048576" in bytes, at most `max`. Throws Failure(kUsage).
std::uint64_t ParseSize(std::string_view text, std::string_view what = "size", std::uint64_t max = UINT64_MAX);

}  // namespace sdctl

#endif  // TOOLS_SDCTL_NUMBERS_H
