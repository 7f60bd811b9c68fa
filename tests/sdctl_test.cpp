// The companion program's command line: exit statuses by sense key, usage
// errors, and the one-document rule of --json.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tools/sdctl/cli.h"
#include "tools/sdctl/exit_status.h"

namespace {

using sdctl::ExitStatus;

struct SenseKeyCase {
  std::uint8_t key;
  int status;
  const char* name;
};

TEST(SdctlExitStatus, FollowsTheSenseKey) {
  const SenseKeyCase cases[] = {
      {0x0, 20, "NO SENSE"},        {0x1, 21, "RECOVERED ERROR"},
      {0x2, 2, "NOT READY"},        {0x3, 3, "MEDIUM ERROR"},
      {0x4, 3, "HARDWARE ERROR"},   {0x5, 5, "ILLEGAL REQUEST"},
      {0x6, 6, "UNIT ATTENTION"},   {0x7, 7, "DATA PROTECT"},
      {0x8, 97, "BLANK CHECK"},     {0xB, 10, "ABORTED COMMAND"},
      {0xE, 14, "MISCOMPARE"},      {0xC, 97, "RESERVED"},
      {0xF, 97, "RESERVED"},
      // The upper nibble of sense byte 2 holds flags, not the key.
      {0x25, 5, "ILLEGAL REQUEST"}, {0xE2, 2, "NOT READY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "sense key 0x" << std::hex << int{c.key});
    EXPECT_EQ(sdctl::ToInt(sdctl::ExitStatusForSenseKey(c.key)), c.status);
    EXPECT_EQ(sdctl::SenseKeyName(c.key), c.name);
  }
}

TEST(SdctlExitStatus, NonSenseStatusesHaveTheirFixedValues) {
  EXPECT_EQ(sdctl::ToInt(ExitStatus::kSuccess), 0);
  EXPECT_EQ(sdctl::ToInt(ExitStatus::kUsage), 1);
  EXPECT_EQ(sdctl::ToInt(ExitStatus::kFileError), 15);
  EXPECT_EQ(sdctl::ToInt(ExitStatus::kTimeout), 33);
}

// Runs sdctl with the given arguments and captures what it printed.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunSdctl(std::vector<const char*> args) {
  args.insert(args.begin(), "sdctl");
  std::ostringstream out, err;
  int status = sdctl::Main(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(SdctlCommandLine, UsageErrorsExitWithOne) {
  const std::vector<std::vector<const char*>> cases = {
      {},                       // no subcommand
      {"no-such-command"},      // unknown subcommand
      {"--no-such-option", "demo"},
      {"demo", "extra"},        // stray argument
      {"--image"},              // option without its value
  };
  for (const auto& args : cases) {
    Outcome run = RunSdctl(args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_FALSE(run.err.empty());
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

TEST(SdctlCommandLine, HelpListsTheSubcommandsAndSucceeds) {
  Outcome run = RunSdctl({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("demo"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("--json"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("--image"), std::string::npos) << run.out;
}

TEST(SdctlCommandLine, DemoSucceedsInTextMode) {
  Outcome run = RunSdctl({"demo"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.find('{'), std::string::npos) << "text mode printed JSON: " << run.out;
}

TEST(SdctlCommandLine, JsonIsOneDocumentOnStdoutWhereverTheFlagStands) {
  for (const auto& args : std::vector<std::vector<const char*>>{{"--json", "demo"}, {"demo", "--json"}}) {
    Outcome run = RunSdctl(args);
    EXPECT_EQ(run.status, 0) << run.err;
    nlohmann::json document;
    ASSERT_NO_THROW(document = nlohmann::json::parse(run.out)) << run.out;
    EXPECT_TRUE(document.is_object());
  }
}

}  // namespace
