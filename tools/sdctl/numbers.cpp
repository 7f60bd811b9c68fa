/*
 * Parses command-line numbers in two steps: Digits splits the text into a value and an upper-cased
 * suffix, and the caller then matches the suffix against a unit table and multiplies with overflow
 * checks. ParseNumber and ParseSize use the size units and ParseDuration uses the time units.
 * ParseLba reuses ParseNumber with a limit chosen by whether a unit was given. Bad input throws
 * Failure with kUsage.
 */
#include "tools/sdctl/numbers.h"

#include <fmt/format.h>

#include <cctype>

#include "tools/sdctl/exit_status.h"

namespace sdctl {
namespace {

struct Unit {
  const char* suffix;
  std::uint64_t scale;
};
// No "B": it is a hex digit.
constexpr Unit kSizeUnits[] = {
    {"", 1},           {"K", 1ull << 10},  {"KIB", 1ull << 10}, {"M", 1ull << 20}, {"MIB", 1ull << 20},
    {"G", 1ull << 30}, {"GIB", 1ull << 30}};
constexpr Unit kTimeUnits[] = {
    {"NS", sim::kNanosecond}, {"US", sim::kMicrosecond}, {"MS", sim::kMillisecond}, {"S", sim::kSecond}};

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// The digits of `text` (decimal, or hex after 0x) and what follows them.
struct Split {
  bool ok = false;
  bool overflow = false;
  std::uint64_t value = 0;
  std::string rest;
};

// The "0x" prefix counts only when more text follows, so "0x" alone reads as decimal 0 with the
// rest "X". Overflow is recorded rather than stopping the scan, so the suffix is still found. For
// example, "0x1fM" gives the value 31 and the rest "M".
Split Digits(std::string_view text) {
  Split split;
  std::size_t at = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    at = 2;
  }
  const std::size_t first = at;
  for (; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    unsigned digit = 0;
    if (std::isdigit(c))
      digit = c - '0';
    else if (base == 16 && std::isxdigit(c))
      digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
    else
      break;
    if (__builtin_mul_overflow(split.value, base, &split.value) ||
        __builtin_add_overflow(split.value, digit, &split.value))
      split.overflow = true;
  }
  // At least one digit is needed after any prefix.
  split.ok = at > first;
  split.rest = Upper(text.substr(at));
  return split;
}

[[noreturn]] void NotANumber(std::string_view text, std::string_view what, bool units) {
  throw Failure(ExitStatus::kUsage, fmt::format("{} '{}' is not a number: write decimal digits, or 0x and hex digits{}",
                                                what, text, units ? ", optionally followed by K, M or G" : ""));
}

[[noreturn]] void TooLarge(std::string_view text, std::string_view what, std::uint64_t max) {
  throw Failure(ExitStatus::kUsage, fmt::format("{} {} is too large: at most {}", what, text, max));
}

}  // namespace

std::uint64_t ParseNumber(std::string_view text, std::string_view what, std::uint64_t max, bool units) {
  const Split split = Digits(text);
  if (!split.ok) NotANumber(text, what, units);
  std::uint64_t scale = 0;
  // The suffix must match a table entry exactly; Upper makes the match case-insensitive. Without
  // `units` only the empty suffix counts, and no match leaves scale at 0, which is reported as not
  // a number.
  for (const Unit& unit : kSizeUnits)
    if (split.rest == unit.suffix && (units || unit.scale == 1)) scale = unit.scale;
  if (scale == 0) NotANumber(text, what, units);
  std::uint64_t value = 0;
  // With max 2^31, "2G" gives 2 x 2^30 = 2147483648 and passes, while "3G" is too large.
  if (split.overflow || __builtin_mul_overflow(split.value, scale, &value) || value > max) TooLarge(text, what, max);
  return value;
}

LbaArgument ParseLba(std::string_view text, std::string_view what) {
  LbaArgument lba;
  lba.text = std::string(text);
  const Split split = Digits(text);
  // A suffix marks a byte offset, allowed up to UINT64_MAX, while a bare number is a block number
  // limited to 32 bits.
  lba.bytes = split.ok && !split.rest.empty();
  lba.value = ParseNumber(text, what, lba.bytes ? UINT64_MAX : UINT32_MAX);
  return lba;
}

std::uint32_t LbaArgument::Block(std::uint32_t block_length) const {
  if (!bytes) return static_cast<std::uint32_t>(value);
  // With 512-byte blocks, "1M" gives block 2048; with 2048-byte blocks, "1K" is refused because
  // 1024 is not a multiple of 2048.
  if (value % block_length != 0)
    throw Failure(ExitStatus::kUsage, fmt::format("byte offset {} ({} bytes) is not on a {}-byte block boundary", text,
                                                  value, block_length));
  if (value / block_length > UINT32_MAX)
    throw Failure(ExitStatus::kUsage,
                  fmt::format("byte offset {} lies past block 4294967295, the last a CDB can address", text));
  return static_cast<std::uint32_t>(value / block_length);
}

// Needs a digit run followed exactly by ns, us, ms or s in any case, so "5MS" works and a bare
// number is refused. The scaled value must not exceed INT64_MAX.
sim::Time ParseDuration(std::string_view text, std::string_view what) {
  const Split split = Digits(text);
  for (const Unit& unit : kTimeUnits) {
    if (!split.ok || split.rest != unit.suffix) continue;
    sim::Time t = 0;
    if (split.overflow || __builtin_mul_overflow(split.value, unit.scale, &t) || t > INT64_MAX)
      throw Failure(ExitStatus::kUsage, fmt::format("{} {} is too long for the virtual clock", what, text));
    return t;
  }
  throw Failure(
      ExitStatus::kUsage,
      fmt::format("{} '{}' is not a duration: a whole number followed by ns, us, ms or s (5ms, 250us)", what, text));
}

// The same as ParseNumber with units always allowed.
std::uint64_t ParseSize(std::string_view text, std::string_view what, std::uint64_t max) {
  return ParseNumber(text, what, max, true);
}

}  // namespace sdctl
