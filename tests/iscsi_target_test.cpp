// The iSCSI target's protocol engine, driven PDU by PDU by a scripted
// initiator over a back end that records what reaches it: login and its
// refusals, CHAP, negotiation, digests, the data phases of reads and
// writes, the order of execution, task management, discovery, and what a
// malformed or hostile PDU gets.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "tests/support/iscsi_initiator.h"
#include "tests/support/patterns.h"
#include "tools/iscsi/chap.h"
#include "tools/iscsi/pdu.h"
#include "tools/iscsi/target.h"

namespace {

using iscsi::Opcode;
using iscsi::Pdu;
using iscsi_test::Initiator;
using iscsi_test::ParseKeys;
using iscsi_test::Request;

// READ(10) by default; the same layout serves WRITE(10).
std::vector<std::uint8_t> Read10Cdb(std::uint32_t lba, std::uint16_t blocks, std::uint8_t op = 0x28) {
  // Cdb10 lays out the ten-byte CDB with the LBA in bytes 2 to 5 and the block count in bytes 7
  // and 8. So byte 5 is the low byte of the LBA, which RecordingBackend uses to seed its read
  // pattern.
  return sim::Cdb10(op, lba, blocks);
}

using sdtest::Pattern;

// Records every task; reads return a pattern, and a scripted outcome can
// replace the next answer.
class RecordingBackend : public iscsi::Backend {
 public:
  // Each task is appended to tasks before anything else, so tests can count and inspect every
  // command that reached the back end, including ones answered from a scripted outcome.
  iscsi::ScsiOutcome Execute(const iscsi::ScsiTask& task) override {
    tasks.push_back(task);
    // A scripted outcome is used once and then cleared, so only the next task gets it and later
    // tasks fall back to the default answer.
    if (next) {
      iscsi::ScsiOutcome o = *next;
      next.reset();
      return o;
    }
    // Default answer: every expected byte counts as moved, so the target sees no residual. Reads
    // also get a pattern seeded by cdb[5]; for READ(10) at LBA 3 that is Pattern(length, 3).
    iscsi::ScsiOutcome o;
    o.moved = task.expected_length;
    // Writes get no data_in. For a six-byte CDB such as INQUIRY, cdb[5] is the last CDB byte, so
    // the seed is whatever that byte holds.
    if (task.read) o.data_in = Pattern(task.expected_length, task.cdb[5]);
    return o;
  }
  // Reset only records the scope and always reports success, so tests check just the order of
  // scopes that arrived.
  bool Reset(iscsi::ResetScope scope) override {
    resets.push_back(scope);
    return true;
  }
  // Every task passed to Execute, in arrival order; scripted answers are included.
  std::vector<iscsi::ScsiTask> tasks;
  // Scopes in the order Reset was called.
  std::vector<iscsi::ResetScope> resets;
  // When set, the outcome returned for the next Execute, which then clears it.
  std::optional<iscsi::ScsiOutcome> next;
};

// Each Configure call builds a new portal, connection and initiator around the same backend_.
// Tasks and resets therefore accumulate across repeated SetUp calls inside one test.
class TargetTest : public testing::Test {
 protected:
  // Config is taken by value so the fixed challenge seed can be set without touching the caller's
  // copy, which keeps CHAP challenges reproducible. The portal is built before the connection and
  // the connection before the initiator, because each takes a reference to the one before it.
  void Configure(iscsi::TargetConfig config) {
    config.challenge_seed = 42;
    portal_ = std::make_unique<iscsi::Portal>(config, backend_);
    connection_ = std::make_unique<iscsi::Connection>(*portal_, "127.0.0.1:3260");
    initiator_ = std::make_unique<Initiator>(*connection_);
  }
  // Every test starts with a default configuration; ChapTest overrides this to require CHAP.
  void SetUp() override { Configure({}); }

  Initiator& I() { return *initiator_; }

  // backend_ is declared first, so it is built first and destroyed last, outliving the portal that
  // holds a reference to it.
  RecordingBackend backend_;
  std::unique_ptr<iscsi::Portal> portal_;
  std::unique_ptr<iscsi::Connection> connection_;
  std::unique_ptr<Initiator> initiator_;
};

// ---------------------------------------------------------------------------
// Building blocks.

TEST(IscsiDigests, Crc32cAndMd5MatchTheirPublishedCheckValues) {
  const std::string digits = "123456789";
  // Crc32c takes a byte span, so the string is viewed as unsigned bytes through reinterpret_cast.
  EXPECT_EQ(iscsi::Crc32c(std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size())), 0xE3069283u);
  const std::vector<std::uint8_t> zeros(32, 0);
  EXPECT_EQ(iscsi::Crc32c(zeros), 0x8A9136AAu);
  const std::string abc = "abc";
  EXPECT_EQ(iscsi::EncodeHex(iscsi::Md5(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()))),
            "0x900150983cd24fb0d6963f7d28e17f72");
  // Empty input checks the path where only padding and the length are hashed.
  EXPECT_EQ(iscsi::EncodeHex(iscsi::Md5({})), "0xd41d8cd98f00b204e9800998ecf8427e");
  // 56 bytes: the length no longer fits the first block's padding.
  const std::string long_text(56, 'a');
  // MD5 appends one 0x80 byte and an eight-byte length to the 64-byte block. 56 + 1 + 8 = 65, so a
  // second block is needed.
  EXPECT_EQ(iscsi::EncodeHex(
                iscsi::Md5(std::span(reinterpret_cast<const std::uint8_t*>(long_text.data()), long_text.size()))),
            "0x3b0c8ac703f828b04c6c197006d17218");
}

// DecodeBinary picks the encoding from the prefix: "0x" is hex and "0b" is base64. The result is
// falsy when decoding fails.
TEST(IscsiDigests, ChapValuesDecodeFromHexAndBase64) {
  EXPECT_EQ(iscsi::DecodeBinary("0x0aff"), (std::vector<std::uint8_t>{0x0A, 0xFF}));
  // An odd count of hex digits decodes as if a leading zero were present: "abc" gives 0x0A, 0xBC.
  EXPECT_EQ(iscsi::DecodeBinary("0xabc"), (std::vector<std::uint8_t>{0x0A, 0xBC}));
  EXPECT_EQ(iscsi::DecodeBinary("0bAQID"), (std::vector<std::uint8_t>{1, 2, 3}));
  // The failures cover empty input, a prefix with no digits, no prefix, a bad hex digit, a bad
  // base64 character and an unknown prefix.
  for (const char* bad : {"", "0x", "12", "0xzz", "0b!!", "0q12"}) EXPECT_FALSE(iscsi::DecodeBinary(bad)) << bad;
}

// ---------------------------------------------------------------------------
// Login.

TEST_F(TargetTest, LoginNegotiatesEachOperationalKeyByItsRule) {
  // The security stage (0) asks to transit to the operational stage (1). With the default config,
  // which has no CHAP user, the target picks None from the offered list.
  Pdu first = I().Login(
      0, 1, true, {{"InitiatorName", "iqn.x"}, {"TargetName", iscsi::kDefaultTargetName}, {"AuthMethod", "CHAP,None"}});
  EXPECT_EQ(Initiator::StatusOf(first), 0);
  auto keys = ParseKeys(first.data);
  EXPECT_EQ(keys["AuthMethod"], "None");
  EXPECT_EQ(keys["TargetPortalGroupTag"], "1");
  // In the flags, 0x80 is transit and the low two bits are the next stage, so 0x81 means transit
  // to stage 1.
  EXPECT_EQ(first.Flags() & 0x83, 0x81) << "transit to the operational stage";

  // The operational stage (1) goes to full feature (3). Each key below checks one negotiation
  // rule.
  Pdu second = I().Login(1, 3, true,
                         {{"HeaderDigest", "CRC32C,None"},
                          {"DataDigest", "None"},
                          {"MaxRecvDataSegmentLength", "4096"},
                          {"MaxBurstLength", "16776192"},
                          {"FirstBurstLength", "1024"},
                          {"ImmediateData", "No"},
                          {"InitialR2T", "No"},
                          {"MaxOutstandingR2T", "8"},
                          {"ErrorRecoveryLevel", "2"},
                          {"MaxConnections", "4"},
                          {"DataPDUInOrder", "No"},
                          {"DefaultTime2Wait", "0"},
                          {"DefaultTime2Retain", "20"},
                          {"X-vendor.key", "1"}});
  EXPECT_EQ(Initiator::StatusOf(second), 0);
  keys = ParseKeys(second.data);
  // From a list, the target answers with the first value it accepts.
  EXPECT_EQ(keys["HeaderDigest"], "CRC32C");
  EXPECT_EQ(keys["DataDigest"], "None");
  // The offered 16776192 is cut to the target's own ceiling of 262144.
  EXPECT_EQ(keys["MaxBurstLength"], "262144");
  EXPECT_EQ(keys["FirstBurstLength"], "1024");
  EXPECT_EQ(keys["ImmediateData"], "No");
  EXPECT_EQ(keys["InitialR2T"], "No");
  // These keys come back at the target's fixed values whatever the initiator offered.
  EXPECT_EQ(keys["MaxOutstandingR2T"], "1");
  EXPECT_EQ(keys["ErrorRecoveryLevel"], "0");
  EXPECT_EQ(keys["MaxConnections"], "1");
  EXPECT_EQ(keys["DataPDUInOrder"], "Yes");
  EXPECT_EQ(keys["DefaultTime2Wait"], "2");
  EXPECT_EQ(keys["DefaultTime2Retain"], "0");
  // An unknown key is answered NotUnderstood; the login still succeeds.
  EXPECT_EQ(keys["X-vendor.key"], "NotUnderstood");
  EXPECT_EQ(ParseKeys(first.data)["MaxRecvDataSegmentLength"], "262144") << "declared on entering the stage";
  // A nonzero TSIH on the final response shows that a session was created.
  EXPECT_NE(iscsi::Get16(second.bhs, iscsi::login::kTsih), 0);
  EXPECT_TRUE(connection_->FullFeature());
  // The initiator's declared 4096 becomes the limit on data segments the target sends.
  EXPECT_EQ(connection_->Parameters().send_segment, 4096u);
}

// One refused login: the keys sent, the current stage written into the flags, the TSIH, the
// minimum version, and the status expected back.
struct RefusedLogin {
  const char* name;
  iscsi_test::KeyList keys;
  std::uint8_t csg;
  std::uint16_t tsih;
  std::uint8_t version_min;
  std::uint16_t status;
};

// Each case sends a single raw login PDU, so that header fields the Login helper does not expose
// can be set.
TEST_F(TargetTest, LoginsThatCannotProceedAreRefusedWithTheirStatusAndTheConnectionCloses) {
  const std::string target = iscsi::kDefaultTargetName;
  const RefusedLogin cases[] = {
      {"no initiator name", {{"TargetName", target}}, 0, 0, 0, 0x0207},
      {"no target name", {{"InitiatorName", "iqn.x"}}, 0, 0, 0, 0x0207},
      {"unknown target", {{"InitiatorName", "iqn.x"}, {"TargetName", "iqn.other"}}, 0, 0, 0, 0x0203},
      {"unknown session type", {{"InitiatorName", "iqn.x"}, {"SessionType", "Mirror"}}, 0, 0, 0, 0x0209},
      {"a connection for an existing session", {{"InitiatorName", "iqn.x"}, {"TargetName", target}}, 0, 7, 0, 0x020A},
      {"a later protocol version only", {{"InitiatorName", "iqn.x"}, {"TargetName", target}}, 0, 0, 1, 0x0205},
      {"no authentication method in common",
       {{"InitiatorName", "iqn.x"}, {"TargetName", target}, {"AuthMethod", "SRP"}},
       0,
       0,
       0,
       0x0201},
      {"a malformed key", {{"InitiatorName", "iqn.x"}, {"", "x"}}, 0, 0, 0, 0x0200},
      {"a reserved stage", {{"InitiatorName", "iqn.x"}, {"TargetName", target}}, 2, 0, 0, 0x0200},
  };
  // Every refusal closes the connection, so each case starts on a freshly configured one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure({});
    // << binds tighter than |, so the flags byte is 0x80 | (csg << 2) | 3. For csg 2 that is 0x80
    // | 0x08 | 3 = 0x8B.
    Pdu pdu = Request(Opcode::kLoginRequest, static_cast<std::uint8_t>(0x80 | c.csg << 2 | 3), 1, true);
    // TSIH 7 asks to join a session that the fresh portal never created.
    iscsi::Put16(pdu.bhs, iscsi::login::kTsih, c.tsih);
    // A minimum version of 1 says the initiator cannot speak version 0.
    pdu.bhs[iscsi::login::kVersionMin] = c.version_min;
    pdu.data = iscsi_test::Keys(c.keys);
    const Pdu response = I().SendOne(pdu);
    EXPECT_EQ(response.Op(), Opcode::kLoginResponse);
    EXPECT_EQ(Initiator::StatusOf(response), c.status);
    // After a refusal the initiator side sees the connection closed and no full feature phase.
    EXPECT_FALSE(I().open);
    EXPECT_FALSE(connection_->FullFeature());
  }
}

TEST_F(TargetTest, APduOtherThanLoginDuringLoginEndsIt) {
  // A SCSI command arrives before any login. The answer is still a login response, the connection
  // closes, and the command never reaches the back end.
  const Pdu response = I().SendOne(I().Command(1, {0x00}, false, false, 0));
  EXPECT_EQ(response.Op(), Opcode::kLoginResponse);
  EXPECT_EQ(Initiator::StatusOf(response), 0x020B);
  EXPECT_FALSE(I().open);
  EXPECT_TRUE(backend_.tasks.empty());
}

// Configuring a CHAP user and secret makes the target require CHAP and refuse None.
class ChapTest : public TargetTest {
 protected:
  void SetUp() override {
    iscsi::TargetConfig config;
    config.chap_user = "reader";
    config.chap_secret = "twelve-chars";
    Configure(config);
  }
  // Security stage up to the challenge; returns its id and bytes.
  std::pair<std::uint8_t, std::vector<std::uint8_t>> Challenge() {
    // Transit is off, so the target stays in the security stage for the CHAP exchange.
    Pdu first =
        I().Login(0, 1, false,
                  {{"InitiatorName", "iqn.x"}, {"TargetName", iscsi::kDefaultTargetName}, {"AuthMethod", "None,CHAP"}});
    // CHAP is chosen even though the initiator listed None first.
    EXPECT_EQ(ParseKeys(first.data)["AuthMethod"], "CHAP");
    // The target picks one algorithm from the offered list and then sends its identifier and
    // challenge.
    Pdu second = I().Login(0, 1, false, {{"CHAP_A", "7,5"}});
    auto keys = ParseKeys(second.data);
    EXPECT_EQ(keys["CHAP_A"], "5");
    // The challenge is dereferenced without a check, so a target sending a value that will not
    // decode would fail the test here.
    return {static_cast<std::uint8_t>(std::stoi(keys["CHAP_I"])), *iscsi::DecodeBinary(keys["CHAP_C"])};
  }
};

TEST_F(ChapTest, TheRightResponseLogsIn) {
  const auto [id, challenge] = Challenge();
  // The response is computed from the challenge id, the shared secret and the challenge bytes,
  // then sent hex-encoded.
  const auto response = iscsi::ChapResponse(id, "twelve-chars", challenge);
  Pdu third = I().Login(0, 1, true, {{"CHAP_N", "reader"}, {"CHAP_R", iscsi::EncodeHex(response)}});
  EXPECT_EQ(Initiator::StatusOf(third), 0);
  EXPECT_EQ(third.Flags() & 0x83, 0x81);
  // An empty operational-stage login with transit to stage 3 completes the login.
  EXPECT_EQ(Initiator::StatusOf(I().Login(1, 3, true, {})), 0);
  EXPECT_TRUE(connection_->FullFeature());
}

TEST_F(ChapTest, AWrongSecretNameOrSkippedChallengeIsAnAuthenticationFailure) {
  struct Case {
    const char* name;
    std::string user;
    std::string secret;
  };
  // Each case reruns SetUp for a fresh connection, because a failed authentication closes it.
  for (const Case& c : {Case{"wrong secret", "reader", "guessed"}, Case{"wrong user", "writer", "twelve-chars"}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    const auto [id, challenge] = Challenge();
    const auto response = iscsi::ChapResponse(id, c.secret, challenge);
    Pdu third = I().Login(0, 1, true, {{"CHAP_N", c.user}, {"CHAP_R", iscsi::EncodeHex(response)}});
    // A wrong secret and a wrong user name get the same authentication-failure status.
    EXPECT_EQ(Initiator::StatusOf(third), 0x0201);
    EXPECT_FALSE(I().open);
  }
  {
    SCOPED_TRACE("None only");
    SetUp();
    // Offering only None to a target that requires CHAP fails authentication at once.
    Pdu first = I().Login(
        0, 1, true, {{"InitiatorName", "iqn.x"}, {"TargetName", iscsi::kDefaultTargetName}, {"AuthMethod", "None"}});
    EXPECT_EQ(Initiator::StatusOf(first), 0x0201);
  }
  {
    SCOPED_TRACE("straight to the operational stage");
    SetUp();
    // Starting in the operational stage skips authentication, and the target refuses this as well.
    Pdu first = I().Login(1, 3, true, {{"InitiatorName", "iqn.x"}, {"TargetName", iscsi::kDefaultTargetName}});
    EXPECT_EQ(Initiator::StatusOf(first), 0x0201);
  }
  {
    SCOPED_TRACE("transit asked before the challenge was answered");
    SetUp();
    Challenge();
    // Transit is requested with no CHAP_N or CHAP_R.
    Pdu third = I().Login(0, 1, true, {});
    // The target clears the transit bit instead of refusing, so the connection stays in the
    // security stage.
    EXPECT_EQ(third.Flags() & iscsi::login::kTransitBit, 0) << "the target stays in the security stage";
    Pdu fourth = I().Login(1, 3, true, {});
    // Jumping to the operational stage anyway is refused, and full feature is never reached.
    EXPECT_NE(Initiator::StatusOf(fourth), 0);
    EXPECT_FALSE(connection_->FullFeature());
  }
}

// ---------------------------------------------------------------------------
// Full feature phase.

TEST_F(TargetTest, AReadComesBackInSegmentsOfTheInitiatorsSizeWithTheStatusInTheLast) {
  // The segment limit of 8192 caps each Data-In, and the burst limit of 16384 decides where the
  // final bit falls. 40 blocks = 20480 bytes, sent as 8192, 8192 and 4096 in three PDUs.
  I().LoginNormal({{"MaxRecvDataSegmentLength", "8192"}, {"MaxBurstLength", "16384"}});
  const std::uint32_t length = 40 * 512 + 0;
  const std::vector<Pdu> got = I().Send(I().Command(0x11, Read10Cdb(3, 40), true, false, length));
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::uint8_t> data;
  std::uint32_t expected_offset = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Op(), Opcode::kDataIn);
    // DataSN counts from 0 within this command.
    EXPECT_EQ(got[i].U32(iscsi::data::kDataSn), i);
    // Offsets run 0, 8192 and 16384 with no gap or overlap.
    EXPECT_EQ(got[i].U32(iscsi::data::kBufferOffset), expected_offset);
    EXPECT_LE(got[i].data.size(), 8192u);
    expected_offset += static_cast<std::uint32_t>(got[i].data.size());
    data.insert(data.end(), got[i].data.begin(), got[i].data.end());
  }
  EXPECT_EQ(got[0].Flags() & iscsi::kFinalBit, 0);
  // The first two segments fill one 16384-byte burst, so the second carries the final bit. The
  // third ends the data and carries the status as well.
  EXPECT_EQ(got[1].Flags() & iscsi::kFinalBit, iscsi::kFinalBit) << "end of a 16 KiB burst";
  EXPECT_EQ(got[2].Flags() & (iscsi::kFinalBit | iscsi::data::kStatusBit), iscsi::kFinalBit | iscsi::data::kStatusBit);
  EXPECT_EQ(got[2].bhs[iscsi::data::kStatus], iscsi::kScsiGood);
  // LBA 3 puts 3 in cdb[5], so the expected data is Pattern(length, 3).
  EXPECT_EQ(data, Pattern(length, 3));
  // However many Data-In PDUs go out, the back end sees a single task for the whole length.
  ASSERT_EQ(backend_.tasks.size(), 1u);
  EXPECT_TRUE(backend_.tasks[0].read);
  EXPECT_EQ(backend_.tasks[0].expected_length, length);
}

TEST_F(TargetTest, ShortAndFailedCommandsReportResidualsAndSense) {
  I().LoginNormal();
  {
    SCOPED_TRACE("moved less than expected");
    iscsi::ScsiOutcome shorter;
    // The back end reports 36 of the 96 expected bytes.
    shorter.moved = 36;
    shorter.data_in = Pattern(36, 1);
    backend_.next = shorter;
    const std::vector<Pdu> got = I().Send(I().Command(1, {0x12, 0, 0, 0, 96, 0}, true, false, 96));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Op(), Opcode::kDataIn);
    EXPECT_EQ(got[0].data.size(), 36u);
    EXPECT_EQ(got[0].Flags() & iscsi::data::kUnderflowBit, iscsi::data::kUnderflowBit);
    // The status rides on the single Data-In, with the underflow bit set and residual 96 − 36 =
    // 60.
    EXPECT_EQ(got[0].U32(iscsi::data::kResidual), 60u);
  }
  {
    SCOPED_TRACE("check condition with sense");
    iscsi::ScsiOutcome failed;
    failed.status = iscsi::kScsiCheckCondition;
    // The sense data is 14 bytes.
    failed.sense = {0xF0, 0, 0x05, 0, 0, 0, 0, 0x0B, 0, 0, 0, 0, 0x20, 0};
    backend_.next = failed;
    const Pdu got = I().SendOne(I().Command(2, {0xA0}, true, false, 16));
    EXPECT_EQ(got.Op(), Opcode::kScsiResponse);
    EXPECT_EQ(got.bhs[iscsi::response::kStatus], iscsi::kScsiCheckCondition);
    EXPECT_EQ(got.bhs[iscsi::response::kResponse], iscsi::response::kCompletedAtTarget);
    // The response data segment is a two-byte length prefix followed by the sense bytes: 2 + 14 =
    // 16.
    ASSERT_EQ(got.data.size(), 2u + failed.sense.size());
    EXPECT_EQ(iscsi::Get16(got.data, 0), failed.sense.size());
    EXPECT_TRUE(std::equal(failed.sense.begin(), failed.sense.end(), got.data.begin() + 2));
    // The whole expected 16 bytes come back as residual.
    EXPECT_EQ(got.U32(iscsi::response::kResidual), 16u);
  }
  {
    SCOPED_TRACE("no status at all: a target failure");
    iscsi::ScsiOutcome lost;
    // An outcome marked not completed has no SCSI status to report, so the target answers with a
    // target-failure response code.
    lost.completed = false;
    backend_.next = lost;
    const Pdu got = I().SendOne(I().Command(3, {0x00}, false, false, 0));
    EXPECT_EQ(got.bhs[iscsi::response::kResponse], iscsi::response::kTargetFailure);
  }
}

TEST_F(TargetTest, AWriteGathersImmediateDataAndSolicitsTheRestBurstByBurst) {
  // 20480 bytes are written. 4096 arrive as immediate data (the first burst), and the remaining
  // 16384 are solicited in two R2Ts of 8192, at offsets 4096 and 12288, with R2TSN 0 and 1.
  I().LoginNormal({{"MaxBurstLength", "8192"}, {"FirstBurstLength", "4096"}});
  const std::uint32_t length = 20 * 1024;
  const std::vector<std::uint8_t> data = Pattern(length, 9);
  std::vector<Pdu> got = I().Send(I().Command(5, Read10Cdb(0, 40, 0x2A), false, true, length,
                                              std::vector<std::uint8_t>(data.begin(), data.begin() + 4096)));
  std::uint32_t offset = 4096;
  std::uint32_t r2t_sn = 0;
  while (offset < length) {
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].Op(), Opcode::kR2t);
    EXPECT_EQ(got[0].U32(iscsi::r2t::kBufferOffset), offset);
    EXPECT_EQ(got[0].U32(iscsi::r2t::kR2tSn), r2t_sn++);
    const std::uint32_t desired = got[0].U32(iscsi::r2t::kDesiredLength);
    EXPECT_EQ(desired, std::min<std::uint32_t>(8192, length - offset));
    const std::uint32_t ttt = got[0].U32(iscsi::field::kTargetTransferTag);
    // Execution waits until the whole buffer is in.
    EXPECT_TRUE(backend_.tasks.empty()) << "nothing runs before all its data is in";
    // The burst in two Data-Out PDUs.
    const std::uint32_t half = desired / 2;
    // The first half lacks the final bit, so the target answers nothing.
    EXPECT_TRUE(I().Send(Initiator::DataOut(
                             5, ttt, offset,
                             std::vector<std::uint8_t>(data.begin() + offset, data.begin() + offset + half), false))
                    .empty());
    got = I().Send(Initiator::DataOut(
        5, ttt, offset + half, std::vector<std::uint8_t>(data.begin() + offset + half, data.begin() + offset + desired),
        true));
    // After the last burst the loop ends holding the SCSI response, not another R2T.
    offset += desired;
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Op(), Opcode::kScsiResponse);
  EXPECT_EQ(got[0].bhs[iscsi::response::kStatus], iscsi::kScsiGood);
  ASSERT_EQ(backend_.tasks.size(), 1u);
  // The back end receives the immediate data and both bursts reassembled in offset order.
  EXPECT_EQ(backend_.tasks[0].data_out, data);
}

TEST_F(TargetTest, UnsolicitedDataOutIsTakenUpToTheFirstBurstWhenInitialR2TIsOff) {
  // With InitialR2T off, unsolicited Data-Out may follow the command up to FirstBurstLength. With
  // ImmediateData off, the command itself carries no data.
  I().LoginNormal({{"InitialR2T", "No"}, {"ImmediateData", "No"}, {"FirstBurstLength", "2048"}});
  const std::vector<std::uint8_t> data = Pattern(3072, 3);
  // The command alone draws no reply, because the target waits for the unsolicited data.
  EXPECT_TRUE(I().Send(I().Command(6, Read10Cdb(0, 6, 0x2A), false, true, 3072, {}, false)).empty());
  // Unsolicited Data-Out carries the reserved target transfer tag, since no R2T assigned one.
  std::vector<Pdu> got = I().Send(Initiator::DataOut(
      6, iscsi::kReservedTag, 0, std::vector<std::uint8_t>(data.begin(), data.begin() + 2048), true));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].Op(), Opcode::kR2t);
  EXPECT_EQ(got[0].U32(iscsi::r2t::kBufferOffset), 2048u);
  // Only 3072 − 2048 = 1024 bytes remain to solicit.
  EXPECT_EQ(got[0].U32(iscsi::r2t::kDesiredLength), 1024u);
  got = I().Send(Initiator::DataOut(6, got[0].U32(iscsi::field::kTargetTransferTag), 2048,
                                    std::vector<std::uint8_t>(data.begin() + 2048, data.end()), true));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Op(), Opcode::kScsiResponse);
  ASSERT_EQ(backend_.tasks.size(), 1u);
  EXPECT_EQ(backend_.tasks[0].data_out, data);
}

TEST_F(TargetTest, CommandsRunInArrivalOrderEvenWhenALaterOneIsReadyFirst) {
  I().LoginNormal();
  const std::vector<std::uint8_t> data = Pattern(512, 5);
  // The write stalls on an R2T because it has no immediate data.
  std::vector<Pdu> got = I().Send(I().Command(1, Read10Cdb(7, 1, 0x2A), false, true, 512));
  ASSERT_EQ(got.size(), 1u);
  const std::uint32_t ttt = got[0].U32(iscsi::field::kTargetTransferTag);
  // The read of the same block could run at once, but it is held behind the earlier write.
  EXPECT_TRUE(I().Send(I().Command(2, Read10Cdb(7, 1), true, false, 512)).empty()) << "the read waits its turn";
  EXPECT_TRUE(backend_.tasks.empty());
  got = I().Send(Initiator::DataOut(1, ttt, 0, data, true));
  // Once the write's data arrives both run, and their answers come back in CmdSN order: the
  // write's response first, then the read's single Data-In with status.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Itt(), 1u);
  EXPECT_EQ(got[1].Itt(), 2u);
  ASSERT_EQ(backend_.tasks.size(), 2u);
  EXPECT_TRUE(backend_.tasks[0].write);
  EXPECT_TRUE(backend_.tasks[1].read);
}

TEST_F(TargetTest, TaskManagementAbortsWaitingTasksAndResetsThroughTheBackEnd) {
  I().LoginNormal();
  std::vector<Pdu> got = I().Send(I().Command(1, Read10Cdb(0, 1, 0x2A), false, true, 512));
  ASSERT_EQ(got.size(), 1u);
  // The low bits of the flags byte carry the function, with 0x80 set. The current CmdSN is copied
  // in, and the response code is returned for checking.
  auto tmf = [&](std::uint8_t function, std::uint32_t referenced, std::uint32_t ref_cmd_sn) {
    Pdu pdu = Request(Opcode::kTaskManagement, static_cast<std::uint8_t>(0x80 | function), 0x99, true);
    pdu.SetU32(iscsi::task::kReferencedTaskTag, referenced);
    pdu.SetU32(iscsi::task::kReferencedCmdSn, ref_cmd_sn);
    pdu.SetU32(iscsi::field::kCmdSn, I().cmd_sn);
    const Pdu response = I().SendOne(pdu);
    EXPECT_EQ(response.Op(), Opcode::kTaskManagementResponse);
    return response.bhs[iscsi::task::kResponse];
  };
  // Aborting the write that is waiting for R2T data succeeds.
  EXPECT_EQ(tmf(iscsi::task::kAbortTask, 1, 1), iscsi::task::kFunctionComplete);
  const std::uint32_t ttt = got[0].U32(iscsi::field::kTargetTransferTag);
  // Data-Out for the aborted task's transfer tag is rejected.
  got = I().Send(Initiator::DataOut(1, ttt, 0, Pattern(512, 1), true));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Op(), Opcode::kReject) << "data for an aborted task";
  EXPECT_TRUE(backend_.tasks.empty()) << "the aborted write never ran";
  // Aborting a tag that was never issued reports that the task does not exist.
  EXPECT_EQ(tmf(iscsi::task::kAbortTask, 77, 100), iscsi::task::kTaskDoesNotExist);
  EXPECT_EQ(tmf(iscsi::task::kLogicalUnitReset, 0, 0), iscsi::task::kFunctionComplete);
  EXPECT_EQ(tmf(iscsi::task::kTargetWarmReset, 0, 0), iscsi::task::kFunctionComplete);
  // The two resets reach the back end in the order sent, with the scope each maps to.
  EXPECT_EQ(backend_.resets, (std::vector{iscsi::ResetScope::kLogicalUnit, iscsi::ResetScope::kTarget}));
  // Every other function listed here is refused as not supported.
  for (std::uint8_t unsupported : {iscsi::task::kAbortTaskSet, iscsi::task::kClearAca, iscsi::task::kClearTaskSet,
                                   iscsi::task::kTargetColdReset, iscsi::task::kTaskReassign})
    EXPECT_EQ(tmf(unsupported, 0, 0), iscsi::task::kFunctionNotSupported) << int{unsupported};
}

TEST_F(TargetTest, NopOutIsEchoedAndLogoutClosesTheConnection) {
  I().LoginNormal();
  // The NOP-Out carries ITT 0x21, and the echo must return both that tag and the data.
  Pdu nop = Request(Opcode::kNopOut, 0x80, 0x21, true);
  nop.data = {1, 2, 3, 4, 5};
  const Pdu echo = I().SendOne(nop);
  EXPECT_EQ(echo.Op(), Opcode::kNopIn);
  EXPECT_EQ(echo.Itt(), 0x21u);
  EXPECT_EQ(echo.data, nop.data);
  // A NOP-Out with the reserved tag is answered with nothing.
  EXPECT_TRUE(I().Send(Request(Opcode::kNopOut, 0x80, iscsi::kReservedTag, true)).empty());
  const Pdu logout = I().SendOne(Request(Opcode::kLogoutRequest, 0x80, 0x22, true));
  EXPECT_EQ(logout.Op(), Opcode::kLogoutResponse);
  // Logout response 0 closes the connection.
  EXPECT_EQ(logout.bhs[iscsi::logout::kResponse], 0);
  EXPECT_FALSE(I().open);
}

TEST_F(TargetTest, DiscoveryListsTheTargetAndRefusesScsiCommands) {
  // A discovery session goes from the security stage straight to full feature (stage 3), with no
  // target name.
  Pdu login = I().Login(0, 3, true, {{"InitiatorName", "iqn.x"}, {"SessionType", "Discovery"}, {"AuthMethod", "None"}});
  ASSERT_EQ(Initiator::StatusOf(login), 0);
  Pdu text = Request(Opcode::kTextRequest, 0x80, 0x31);
  text.SetU32(iscsi::field::kTargetTransferTag, iscsi::kReservedTag);
  text.data = iscsi_test::Keys({{"SendTargets", "All"}});
  const Pdu response = I().SendOne(text);
  EXPECT_EQ(response.Op(), Opcode::kTextResponse);
  auto keys = ParseKeys(response.data);
  EXPECT_EQ(keys["TargetName"], iscsi::kDefaultTargetName);
  // The address is the connection's portal followed by the portal group tag 1 negotiated at login.
  EXPECT_EQ(keys["TargetAddress"], "127.0.0.1:3260,1");
  // A discovery session refuses SCSI commands with a Reject, and nothing reaches the back end.
  const Pdu refused = I().SendOne(I().Command(1, {0x12, 0, 0, 0, 36, 0}, true, false, 36));
  EXPECT_EQ(refused.Op(), Opcode::kReject);
  EXPECT_TRUE(backend_.tasks.empty());
}

TEST_F(TargetTest, DigestsCoverEveryPduAfterLoginAndABadOneEndsTheConnection) {
  I().LoginNormal({{"HeaderDigest", "CRC32C"}, {"DataDigest", "CRC32C"}});
  ASSERT_TRUE(I().header_digest && I().data_digest);
  // The initiator side checks the digests of what comes back.
  const std::vector<Pdu> got = I().Send(I().Command(1, Read10Cdb(0, 3), true, false, 1536));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, Pattern(1536, 0));
  {
    SCOPED_TRACE("bad data digest");
    Pdu nop = Request(Opcode::kNopOut, 0x80, 5, true);
    nop.data = {9, 9, 9, 9};
    std::vector<std::uint8_t> bytes = I().Encode(nop);
    // Four data bytes need no padding, so the last four bytes are the data digest, and flipping
    // one bit corrupts it.
    bytes.back() ^= 1;
    const std::vector<Pdu> answer = I().SendBytes(bytes);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].Op(), Opcode::kReject);
    EXPECT_EQ(answer[0].bhs[iscsi::reject::kReason], iscsi::reject::kDataDigestError);
    EXPECT_FALSE(I().open);
  }
}

TEST_F(TargetTest, ABadHeaderDigestClosesWithoutAnAnswer) {
  I().LoginNormal({{"HeaderDigest", "CRC32C"}});
  std::vector<std::uint8_t> bytes = I().Encode(I().Command(1, {0x00}, false, false, 0));
  // With no AHS, the header digest starts right after the basic header segment, so this flips a
  // bit in the digest itself.
  bytes[iscsi::kBhsLength] ^= 0x80;
  // The target sends no Reject; it just closes, and the command never runs.
  EXPECT_TRUE(I().SendBytes(bytes).empty());
  EXPECT_FALSE(I().open);
  EXPECT_TRUE(backend_.tasks.empty());
}

TEST_F(TargetTest, MalformedPdusGetARejectWithTheirReason) {
  // make builds the offending PDU with the logged-in initiator. reason is the expected Reject
  // reason, and stays_open says whether the connection survives.
  struct Case {
    const char* name;
    std::function<Pdu(Initiator&)> make;
    std::uint8_t reason;
    bool stays_open;
  };
  const Case cases[] = {
      {"unknown opcode", [](Initiator&) { return Request(static_cast<Opcode>(0x1C), 0x80, 1); },
       iscsi::reject::kCommandNotSupported, true},
      {"a target opcode", [](Initiator&) { return Request(Opcode::kScsiResponse, 0x80, 1); },
       iscsi::reject::kCommandNotSupported, true},
      {"login after login", [](Initiator&) { return Request(Opcode::kLoginRequest, 0x87, 1, true); },
       iscsi::reject::kProtocolError, true},
      {"SNACK without error recovery", [](Initiator&) { return Request(Opcode::kSnack, 0x80, 1); },
       iscsi::reject::kSnackReject, true},
      {"Data-Out for no task",
       [](Initiator&) {
         // No task has ITT 44 and no R2T issued transfer tag 1.
         return Initiator::DataOut(44, 1, 0, {1, 2, 3, 4}, true);
       },
       iscsi::reject::kInvalidPduField, true},
      {"an extended CDB",
       [](Initiator& i) {
         Pdu p = i.Command(1, {0x12, 0, 0, 0, 36, 0}, true, false, 36);
         // Any additional header segment here makes the INQUIRY the extended-CDB case named above,
         // which the target refuses.
         p.ahs = {0, 4, 1, 0, 1, 2, 3, 4};
         return p;
       },
       iscsi::reject::kInvalidPduField, true},
      {"immediate data on a read",
       [](Initiator& i) {
         // Immediate data on a command flagged read-only is a protocol error.
         return i.Command(1, Read10Cdb(0, 1), true, false, 512, {1, 2, 3, 4});
       },
       iscsi::reject::kProtocolError, true},
      {"immediate data beyond the expected length",
       [](Initiator& i) {
         // The eight bytes of immediate data exceed the declared expected length of 4.
         return i.Command(1, Read10Cdb(0, 1, 0x2A), false, true, 4, std::vector<std::uint8_t>(8, 1));
       },
       iscsi::reject::kProtocolError, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case logs in on a fresh connection. backend_.tasks is not cleared, so the empty check
    // below covers every case run so far.
    SetUp();
    I().LoginNormal();
    const Pdu answer = I().SendOne(c.make(I()));
    EXPECT_EQ(answer.Op(), Opcode::kReject);
    EXPECT_EQ(answer.bhs[iscsi::reject::kReason], c.reason);
    // The Reject's data segment returns the offending PDU's basic header segment.
    EXPECT_EQ(answer.data.size(), iscsi::kBhsLength) << "the rejected header comes back";
    EXPECT_EQ(I().open, c.stays_open);
    EXPECT_TRUE(backend_.tasks.empty());
  }
}

TEST_F(TargetTest, ADataSegmentBeyondTheDeclaredMaximumIsRejectedBeforeItIsRead) {
  I().LoginNormal();
  Pdu nop = Request(Opcode::kNopOut, 0x80, 1, true);
  std::vector<std::uint8_t> bytes = I().Encode(nop);
  // 0xFFFFFF is the largest 24-bit length, far beyond the segment size declared at login.
  iscsi::Put24(std::span(bytes.data(), iscsi::kBhsLength), iscsi::field::kDataSegmentLength, 0xFFFFFF);
  // The target answers from the header alone, so the test never sends the body.
  const std::vector<Pdu> answer = I().SendBytes(bytes);  // only the header: the rest never has to arrive
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].Op(), Opcode::kReject);
  EXPECT_EQ(answer[0].bhs[iscsi::reject::kReason], iscsi::reject::kProtocolError);
  EXPECT_FALSE(I().open);
}

TEST_F(TargetTest, AConnectionDroppedInTheMiddleOfACommandLeavesNothingToRun) {
  I().LoginNormal();
  // The write expects 1024 bytes and carries 512 of them as immediate data.
  std::vector<std::uint8_t> bytes =
      I().Encode(I().Command(1, Read10Cdb(0, 2, 0x2A), false, true, 1024, Pattern(512, 1)));
  // Cutting 100 bytes ends the PDU inside its immediate data, so the target gets no complete PDU
  // and sends no reply.
  bytes.resize(bytes.size() - 100);  // half a PDU
  EXPECT_TRUE(I().SendBytes(bytes).empty());
  // Destroying the connection drops the partial PDU, and no task is ever started.
  connection_.reset();
  EXPECT_TRUE(backend_.tasks.empty());
}

}  // namespace
