// Where sdctl's output goes. For a person, lines of text on stdout; with
// --json, one JSON document on stdout written when the program ends (field
// names in snake_case, numbers as numbers). Diagnostics always go to stderr,
// so they never mix into the document.
#ifndef TOOLS_SDCTL_OUTPUT_H
#define TOOLS_SDCTL_OUTPUT_H

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>
#include <string>
#include <utility>

namespace sdctl {

class Output {
 public:
  Output(std::ostream& out, std::ostream& err, bool json) : out_(out), err_(err), json_(json) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool Json() const { return json_; }

  // A line for a person; nothing in --json mode.
  template <typename... Args>
  void Say(fmt::format_string<Args...> format, Args&&... args) {
    if (!json_) out_ << fmt::format(format, std::forward<Args>(args)...) << '\n';
  }

  // Text for a person as it stands (it carries its own line ends).
  void SayText(const std::string& text) {
    if (!json_) out_ << text;
  }

  // A diagnostic line on stderr, in either mode.
  template <typename... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) {
    err_ << "sdctl: " << fmt::format(format, std::forward<Args>(args)...) << '\n';
  }

  // The whole document written in --json mode.
  nlohmann::json& Document() { return document_; }

  // Writes the document (--json mode only), once.
  void Finish();

 private:
  std::ostream& out_;
  std::ostream& err_;
  bool json_;
  bool finished_ = false;
  nlohmann::json document_ = nlohmann::json::object();
};

// A hex dump for a person: 16 bytes a line, each line led by the offset of
// its first byte (counted from `base`) and followed by the printable bytes.
std::string HexDump(std::span<const std::uint8_t> bytes, std::uint64_t base = 0);

// Bytes as one string of hex digits, for JSON documents.
std::string HexString(std::span<const std::uint8_t> bytes);

// "0x1234" with the given number of digits.
std::string Hex(std::uint64_t value, int digits);

}  // namespace sdctl

#endif  // TOOLS_SDCTL_OUTPUT_H
