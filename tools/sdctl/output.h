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
#include <vector>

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
    if (!json_) Text() << fmt::format(format, std::forward<Args>(args)...) << '\n';
  }

  // Text for a person as it stands (it carries its own line ends).
  void SayText(const std::string& text) {
    if (!json_) Text() << text;
  }

  // Text for a person goes to stderr while standard output carries data
  // (--out -).
  void SetTextToStderr(bool on) { text_to_err_ = on; }

  // A diagnostic line on stderr, in either mode.
  template <typename... Args>
  void Warn(fmt::format_string<Args...> format, Args&&... args) {
    err_ << "sdctl: " << fmt::format(format, std::forward<Args>(args)...) << '\n';
  }

  // The whole document written in --json mode.
  nlohmann::json& Document() { return document_; }

  // Writes the document (--json mode only), once, and flushes standard
  // output. False, with a message on stderr, when standard output could not
  // take what was written to it.
  bool Finish();

  // Whether a progress line may be shown: stderr is a terminal and --quiet
  // was not given.
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  bool ShowProgress() const;
  std::ostream& Err() { return err_; }
  std::ostream& Out() { return out_; }

 private:
  std::ostream& out_;
  std::ostream& err_;
  bool json_;
  bool finished_ = false;
  bool quiet_ = false;
  bool text_to_err_ = false;
  std::ostream& Text() { return text_to_err_ ? err_ : out_; }
  nlohmann::json document_ = nlohmann::json::object();
};

// A hex dump for a person: 16 bytes a line, each line led by the offset of
// its first byte (counted from `base`) and followed by the printable bytes.
std::string HexDump(std::span<const std::uint8_t> bytes, std::uint64_t base = 0);

// Bytes as one string of hex digits, for short fields of JSON documents.
std::string HexString(std::span<const std::uint8_t> bytes);

// Bytes as base64 (RFC 4648, padded), for data in JSON documents.
std::string Base64(std::span<const std::uint8_t> bytes);

// The most data bytes a JSON document carries; more go to a file (--out).
inline constexpr std::uint64_t kJsonDataLimit = 64 * 1024;

// Records data in a document: "data_base64" and "data_length".
void PutData(nlohmann::json& doc, std::span<const std::uint8_t> bytes);

// A hex dump written piece by piece, with the same lines HexDump makes of
// the whole.
class HexDumper {
 public:
  explicit HexDumper(std::uint64_t base) : base_(base) {}
  // The text for the next bytes.
  std::string Add(std::span<const std::uint8_t> bytes);
  // The text that ends the dump.
  std::string Finish();

 private:
  std::uint64_t base_;
  std::uint64_t offset_ = 0;
  std::vector<std::uint8_t> pending_;   // less than a line
  std::vector<std::uint8_t> previous_;  // the last full line
  bool skipping_ = false;
  std::string Line(std::span<const std::uint8_t> line);
};

// "0x1234" with the given number of digits.
std::string Hex(std::uint64_t value, int digits);

}  // namespace sdctl

#endif  // TOOLS_SDCTL_OUTPUT_H
