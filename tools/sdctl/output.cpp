#include "tools/sdctl/output.h"

#include <algorithm>

namespace sdctl {

void Output::Finish() {
  if (finished_) return;
  finished_ = true;
  if (json_) out_ << document_.dump(2) << '\n';
}

std::string HexDump(std::span<const std::uint8_t> bytes, std::uint64_t base) {
  constexpr std::size_t kPerLine = 16;
  std::string text;
  bool skipping = false;
  for (std::size_t line = 0; line < bytes.size(); line += kPerLine) {
    // A line equal to the one before it shows as one "*", as hexdump does.
    const std::size_t length = std::min(kPerLine, bytes.size() - line);
    if (line >= kPerLine && length == kPerLine &&
        std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(line),
                   bytes.begin() + static_cast<std::ptrdiff_t>(line + kPerLine),
                   bytes.begin() + static_cast<std::ptrdiff_t>(line - kPerLine))) {
      if (!skipping) text += "*\n";
      skipping = true;
      continue;
    }
    skipping = false;
    text += fmt::format("{:08x}  ", base + line);
    std::string printable;
    for (std::size_t i = 0; i < kPerLine; ++i) {
      if (i == kPerLine / 2) text += ' ';
      if (line + i < bytes.size()) {
        const std::uint8_t byte = bytes[line + i];
        text += fmt::format("{:02x} ", byte);
        printable += (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : '.';
      } else {
        text += "   ";
      }
    }
    text += fmt::format(" |{}|\n", printable);
  }
  if (skipping) text += fmt::format("{:08x}\n", base + bytes.size());
  return text;
}

std::string HexString(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

std::string Hex(std::uint64_t value, int digits) { return fmt::format("0x{:0{}X}", value, digits); }

}  // namespace sdctl
