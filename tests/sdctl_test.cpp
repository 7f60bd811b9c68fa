// The companion program, run in-process through its entry point: exit
// statuses by sense key, usage errors, the one-document rule of --json with
// the fields scripts read, data that persists in a card image file across
// invocations, every vendor command on both paths, sessions and the faults
// scripted from the command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tools/sdctl/cli.h"
#include "tools/sdctl/exit_status.h"

namespace {

using nlohmann::json;
using sdctl::ExitStatus;

// ---------------------------------------------------------------------------
// Exit statuses.

// sg3_utils' categories of sense data (its library's sg_lib.h names them
// SG_LIB_CAT_*, SG_LIB_LBA_OUT_OF_RANGE): the exit statuses of its programs.
namespace sg3 {
// sg3_utils exit statuses, keyed by the sense category they stand for. Sense keys 3, 4 and 8 share
// kMediumHard. Keys 9, C, D and F fall through to the catch-all kSense.
constexpr int kNoSense = 20, kRecovered = 21, kNotReady = 2, kMediumHard = 3, kIllegalRequest = 5, kUnitAttention = 6,
              kDataProtect = 7, kInvalidOp = 9, kCopyAborted = 10, kAbortedCommand = 11, kMiscompare = 14,
              kLbaOutOfRange = 22, kProtection = 29, kSense = 98;
}  // namespace sg3

// One row of the sense table: the three sense bytes passed to ExitStatusForSense, the exit status
// expected back, and the name SenseKeyName must give for the key byte.
struct SenseCase {
  std::uint8_t key;
  std::uint8_t asc;
  std::uint8_t ascq;
  int status;
  const char* name;
};

// Each row goes through both ExitStatusForSense and SenseKeyName, so one table checks the status
// mapping and the key names together.
TEST(SdctlExitStatus, FollowsSg3UtilsSenseCategories) {
  const SenseCase cases[] = {
      {0x0, 0x00, 0x00, sg3::kNoSense, "No Sense"},
      {0x1, 0x00, 0x00, sg3::kRecovered, "Recovered Error"},
      {0x2, 0x3A, 0x00, sg3::kNotReady, "Not Ready"},
      {0x3, 0x11, 0x00, sg3::kMediumHard, "Medium Error"},
      {0x4, 0x44, 0x00, sg3::kMediumHard, "Hardware Error"},
      {0x8, 0x00, 0x00, sg3::kMediumHard, "Blank Check"},
      {0x5, 0x24, 0x00, sg3::kIllegalRequest, "Illegal Request"},
      {0x5, 0x20, 0x00, sg3::kInvalidOp, "Illegal Request"},
      {0x5, 0x21, 0x00, sg3::kLbaOutOfRange, "Illegal Request"},
      // Only the exact codes split off; a qualifier makes them plain.
      {0x5, 0x21, 0x01, sg3::kIllegalRequest, "Illegal Request"},
      {0x5, 0x20, 0x01, sg3::kIllegalRequest, "Illegal Request"},
      {0x6, 0x28, 0x00, sg3::kUnitAttention, "Unit Attention"},
      {0x7, 0x27, 0x00, sg3::kDataProtect, "Data Protect"},
      {0xA, 0x00, 0x00, sg3::kCopyAborted, "Copy Aborted"},
      {0xB, 0x00, 0x00, sg3::kAbortedCommand, "Aborted Command"},
      {0xB, 0x10, 0x01, sg3::kProtection, "Aborted Command"},
      {0xE, 0x1D, 0x00, sg3::kMiscompare, "Miscompare"},
      {0x9, 0x00, 0x00, sg3::kSense, "Vendor Specific"},
      {0xC, 0x00, 0x00, sg3::kSense, "Equal"},
      {0xD, 0x00, 0x00, sg3::kSense, "Volume Overflow"},
      {0xF, 0x00, 0x00, sg3::kSense, "Completed"},
      // The upper nibble of sense byte 2 holds flags, not the key.
      {0x25, 0x21, 0x00, sg3::kLbaOutOfRange, "Illegal Request"},
      {0xE2, 0x3A, 0x00, sg3::kNotReady, "Not Ready"},
  };
  // Rows whose key byte carries flags in its upper nibble must map and name exactly like the plain
  // key. For example, 0x25 and 0x05 both give Illegal Request, and 0x25 with asc 0x21 still
  // reaches the LBA-out-of-range status 22.
  for (const auto& c : cases) {
    // int{} widens the uint8_t fields so the trace prints them as hex numbers rather than as
    // characters.
    SCOPED_TRACE(testing::Message() << "sense key 0x" << std::hex << int{c.key} << " asc 0x" << int{c.asc} << " ascq 0x"
                                    << int{c.ascq});
    EXPECT_EQ(sdctl::ToInt(sdctl::ExitStatusForSense(c.key, c.asc, c.ascq)), c.status);
    EXPECT_EQ(sdctl::SenseKeyName(c.key), c.name);
  }
}

// These statuses come from the program itself rather than from sense data. Scripts test for them,
// so their numbers are pinned here.
TEST(SdctlExitStatus, NonSenseStatusesHaveTheirFixedValues) {
  EXPECT_EQ(sdctl::ToInt(ExitStatus::kSuccess), 0);
  EXPECT_EQ(sdctl::ToInt(ExitStatus::kUsage), 1);
  EXPECT_EQ(sdctl::ToInt(ExitStatus::kFileError), 15);
  EXPECT_EQ(sdctl::ToInt(ExitStatus::kTimeout), 33);
}

// ---------------------------------------------------------------------------
// Running the program.

struct Outcome {
  // The value sdctl::Main returned, used as the process exit status.
  int status;
  std::string out;
  std::string err;
};

// Runs the program in-process with argv[0] set to "sdctl". Its two streams are captured in strings
// instead of the real stdout and stderr. The pointers in argv point into the by-value args, which
// stays alive until Main returns.
Outcome RunSdctl(std::vector<std::string> args) {
  std::vector<const char*> argv{"sdctl"};
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int status = sdctl::Main(argv, out, err);
  return {status, out.str(), err.str()};
}

// Runs with --json first and parses the one document it must print.
json RunJson(std::vector<std::string> args, int expected_status) {
  // The flag goes first so it applies globally. Global options must come before `session`, so the
  // front is the one position that works for every command line.
  args.insert(args.begin(), "--json");
  // The exit status, the whole of stdout and the JSON field all have to agree. A mismatch on any
  // of them is recorded as a failure without stopping the test.
  const Outcome run = RunSdctl(args);
  EXPECT_EQ(run.status, expected_status) << run.out << run.err;
  json document;
  try {
    // json::parse rejects trailing content. Stdout holding two documents, or text next to a
    // document, therefore fails here.
    document = json::parse(run.out);
  } catch (const json::exception& e) {
    ADD_FAILURE() << "not one JSON document: " << e.what() << "\n" << run.out;
    // An empty object lets the calling test go on after the parse failure has been recorded.
    return json::object();
  }
  EXPECT_TRUE(document.is_object());
  // The document must repeat the process exit status. -1 as the default means a missing field can
  // never match.
  EXPECT_EQ(document.value("exit_status", -1), expected_status);
  // A "violations" field in a document fails every test that goes through RunJson.
  EXPECT_FALSE(document.contains("violations")) << document["violations"].dump(2);
  return document;
}

// The data a document carries, decoded from base64.
std::vector<std::uint8_t> Data(const json& doc) {
  // The standard base64 alphabet, in which a character's index is its 6-bit value.
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> bytes;
  if (!doc.contains("data_base64")) return bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : doc["data_base64"].get<std::string>()) {
    // Padding ends the data. Any bits still pending then are fewer than 8 and are dropped.
    if (c == '=') break;
    bits = (bits << 6) | static_cast<std::uint32_t>(digits.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      // The byte is the eight bits just above the `count` bits still pending. Higher, older bits
      // are cut off by the cast to uint8_t.
      bytes.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  // The declared length must match what was decoded. The default of 0 lets a document with neither
  // field decode to an empty vector without a failure.
  EXPECT_EQ(doc.value("data_length", 0u), bytes.size());
  return bytes;
}

// A directory of its own for each test's files.
class SdctlFiles : public ::testing::Test {
 protected:
  // Each test works in a directory under the system temp directory, named after the process ID and
  // the test name. This keeps concurrent runs and different tests apart.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() / ("sdctl_test_" + std::to_string(::getpid()) + "_" + info->name());
    // Clears leftovers from an earlier run that got the same process ID, so every test starts with
    // an empty directory.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // Removes the test's files, including any card image, whether the test passed or not.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Writes the bytes in binary mode and returns the full path, ready to pass as a command-line
  // argument.
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream f(Path(name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return Path(name);
  }

  // Reads the whole file as raw bytes. A file that cannot be opened yields an empty vector.
  std::vector<std::uint8_t> Read(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  // Fills a buffer with bytes that vary through the buffer, so a block landing at the wrong
  // address shows up. The i>>8 term keeps each 256-byte stretch from repeating the one before it:
  // without it, byte 256 would equal byte 0 because 256*7 is a multiple of 256. For example, with
  // seed 0x31, byte 0 is 0x31, byte 1 is 0x38 and byte 256 is 0x32.
  static std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
  }

 private:
  std::filesystem::path dir_;
};

// ---------------------------------------------------------------------------
// The command line.

TEST(SdctlCommandLine, UsageErrorsExitWithOneAndPrintNothingOnStdout) {
  // Each line is rejected while the command line is parsed. Nothing runs, so stdout must stay
  // empty and the reason must go to stderr.
  const std::vector<std::vector<std::string>> cases = {
      {},                   // no subcommand
      {"no-such-command"},  // unknown subcommand
      {"--no-such-option", "tur"},
      {"tur", "extra"},                   // stray argument
      {"--image"},                        // option without its value
      {"--path", "scsi", "lock"},         // no such path
      {"--card", "sdxc", "tur"},          // no such card
      {"--block-length", "4096", "tur"},  // no such block length
      {"read", "0"},                      // COUNT missing
      {"read", "0", "0"},                 // COUNT must be positive
      {"dump", "eeprom"},                 // no such dump
      {"--exclusive", "--shared", "card-info"},
  };
  // The test reports every failing case instead of stopping at the first one, and prints the
  // arguments of each failure.
  for (const auto& args : cases) {
    const Outcome run = RunSdctl(args);
    EXPECT_EQ(run.status, 1) << testing::PrintToString(args) << run.err;
    EXPECT_FALSE(run.err.empty());
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

TEST(SdctlCommandLine, ArgumentsJudgedAfterParsingAreUsageErrorsToo) {
  // These arguments parse but are rejected once their values are checked. Only the status and a
  // message on stderr are required here; stdout is not checked.
  const std::vector<std::vector<std::string>> cases = {
      {"--fault", "no-such-fault", "tur"},
      {"--fault", "no-response:CMD99", "tur"},
      {"--fault", "remove-at:5", "tur"},  // a duration needs its unit
      {"--fault", "error-at-block:0:sparkle", "tur"},
      {"--size", "12X", "tur"},
      {"--size", "1000", "tur"},  // not a capacity a CSD can express
      {"--card", "none", "--image", "x.img", "tur"},
      {"--card", "none", "--fault", "never-powers-up", "tur"},
      {"protected", "17"},                    // not a protected-area sub-operation
      {"protected", "108", "--in", "x.bin"},  // a read takes no data
      {"session"},                            // no steps
      {"session", "0", "512"},                // a step starts with a subcommand
      {"session", "lock", "--json"},          // global options go before `session`
      {"session", "tur", "read", "0"},        // a step's own usage error, before anything runs
  };
  for (const auto& args : cases) {
    const Outcome run = RunSdctl(args);
    EXPECT_EQ(run.status, 1) << testing::PrintToString(args) << run.out << run.err;
    EXPECT_FALSE(run.err.empty()) << testing::PrintToString(args);
  }
}

// Every subcommand, global option and fault form that scripts use must be mentioned somewhere in
// the help text.
TEST(SdctlCommandLine, HelpListsTheSubcommandsFaultsAndSessions) {
  const Outcome run = RunSdctl({"--help"});
  EXPECT_EQ(run.status, 0);
  for (const char* word : {"demo",
                           "info",
                           "inquiry",
                           "tur",
                           "capacity",
                           "read",
                           "write",
                           "sense",
                           "handshake",
                           "lock",
                           "unlock",
                           "card-info",
                           "sd-status",
                           "hold",
                           "pass-read",
                           "pass-write",
                           "protected",
                           "device-info",
                           "dump",
                           "session",
                           "--json",
                           "--image",
                           "--path",
                           "--fault",
                           "no-response:COMMAND",
                           "error-at-block:K:BITS",
                           "never-powers-up",
                           "remove-at:TIME"})
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
}

// The fault options' help, word for word: it is built from the same table
// the parser reads, and scripts and the manual page quote it.
TEST(SdctlCommandLine, HelpDescribesTheFaultOptionsWordForWord) {
  // The fault help is matched as one exact substring, so any change to its wording, spacing or
  // line breaks fails this test.
  constexpr const char* kFaultHelp = R"(Faults (--fault FAULT, repeatable). Counts and times start when the fault is
armed: right after the driver has loaded, or before it loads for
never-powers-up, never-ready and any FAULT ending in @load (@run arms a
bring-up fault after the load instead). Virtual time moves only while
requests run (and in a session's `wait` step). COMMAND is CMDn or ACMDn;
BITS is a number or names joined with '+'.
  no-response:COMMAND[:TIMES]    the card ignores that command (every time, or TIMES times)
  no-response-nth:N              the card ignores the N-th command it receives
  card-status:COMMAND:BITS[:TIMES]  R1 error bits in that command's response
      (out-of-range address-error block-len-error erase-seq-error erase-param
       wp-violation card-is-locked lock-unlock-failed com-crc-error
       illegal-command card-ecc-failed cc-error error)
  error-at-command:N:BITS        controller error bits at the end of the N-th command
  error-on:COMMAND:BITS          controller error bits at the end of every such command
  error-at-block:K:BITS[:every]  controller error bits at block K (from 0) of the next
      data phase, or of every one
      (cmd-index cmd-crc data-crc response-timeout data-timeout end-bit buffer)
  never-powers-up                the card never finishes powering up
  never-ready                    the card stays busy after it is selected
  remove-at:TIME                 the card leaves the slot at TIME (5ms, 250us, 1s)
  insert-at:TIME                 the card (back) into the slot at TIME
  swap-at:TIME                   another card of the same kind and size, with other data
  gone                           the controller vanishes: every register reads all ones)";
  const Outcome run = RunSdctl({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find(kFaultHelp), std::string::npos) << run.out;
}

// Every fault the help lists is accepted in the form it shows.
TEST(SdctlCommandLine, EveryFaultTheHelpListsIsAccepted) {
  // Links the help text to the parser: each listed form must appear as a help entry and must also
  // pass parsing.
  const Outcome help = RunSdctl({"--help"});
  const char* const faults[] = {
      "no-response:CMD17",
      "no-response:ACMD41:2",
      "no-response-nth:3",
      "card-status:CMD18:error",
      "card-status:CMD25:wp-violation+cc-error:2",
      "error-at-command:3:cmd-crc",
      "error-on:CMD18:data-crc",
      "error-at-block:0:data-crc:every",
      "never-powers-up",
      "never-ready",
      "remove-at:1ms",
      "insert-at:1ms",
      "swap-at:1ms",
      "gone",
  };
  for (const std::string fault : faults) {
    SCOPED_TRACE(fault);
    // The fault's kind is the text before its first colon. A fault without a colon, such as
    // "gone", is taken whole.
    const std::string kind = fault.substr(0, fault.find(':'));
    // Help entries start a line indented by two spaces. Searching with the newline in front keeps
    // a kind from matching text in the middle of a description.
    EXPECT_NE(help.out.find("\n  " + kind), std::string::npos) << "not in the help";
    const Outcome run = RunSdctl({"--fault", fault, "tur"});
    // The fault may make `tur` itself fail with a sense status. Only status 1 would mean the fault
    // was rejected as a usage error.
    EXPECT_NE(run.status, 1) << run.err;
  }
}

TEST(SdctlCommandLine, TextModePrintsNoJsonAndJsonModeOneDocumentWhereverTheFlagStands) {
  // With the default 64 MiB card, the last LBA is 131072 − 1 = 131071.
  const Outcome text = RunSdctl({"capacity"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Last LBA=131071"), std::string::npos) << text.out;
  // No '{' anywhere in the text output shows that text mode prints no JSON at all.
  EXPECT_EQ(text.out.find('{'), std::string::npos) << text.out;
  // --json is accepted both before and after the subcommand.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--json", "capacity"}, {"capacity", "--json"}}) {
    const Outcome run = RunSdctl(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json::parse(run.out)["command"], "capacity");
  }
}

// ---------------------------------------------------------------------------
// Disk commands.

TEST(SdctlDisk, CapacityReportsLastLbaBlocksAndSizeAsNumbers) {
  // Default card: 131072 blocks of 512 bytes, which is 67108864 bytes or 64.0 MiB. The last LBA is
  // blocks − 1.
  const json doc = RunJson({"capacity"}, 0);
  EXPECT_EQ(doc["last_lba"], 131071);
  EXPECT_EQ(doc["blocks"], 131072);
  EXPECT_EQ(doc["block_length"], 512);
  EXPECT_EQ(doc["bytes"], 64ull << 20);
  EXPECT_DOUBLE_EQ(doc["mib"].get<double>(), 64.0);
  // The SCSI request's SRB status is reported by name, next to the decoded capacity.
  EXPECT_EQ(doc["request"]["srb_status_name"], "SUCCESS");
}

// The disk counts 512-byte blocks whatever the card's own block length.
TEST(SdctlDisk, CapacityFollowsTheCardOptions) {
  // 32 MiB / 512 = 65536 disk blocks, even though the card itself is set to 1024-byte blocks.
  const json doc = RunJson({"--card", "mmc", "--size", "32M", "--block-length", "1024", "capacity"}, 0);
  EXPECT_EQ(doc["block_length"], 512);
  EXPECT_EQ(doc["blocks"], 65536);
  EXPECT_EQ(doc["last_lba"], 65535);
  EXPECT_EQ(doc["bytes"], 32u << 20);
}

TEST(SdctlDisk, InquiryNamesTheDisk) {
  // SCSI INQUIRY returns fixed-width fields padded with spaces: 8 bytes of vendor, 16 of product
  // and 4 of revision. The expected strings keep that padding.
  const json doc = RunJson({"inquiry"}, 0);
  EXPECT_EQ(doc["vendor"], "Kestrel ");
  EXPECT_EQ(doc["product"], "Wrenwood Disk   ");
  EXPECT_EQ(doc["revision"], "0000");
  EXPECT_EQ(doc["peripheral_device_type"], 0);
  EXPECT_EQ(doc["removable"], true);
}

// One case of the sense-to-status table run end to end. A sense_key of -1 means the request timed
// out instead of returning sense. An asc of -1 would skip the asc check.
struct StatusCase {
  const char* what;
  std::vector<std::string> args;
  int status;
  int sense_key;  // of the failed request; -1: none
  int asc;
};

TEST(SdctlDisk, ExitStatusFollowsTheSenseKeyOfTheFailedRequest) {
  // Each case goes through the whole program and reads the sense back from the JSON, not from a
  // table lookup. Illegal Request with asc 0x21 must come out as 22; kIllegalRequest (5) would be
  // wrong.
  const StatusCase cases[] = {
      {"unit attention after power-on", {"--cold", "tur"}, 6, 6, 0x00},
      {"ready once the attention is reported", {"--cold", "session", "tur", ",", "tur"}, 6, 6, 0x00},
      {"no card", {"--card", "none", "tur"}, 2, 2, 0x3A},
      {"write-protect tab", {"--write-protect", "session", "write", "0", "@DATA"}, 7, 7, 0x27},
      // Refused by the driver before the card is asked (sdctl's own read and
      // write refuse such ranges before sending anything, so these go raw).
      // (LBA out of range: 22, as sg3_utils' programs exit.)
      {"blocks past the card's end", {"raw", "28 00 ff ff ff ff 00 00 01 00", "--length", "512"}, 22, 5, 0x21},
      {"a block past the last", {"raw", "28 00 00 02 00 00 00 00 01 00", "--length", "512"}, 22, 5, 0x21},
      {"controller error in the data phase", {"--fault", "error-at-block:0:data-crc", "read", "0", "2"}, 3, 3, 0x00},
      // 128 blocks at 20 ms of programming each outlast a 1 s deadline.
      {"slow card, short deadline", {"--write-busy", "20ms", "--timeout", "1", "write", "0", "@BIG"}, 33, -1, 0},
  };
  // The temp files are named after the process ID. They hold one 512-byte block (@DATA) and 64
  // KiB, or 128 blocks (@BIG).
  const std::string data_file = std::filesystem::temp_directory_path() / ("sdctl_status_" + std::to_string(::getpid()));
  const std::string big_file = data_file + "_big";
  {
    std::ofstream f(data_file, std::ios::binary);
    f << std::string(512, 'x');
    std::ofstream g(big_file, std::ios::binary);
    g << std::string(64 * 1024, 'y');
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    // Replaces the placeholder arguments with the temp file paths. Every other argument passes
    // through unchanged.
    for (const auto& a : c.args) args.push_back(a == "@DATA" ? data_file : a == "@BIG" ? big_file : a);
    const json doc = RunJson(args, c.status);
    // Where the failed request sits: on its own, or in the last session step.
    const json& where = doc.contains("steps") ? doc["steps"].back() : doc;
    ASSERT_TRUE(where.contains("request")) << doc.dump(2);
    if (c.sense_key >= 0) {
      EXPECT_EQ(where["request"]["sense"]["sense_key"], c.sense_key);
      if (c.asc >= 0) {
        EXPECT_EQ(where["request"]["sense"]["asc"], c.asc);
      }
    } else {
      // No sense is expected on a timeout. The request must be flagged timed_out, and the status
      // is 33.
      EXPECT_EQ(where["request"]["timed_out"], true);
    }
  }
  // Removed by hand because this test does not use the SdctlFiles fixture.
  std::filesystem::remove(data_file);
  std::filesystem::remove(big_file);
}

TEST(SdctlDisk, TheSecondTestUnitReadyFindsTheUnitReady) {
  // With --keep-going the second step runs after the first fails. The session still exits with the
  // first failure's 6, even though its last step succeeded.
  const json doc = RunJson({"--cold", "session", "--keep-going", "tur", ",", "tur"}, 6);
  ASSERT_EQ(doc["steps"].size(), 2u);
  EXPECT_EQ(doc["steps"][0]["exit_status"], 6);
  EXPECT_EQ(doc["steps"][1]["exit_status"], 0);
  EXPECT_EQ(doc["steps"][1]["ready"], true);
}

TEST(SdctlDisk, SenseIsDecodedIntoWords) {
  // With no card the text output decodes the sense in words rather than only as numbers.
  const Outcome run = RunSdctl({"--card", "none", "tur"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.out.find("Fixed format, current; Sense key: Not Ready"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Additional sense: Medium not present"), std::string::npos) << run.out;

  // `sense` on a bench with nothing pending reports No Sense and exits 0.
  const json doc = RunJson({"sense"}, 0);
  EXPECT_EQ(doc["sense"]["sense_key"], 0);
  EXPECT_EQ(doc["sense"]["sense_key_name"], "No Sense");
}

TEST_F(SdctlFiles, WriteThenReadThroughAnImageFilePersistsAcrossInvocations) {
  const std::string image = Path("card.img");
  const std::vector<std::uint8_t> data = Pattern(3 * 512, 0x31);
  const std::string in = Write("in.bin", data);
  // --create with --size makes a 4 MiB image file. The three blocks written at LBA 5 must start at
  // byte 5*512 = 2560 of that file.
  RunJson({"--image", image, "--create", "--size", "4M", "write", "5", in}, 0);
  // The blocks are in the file itself, at their byte address.
  const std::vector<std::uint8_t> file = Read("card.img");
  ASSERT_EQ(file.size(), 4u << 20);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 5 * 512));

  // A second bench on the same image (its size taken from the file) reads them back.
  const json doc = RunJson({"--image", image, "read", "5", "3", "--out", Path("out.bin")}, 0);
  EXPECT_EQ(doc["bytes"], data.size());
  EXPECT_EQ(Read("out.bin"), data);
  // Without --out the data goes into the document as base64. LBA 6 is the second written block,
  // bytes 512 to 1023 of the pattern.
  const json dump = RunJson({"--image", image, "read", "6", "1"}, 0);
  EXPECT_EQ(Data(dump), std::vector<std::uint8_t>(data.begin() + 512, data.begin() + 1024));
}

TEST_F(SdctlFiles, AWriteLongerThanOneRequestIsSplitAndReadBackWhole) {
  // 200 KiB is 400 blocks, written starting at LBA 100. The write is split into 4 requests, and so
  // is the read of the same 400 blocks.
  const std::vector<std::uint8_t> data = Pattern(200 * 1024, 0x7C);
  const std::string in = Write("big.bin", data);
  const json doc = RunJson({"session", "write", "100", in, "read", "100", "400", "--out", Path("back.bin")}, 0);
  EXPECT_EQ(doc["steps"][0]["requests"], 4);
  EXPECT_EQ(doc["steps"][1]["requests"], 4);
  EXPECT_EQ(Read("back.bin"), data);
}

TEST_F(SdctlFiles, FilesThatCannotBeOpenedExitWithFifteen) {
  // An input file that is missing, an output or image in a directory that does not exist, and the
  // pass-through write's input all exit with kFileError (15).
  const std::vector<std::vector<std::string>> cases = {
      {"write", "0", Path("missing.bin")},
      {"read", "0", "1", "--out", Path("no/such/dir/out.bin")},
      {"--image", Path("no/such/dir/card.img"), "tur"},
      {"pass-write", "0", Path("missing.bin")},
  };
  for (const auto& args : cases) {
    const Outcome run = RunSdctl(args);
    EXPECT_EQ(run.status, 15) << testing::PrintToString(args) << run.err;
    EXPECT_FALSE(run.err.empty());
  }
}

TEST_F(SdctlFiles, AWriteOfPartBlocksAboveOneBlockIsRefusedBeforeAnythingMoves) {
  const std::string image = Path("card.img");
  // 700 bytes is one whole block plus 188 bytes. Anything over one block must be whole blocks, so
  // the write exits 1.
  const std::string in = Write("odd.bin", Pattern(700, 1));
  EXPECT_EQ(RunSdctl({"--image", image, "--create", "--size", "1M", "write", "0", in}).status, 1);
  const std::vector<std::uint8_t> file = Read("card.img");
  // Every byte of the image is still zero: nothing reached the card before the refusal.
  EXPECT_TRUE(std::all_of(file.begin(), file.end(), [](std::uint8_t b) { return b == 0; }));
  // Less than one block goes as one short block.
  const std::string small = Write("small.bin", Pattern(100, 9));
  // 100 bytes at LBA 2 become one short block. The bytes land at 2*512 = 1024 through 1123 of the
  // image.
  RunJson({"--image", image, "write", "2", small}, 0);
  const std::vector<std::uint8_t> after = Read("card.img");
  EXPECT_TRUE(std::equal(after.begin() + 1024, after.begin() + 1124, Pattern(100, 9).begin()));
}

// ---------------------------------------------------------------------------
// Vendor commands on both paths.

struct VendorCase {
  // The subcommand and its arguments, without --path, which the test adds.
  std::vector<std::string> args;
  int status;
  // Runs field checks for that command on the parsed document. Fields every case shares are
  // checked by the loop.
  std::function<void(const json&)> check;
};

// Gives each path its own run with its own directory for input files. The parameter is the --path
// value.
class SdctlVendor : public SdctlFiles, public ::testing::WithParamInterface<std::string> {};

TEST_P(SdctlVendor, EveryCommandOnThePath) {
  const std::string path = GetParam();
  // Input files for the data-carrying commands: 8 bytes for ACMD45 and one 512-byte pattern block
  // for the pass-through write.
  const std::string eight = Write("eight.bin", {1, 2, 3, 4, 5, 6, 7, 8});
  const std::string block = Write("block.bin", Pattern(512, 0x44));
  const VendorCase cases[] = {
      {{"handshake"}, 0, [](const json& d) { EXPECT_EQ(d["accepted"], true); }},
      {{"lock"},
       0,
       [](const json& d) {
         EXPECT_EQ(d["lock_held"], true);
         EXPECT_EQ(d["vendor"]["opcode"], 0xD0);
         // A request that succeeds also returns a status block, whose sense key of 0 means no
         // sense.
         EXPECT_EQ(d["vendor"]["status_block"]["sense_key"], 0);
       }},
      // Nothing to release on a fresh bench: DATA PROTECT, write protected.
      {{"unlock"},
       7,
       [](const json& d) {
         // The refusal travels in the vendor status block, not as a failed request: the request
         // itself completed with SUCCESS. Key 7 with asc 0x27 gives exit status 7.
         EXPECT_EQ(d["vendor"]["status_block"]["sense_key"], 7);
         EXPECT_EQ(d["vendor"]["status_block"]["additional_sense_code"], 0x27);
         EXPECT_EQ(d["vendor"]["request"]["srb_status_name"], "SUCCESS");
       }},
      {{"card-info"},
       0,
       [](const json& d) {
         EXPECT_EQ(d["vendor"]["opcode"], 0xD3);
         const json& i = d["card_information"];
         EXPECT_EQ(i["block_count"], 131072);
         EXPECT_EQ(i["block_length"], 512);
         EXPECT_EQ(i["capacity"], 64ull << 20);
         EXPECT_EQ(i["erase_sector_size"], 128);
         // Cylinders times heads times sectors per track must come to the card's 131072 blocks.
         // Only the product is checked, not the individual values.
         EXPECT_EQ(std::uint64_t{i["cylinders"]} * std::uint64_t{i["heads"]} * std::uint64_t{i["sectors_per_track"]},
                   131072u);
       }},
      {{"sd-status"},
       0,
       [](const json& d) {
         // One unit of protected area with C_SIZE_MULT 7: 512 bytes.
         EXPECT_EQ(d["protected_area_size"], 512);
         EXPECT_EQ(d["size_of_protected_area"], 1);
       }},
      {{"hold"}, 0, [](const json& d) { EXPECT_EQ(d["vendor"]["status_block"]["sense_key"], 0); }},
      {{"pass-read", "0", "512"}, 0, [](const json& d) { EXPECT_EQ(Data(d), std::vector<std::uint8_t>(512, 0)); }},
      // Three bytes is below the least a block command moves.
      {{"pass-read", "0", "3"},
       3,
       [](const json& d) {
         // Sense key 4 is a hardware error, which maps to status 3 like a medium error. No data
         // field is present when the transfer fails.
         EXPECT_EQ(d["vendor"]["status_block"]["sense_key"], 4);
         EXPECT_FALSE(d.contains("data_base64"));
       }},
      {{"pass-write", "7", block}, 0, [](const json& d) { EXPECT_EQ(d["length"], 512); }},
      {{"protected", "108", "--arg", "2"},
       0,
       [](const json& d) {
         // Sub-operation 108 is reported as ACMD44 and returns 8 bytes.
         EXPECT_EQ(d["card_command"], "acmd44");
         EXPECT_EQ(Data(d).size(), 8u);
       }},
      {{"protected", "acmd45", "--in", eight}, 0, [](const json& d) { EXPECT_EQ(d["sub_operation"], 109); }},
      {{"protected", "113"}, 0, [](const json& d) { EXPECT_EQ(d["length"], 0); }},
      {{"device-info"},
       0,
       [](const json& d) {
         EXPECT_EQ(d["device_information"]["flags"], 0x0A);
         EXPECT_EQ(d["device_information"]["card_type"], "SD memory card");
         EXPECT_EQ(d["device_information"]["capacity"], 64u << 20);
       }},
      {{"dump", "pci", "--length", "4"},
       0,
       [](const json& d) {
         // The first four bytes of the controller's PCI configuration space as the bench presents
         // it.
         EXPECT_EQ(Data(d), (std::vector<std::uint8_t>{0x44, 0x53, 0x01, 0x00}));
       }},
      {{"dump", "regs"},
       0,
       [](const json& d) {
         // The register dump is 0x140 bytes, and each register is listed with its name and value.
         EXPECT_EQ(d["length"], 0x140);
         bool named = false;
         for (const json& r : d["registers"])
           if (r["name"] == "REG_CARD_ENABLE") named = r["value"] == 0x0100;
         EXPECT_TRUE(named) << d["registers"].dump();
       }},
      {{"dump", "context"},
       0,
       [](const json& d) {
         // The driver's context must show the card as it stands after bring-up, in the transfer
         // state.
         EXPECT_EQ(d["context"]["card"]["card_type"], 1);
         EXPECT_EQ(d["context"]["card"]["card_state_name"], "transfer");
         EXPECT_EQ(d["context"]["card"]["relative_address"], 0x4567);
       }},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // --path goes first as a global option, so it applies to the single command.
    args.insert(args.begin(), {"--path", path});
    SCOPED_TRACE(testing::PrintToString(args));
    const json doc = RunJson(args, c.status);
    ASSERT_TRUE(doc.contains("vendor")) << doc.dump(2);
    EXPECT_EQ(doc["vendor"]["path"], path);
    // Only the IOCTL path carries a ReturnCode (and the CDB handshake its header's).
    EXPECT_EQ(doc["vendor"].contains("return_code"), path == "ioctl" || c.args[0] == "handshake");
    c.check(doc);
  }
}

// The generator gives names ending in the path, so a failure names the path it happened on.
INSTANTIATE_TEST_SUITE_P(BothPaths, SdctlVendor, ::testing::Values("ioctl", "cdb"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_F(SdctlFiles, PassThroughWritesReachTheImageAndReadBack) {
  const std::string image = Path("card.img");
  const std::vector<std::uint8_t> data = Pattern(1024, 0x5B);
  const std::string in = Write("in.bin", data);
  // A session on the CDB path: the pass-through write at LBA 9 and the read of the same 1024 bytes
  // share one bench and one image.
  RunJson({"--image", image, "--create", "--size", "2M", "--path", "cdb", "session", "pass-write", "9", in, "pass-read",
           "9", "1024", "--out", Path("back.bin")},
          0);
  EXPECT_EQ(Read("back.bin"), data);
  const std::vector<std::uint8_t> file = Read("card.img");
  // The write lands at byte 9*512 = 4608 of the image file.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 9 * 512));
}

TEST_F(SdctlFiles, ProtectedAreaCommandsCarryTheirDataBothWays) {
  // The card answers ACMD46 with the ACMD45 challenge XOR 0x5A.
  const std::string challenge = Write("challenge.bin", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
  // The ACMD45 step sends the challenge and the ACMD46 step reads the answer, both in the same
  // session.
  const json doc = RunJson({"session", "protected", "109", "--in", challenge, "protected", "110"}, 0);
  // The answer is the challenge with each byte XORed with 0x5A. For example, 0x00 gives 0x5A and
  // 0x11 gives 0x4B.
  EXPECT_EQ(Data(doc["steps"][1]), (std::vector<std::uint8_t>{0x5a, 0x4b, 0x78, 0x69, 0x1e, 0x0f, 0x3c, 0x2d}));
  // A multi-block write of whole 512-byte blocks and the read of the same area.
  const std::vector<std::uint8_t> area = Pattern(1024, 0x66);
  const std::string in = Write("area.bin", area);
  // Writes two whole blocks with sub-operation 89 and reads the same 1024 bytes back with 82, on
  // the CDB path.
  RunJson({"--path", "cdb", "session", "protected", "89", "--in", in, "protected", "82", "--length", "1024", "--out",
           Path("area_back.bin")},
          0);
  EXPECT_EQ(Read("area_back.bin"), area);
}

// ---------------------------------------------------------------------------
// Sessions and the lock.

TEST(SdctlSession, TheLockShutsTheDiskOutAndPassThroughGoesExclusiveWhileSdctlHoldsIt) {
  // Steps: lock, pass-read, read, unlock, read. The read counts as a single step even though it
  // also sends a READ CAPACITY, so there are five entries. The session exits 7 from the refused
  // read.
  const json doc = RunJson(
      {"session", "--keep-going", "lock", "pass-read", "0", "512", "read", "0", "1", "unlock", "read", "0", "1"}, 7);
  const json& steps = doc["steps"];
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0]["exit_status"], 0);
  // While the lock is held, pass-read goes out with opcode 0xD0, the same opcode the lock uses.
  EXPECT_EQ(steps[1]["vendor"]["opcode"], 0xD0);
  EXPECT_EQ(steps[1]["exit_status"], 0);
  // READ CAPACITY, which read needs first, is refused while the lock is held.
  EXPECT_EQ(steps[2]["exit_status"], 7);
  EXPECT_EQ(steps[2]["request"]["sense"]["asc"], 0x27);
  EXPECT_EQ(steps[3]["exit_status"], 0);
  // After the unlock the disk reads again, since the refusal came only from the lock.
  EXPECT_EQ(steps[4]["exit_status"], 0);
}

TEST(SdctlSession, ForcedOpcodesShowTheLockMatrix) {
  // Exclusive without the lock and shared with it are both refused.
  json doc = RunJson({"session", "card-info", "--exclusive"}, 7);
  EXPECT_EQ(doc["steps"][0]["vendor"]["opcode"], 0xD0);
  // With the lock held, --shared keeps card-info on 0xD3, and that is refused with DATA PROTECT,
  // asc 0x27.
  doc = RunJson({"session", "lock", "card-info", "--shared"}, 7);
  EXPECT_EQ(doc["steps"][1]["vendor"]["opcode"], 0xD3);
  EXPECT_EQ(doc["steps"][1]["vendor"]["status_block"]["additional_sense_code"], 0x27);
}

TEST(SdctlSession, StopsAtTheFirstFailureUnlessToldToKeepGoing) {
  // unlock fails on a fresh bench, so without --keep-going the inquiry never runs and only one
  // step is recorded.
  json doc = RunJson({"session", "unlock", "inquiry"}, 7);
  EXPECT_EQ(doc["steps"].size(), 1u);
  // With --keep-going the inquiry runs and succeeds, but the session's status stays that of the
  // failed unlock.
  doc = RunJson({"session", "--keep-going", "unlock", "inquiry"}, 7);
  ASSERT_EQ(doc["steps"].size(), 2u);
  EXPECT_EQ(doc["steps"][1]["exit_status"], 0);
}

TEST(SdctlSession, StepsMayChooseTheirPath) {
  // A step's own --path, given after its subcommand, applies to that step only. The first step
  // uses the default IOCTL path.
  const json doc = RunJson({"session", "device-info", "device-info", "--path", "cdb"}, 0);
  EXPECT_EQ(doc["steps"][0]["vendor"]["path"], "ioctl");
  EXPECT_EQ(doc["steps"][1]["vendor"]["path"], "cdb");
}

TEST(SdctlSession, HoldMakesTestUnitReadyReportAUnitAttentionAgain) {
  // capacity runs first so the tur that follows finds the unit ready. After hold, tur reports a
  // unit attention (6) again.
  const json doc = RunJson({"session", "--keep-going", "capacity", "tur", "hold", "tur"}, 6);
  EXPECT_EQ(doc["steps"][1]["exit_status"], 0);
  EXPECT_EQ(doc["steps"][3]["exit_status"], 6);
}

// ---------------------------------------------------------------------------
// Information, demo and faults.

TEST(SdctlInfo, ShowsTheCardAsTheDriverFoundIt) {
  // The default card as the driver identified it, with fields decoded from the CID and CSD
  // registers. read_bl_len is a power of two exponent: 2^9 = 512.
  json doc = RunJson({"info"}, 0);
  EXPECT_EQ(doc["card_type"], "SD memory card");
  EXPECT_EQ(doc["card_state"], "transfer");
  EXPECT_EQ(doc["relative_address"], 0x4567);
  EXPECT_EQ(doc["cid"]["psn"], 0x00C0FFEE);
  EXPECT_EQ(doc["cid"]["pnm"], "BNCSD");
  EXPECT_EQ(doc["csd"]["read_bl_len"], 9);
  EXPECT_EQ(doc["block_length"], 512);
  EXPECT_EQ(doc["block_count"], 131072);
  EXPECT_EQ(doc["capacity"], 64u << 20);
  EXPECT_TRUE(doc["geometry"].contains("cylinders"));

  // An MMC with 2048-byte blocks: 2^11 = 2048. Bring-up still ran with 512-byte blocks before the
  // card's own length was set.
  doc = RunJson({"--card", "mmc", "--block-length", "2048", "--size", "256M", "info"}, 0);
  EXPECT_EQ(doc["card_type"], "MultiMediaCard");
  EXPECT_EQ(doc["relative_address"], 1);
  EXPECT_EQ(doc["csd"]["read_bl_len"], 11);
  EXPECT_EQ(doc["block_length"], 2048);
  EXPECT_EQ(doc["block_length_at_bring_up"], 512);
  EXPECT_EQ(doc["capacity"], 256u << 20);
}

// Slower than the others (about 3 s of virtual time, a second or more of
// real time): the driver waits out the bounded power-up on the SD path and
// again on the MMC path before it gives the card up.
TEST(SdctlInfo, ACardThatNeverPowersUpIsNotIdentified) {
  // The card is in the slot but never identified, so info exits 2 with card_type "none".
  const json doc = RunJson({"--fault", "never-powers-up", "info"}, 2);
  EXPECT_EQ(doc["card_type"], "none");
  EXPECT_EQ(doc["present"], true);
}

TEST(SdctlDemo, ShowsBringUpIdentificationAndAVerifiedTransfer) {
  // demo writes 64 KiB at LBA 8, reads it back and compares, then restores what was there. It also
  // reports the bring-up and the virtual transfer rates.
  const json doc = RunJson({"demo", "--bytes", "64K", "--lba", "8"}, 0);
  const json& up = doc["bring_up"];
  EXPECT_EQ(up["card_type"], "SD memory card");
  EXPECT_EQ(up["card_state"], "transfer");
  EXPECT_EQ(up["relative_address"], 0x4567);
  EXPECT_EQ(up["capacity"], 64u << 20);
  const json& commands = up["card_commands"];
  // The bring-up's card command log starts with CMD0 and includes ACMD41 somewhere.
  EXPECT_EQ(commands.front(), "CMD0");
  EXPECT_NE(std::find(commands.begin(), commands.end(), "ACMD41"), commands.end());
  EXPECT_EQ(doc["inquiry"]["vendor"], "Kestrel ");
  EXPECT_EQ(doc["capacity"]["blocks"], 131072);
  const json& t = doc["transfer"];
  EXPECT_EQ(t["bytes"], 65536);
  EXPECT_EQ(t["verified"], true);
  EXPECT_EQ(t["restored"], true);
  EXPECT_GT(t["write"]["virtual_seconds"].get<double>(), 0.0);
  EXPECT_GT(t["read"]["virtual_mib_per_second"].get<double>(), 0.0);
}

TEST_F(SdctlFiles, DemoLeavesTheImageAsItFoundIt) {
  const std::string image = Path("card.img");
  const std::vector<std::uint8_t> data = Pattern(4096, 0x21);
  // Four blocks of pattern are written at LBA 0 of a fresh 1 MiB image, then demo runs on the same
  // image.
  RunJson({"--image", image, "--create", "--size", "1M", "write", "0", Write("in.bin", data)}, 0);
  RunJson({"--image", image, "demo", "--bytes", "8K"}, 0);
  const std::vector<std::uint8_t> file = Read("card.img");
  // The first 4096 bytes must still hold the pattern, because demo restores whatever its transfer
  // overwrote.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin()));
}

TEST(SdctlFaults, CardRemovedWhileTimePassesIsNotReady) {
  // Virtual time moves only while requests run or in a wait step. Waiting 2 ms passes the 1 ms
  // removal, so the tur reports Not Ready with asc 0x3A (medium not present).
  const json doc = RunJson({"--fault", "remove-at:1ms", "session", "wait", "2ms", "tur"}, 2);
  EXPECT_EQ(doc["steps"][1]["request"]["sense"]["asc"], 0x3A);
}

TEST(SdctlFaults, ABringUpFaultArmedAfterTheLoadLeavesTheBringUpAlone) {
  // @run arms the ACMD41 fault only after the driver has loaded, so bring-up completes and
  // capacity exits 0.
  RunJson({"--fault", "no-response:ACMD41@run", "capacity"}, 0);
  // Armed before the load, the SD path fails and the card is taken for no card
  // an SD host can use.
  const json doc = RunJson({"--fault", "no-response:ACMD41@load", "info"}, 2);
  // Armed with @load, the fault breaks SD identification; info exits 2 with some card type other
  // than an SD card.
  EXPECT_NE(doc["card_type"], "SD memory card");
}

TEST(SdctlFaults, CardStatusErrorsReachTheCaller) {
  const json doc = RunJson({"--fault", "card-status:CMD18:out-of-range", "read", "0", "1"}, 3);
  // Either key is accepted. Both map to exit status 3, which is what RunJson checks.
  const int key = doc["request"]["sense"]["sense_key"];
  EXPECT_TRUE(key == 3 || key == 4) << "a medium or hardware error, not sense key " << key;
}

// Sessions across a standby: the first read after resume answers at once
// with the card left in, reports the change with another card and no medium
// with the slot emptied; the lock goes with the stop; resume needs a suspend
// before it, and requests wait for the resume.
struct SuspendCase {
  // Used as the test name suffix.
  const char* name;
  // Session steps, placed after `session`.
  std::vector<std::string> steps;
  int status;
  int last_asc;  // of the last step's sense; -1: none looked at
};

// Each instance is one session of suspend and resume steps, run as a single invocation.
class SdctlSuspend : public ::testing::TestWithParam<SuspendCase> {};

TEST_P(SdctlSuspend, StepsAnswerAsTheDriverDoes) {
  // The session is built from the case's steps and must exit with the case's status.
  const SuspendCase& c = GetParam();
  std::vector<std::string> args{"session"};
  args.insert(args.end(), c.steps.begin(), c.steps.end());
  const json doc = RunJson(args, c.status);
  // Only cases that reach a read after the resume check its sense.
  if (c.last_asc >= 0) {
    ASSERT_TRUE(doc.contains("steps"));
    EXPECT_EQ(doc["steps"].back()["request"]["sense"]["asc"], c.last_asc) << doc.dump(2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SdctlSuspend,
    ::testing::Values(SuspendCase{"SameCard", {"read", "0", "1", "suspend", "resume", "read", "0", "1"}, 0, -1},
                      SuspendCase{
                          "Swapped", {"read", "0", "1", "suspend", "resume", "--swap", "read", "0", "1"}, 6, 0x28},
                      SuspendCase{"Removed", {"suspend", "resume", "--remove", "read", "0", "1"}, 2, 0x3A},
                      SuspendCase{"SwapAndRemove", {"suspend", "resume", "--swap", "--remove"}, 1, -1},
                      SuspendCase{"ResumeWithoutSuspend", {"resume"}, 1, -1},
                      SuspendCase{"SuspendTwice", {"suspend", "suspend"}, 1, -1},
                      SuspendCase{"RequestWhileSuspended", {"suspend", "read", "0", "1"}, 1, -1},
                      SuspendCase{"LockGoesWithTheStop", {"lock", "suspend", "resume", "read", "0", "1"}, 0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
