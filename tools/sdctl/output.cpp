/*
 * Formats and routes what sdctl prints. Output holds the two streams and, in --json mode, one
 * document that callers fill through Document() and that Finish writes once at the end; in that
 * mode text for a person is dropped. HexDumper turns bytes handed over in pieces of any size into
 * hexdump-style lines: Add keeps a partial line in pending_ until 16 bytes gather, Line formats
 * each full line and folds repeats, and Finish flushes what is left, so Finish must follow the
 * last Add. HexDump, Base64, HexString and Hex are standalone conversions for text and JSON
 * fields.
 */
#include "tools/sdctl/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace sdctl {

// Later calls return true without writing, so the document goes out at most once even when several
// exit paths call Finish. The !out_ check after the flush also catches a failure on any earlier
// write, because a stream's failure state stays set; errno can be 0 then, so EIO's text is used
// for the message.
bool Output::Finish() {
  if (finished_) return true;
  finished_ = true;
  if (json_) out_ << document_.dump(2) << '\n';
  out_.flush();
  if (!out_) {
    err_ << "sdctl: cannot write standard output: " << std::strerror(errno == 0 ? EIO : errno) << '\n';
    return false;
  }
  return true;
}

// Because the check compares addresses, an Output built on any other stream, such as a string
// stream, never shows progress.
bool Output::ShowProgress() const {
  // Only the process's own stderr can be a terminal.
  return !quiet_ && &err_ == &std::cerr && ::isatty(STDERR_FILENO) == 1;
}

// Formats one line of at most 16 bytes at base_ + offset_. With base_ 0x1000 and offset_ 0x20, the
// line starts "00001020  ".
std::string HexDumper::Line(std::span<const std::uint8_t> line) {
  constexpr std::size_t kPerLine = 16;
  // A line equal to the one before it shows as one "*", as hexdump does.
  if (line.size() == kPerLine && previous_.size() == kPerLine &&
      std::equal(line.begin(), line.end(), previous_.begin())) {
    // Three identical full lines in a row give the first line, then "*", then nothing for the
    // third. offset_ still advances for every folded line, so the next printed offset is right.
    std::string text = skipping_ ? "" : "*\n";
    skipping_ = true;
    offset_ += line.size();
    return text;
  }
  skipping_ = false;
  std::string text = fmt::format("{:08x}  ", base_ + offset_);
  std::string printable;
  for (std::size_t i = 0; i < kPerLine; ++i) {
    // An extra space before the ninth byte splits the hex column into two halves of eight.
    if (i == kPerLine / 2) text += ' ';
    if (i < line.size()) {
      const std::uint8_t byte = line[i];
      text += fmt::format("{:02x} ", byte);
      // Bytes outside 0x20..0x7E show as '.'.
      printable += (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : '.';
    } else {
      // A short final line pads each missing byte with three spaces, so its printable column lines
      // up with those of full lines.
      text += "   ";
    }
  }
  // A short line stored here never matches later, because the fold needs both lines to hold 16
  // bytes.
  previous_.assign(line.begin(), line.end());
  offset_ += line.size();
  return text + fmt::format(" |{}|\n", printable);
}

// Example: with 10 bytes pending, Add of 20 bytes takes 6 to complete a line, finds no further
// full line in the remaining 14, and keeps those 14 pending.
std::string HexDumper::Add(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kPerLine = 16;
  std::string text;
  std::size_t at = 0;
  if (!pending_.empty()) {
    const std::size_t take = std::min(kPerLine - pending_.size(), bytes.size());
    pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    at = take;
    // When pending_ is still short, take equalled bytes.size(), so every byte is already kept and
    // returning early loses none.
    if (pending_.size() < kPerLine) return text;
    text += Line(pending_);
    pending_.clear();
  }
  for (; at + kPerLine <= bytes.size(); at += kPerLine) text += Line(bytes.subspan(at, kPerLine));
  // The remainder is under 16 bytes and may be empty.
  pending_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  return text;
}

// After a run of folded lines, the dump ends with the offset just past the last byte. For example,
// 32 zero bytes from base 0 give the line at 00000000, then "*", then "00000020". When a short
// line is left over, no closing offset is added, because that line already shows its own offset.
std::string HexDumper::Finish() {
  std::string text;
  const bool ended_skipping = skipping_ && pending_.empty();
  if (!pending_.empty()) text += Line(pending_);
  pending_.clear();
  if (ended_skipping) text += fmt::format("{:08x}\n", base_ + offset_);
  return text;
}

std::string HexDump(std::span<const std::uint8_t> bytes, std::uint64_t base) {
  HexDumper dumper(base);
  std::string text = dumper.Add(bytes);
  return text + dumper.Finish();
}

std::string Base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Every 3 input bytes, or part of 3, become 4 characters, so 2 bytes reserve 4.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Bytes past the end count as zero. For example, 0x01 0x02 give the group 0x010200, whose
    // 6-bit indices 0, 16 and 8 produce "AQI", and the missing third byte adds '=' to make "AQI=".
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (i + 2 < bytes.size() ? std::uint32_t{bytes[i + 2]} : 0);
    text += kDigits[(group >> 18) & 0x3F];
    text += kDigits[(group >> 12) & 0x3F];
    text += i + 1 < bytes.size() ? kDigits[(group >> 6) & 0x3F] : '=';
    text += i + 2 < bytes.size() ? kDigits[group & 0x3F] : '=';
  }
  return text;
}

// data_length is the count of raw bytes, not of base64 characters: 2 bytes give "AQI=" with
// data_length 2.
void PutData(nlohmann::json& doc, std::span<const std::uint8_t> bytes) {
  doc["data_base64"] = Base64(bytes);
  doc["data_length"] = bytes.size();
}

// Two lowercase digits per byte, with no separators: {0x0A, 0xFF} gives "0aff".
std::string HexString(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) text += fmt::format("{:02x}", byte);
  return text;
}

// Uppercase digits, zero-padded to at least `digits`; wider values are not cut. Hex(0xAB, 4) gives
// "0x00AB", and Hex(0x12345, 4) gives "0x12345".
std::string Hex(std::uint64_t value, int digits) { return fmt::format("0x{:0{}X}", value, digits); }

}  // namespace sdctl
