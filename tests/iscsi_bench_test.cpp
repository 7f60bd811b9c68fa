// The iSCSI target's logical unit is the driver in the bench: commands
// become request blocks through the simulated port driver, READ(10) and
// WRITE(10) above the driver's maximum transfer length are split as the
// class driver splits them, sense data is the port's automatic REQUEST
// SENSE, and resets take the port's reset path. Checked on the request
// blocks that reach the driver and on what the initiator gets back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "tests/support/iscsi_initiator.h"
#include "tests/support/patterns.h"
#include "tools/sdctl/serve/bench_backend.h"
#include "tools/sdctl/session.h"

namespace {

using iscsi_test::Initiator;

constexpr std::uint32_t kBlock = 512;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint32_t kCardBlocks = 8192;  // a 4 MiB card

iscsi::ScsiTask Rw(bool write, std::uint32_t lba, std::uint16_t blocks, std::vector<std::uint8_t> data = {}) {
  iscsi::ScsiTask task;
  const std::vector<std::uint8_t> cdb = sim::Cdb10(write ? kWrite10 : kRead10, lba, blocks);
  std::copy(cdb.begin(), cdb.end(), task.cdb.begin());
  task.read = !write;
  task.write = write;
  task.expected_length = blocks * kBlock;
  task.data_out = std::move(data);
  return task;
}

using sdtest::Pattern;

class BenchLunTest : public testing::Test {
 protected:
  BenchLunTest() : session_(Options()), backend_(session_, [this](const std::string& line) { log_.push_back(line); }) {
    session_.Load();
    // The bench's first answer after loading is the new card's unit attention.
    backend_.Execute(iscsi::ScsiTask{});
    log_.clear();
  }
  static sdctl::CardOptions Options() {
    sdctl::CardOptions o;
    o.size = "4M";
    return o;
  }
  // The CDBs that reached the driver, as logged.
  std::vector<std::string> Cdbs() const {
    std::vector<std::string> cdbs;
    for (const auto& line : log_)
      if (line.rfind("CDB ", 0) == 0) cdbs.push_back(line.substr(4, line.find(" (") - 4));
    return cdbs;
  }

  sdctl::Session session_;
  std::vector<std::string> log_;
  sdctl::BenchBackend backend_;
};

TEST_F(BenchLunTest, LongReadsAndWritesAreSplitAtTheMaximumTransferLengthInOrder) {
  const std::vector<std::uint8_t> data = Pattern(300 * kBlock, 0x3C);
  const iscsi::ScsiOutcome wrote = backend_.Execute(Rw(true, 10, 300, data));
  EXPECT_EQ(wrote.status, iscsi::kScsiGood);
  EXPECT_EQ(wrote.moved, data.size());
  const iscsi::ScsiOutcome read = backend_.Execute(Rw(false, 10, 300));
  EXPECT_EQ(read.status, iscsi::kScsiGood);
  EXPECT_EQ(read.data_in, data);
  // 64 KiB pieces: 128 + 128 + 44 blocks, each way.
  EXPECT_EQ(Cdbs(), (std::vector<std::string>{"2a 00 00 00 00 0a 00 00 80 00", "2a 00 00 00 00 8a 00 00 80 00",
                                              "2a 00 00 00 01 0a 00 00 2c 00", "28 00 00 00 00 0a 00 00 80 00",
                                              "28 00 00 00 00 8a 00 00 80 00", "28 00 00 00 01 0a 00 00 2c 00"}));
}

TEST_F(BenchLunTest, TheFirstPieceThatFailsAnswersWithWhatMovedBeforeIt) {
  // The second piece runs past the last block.
  const iscsi::ScsiOutcome read = backend_.Execute(Rw(false, kCardBlocks - 200, 300));
  EXPECT_EQ(read.status, iscsi::kScsiCheckCondition);
  EXPECT_EQ(read.moved, 128 * kBlock);
  EXPECT_EQ(read.data_in.size(), 128 * kBlock);
  ASSERT_GE(read.sense.size(), 14u);
  EXPECT_EQ(read.sense[0] & 0x7F, 0x70);
  EXPECT_EQ(Cdbs().size(), 2u) << "nothing is sent after the failing piece";
}

TEST_F(BenchLunTest, SenseIsThePortsAutomaticRequestSenseAndCommandsPassUnchanged) {
  iscsi::ScsiTask unknown;
  unknown.cdb = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // SYNCHRONIZE CACHE(10)
  const iscsi::ScsiOutcome refused = backend_.Execute(unknown);
  EXPECT_EQ(refused.status, iscsi::kScsiCheckCondition);
  ASSERT_GE(refused.sense.size(), 14u);
  EXPECT_EQ(refused.sense[2] & 0x0F, 0x05);
  EXPECT_EQ(refused.sense[12], 0x20) << "invalid command operation code";
  iscsi::ScsiTask inquiry;
  inquiry.cdb = {0x12, 0, 0, 0, 96, 0};
  inquiry.read = true;
  inquiry.expected_length = 96;
  const iscsi::ScsiOutcome answered = backend_.Execute(inquiry);
  EXPECT_EQ(answered.status, iscsi::kScsiGood);
  ASSERT_EQ(answered.data_in.size(), 96u);
  EXPECT_EQ(std::string(answered.data_in.begin() + 8, answered.data_in.begin() + 16), "Kestrel ");
  EXPECT_EQ(Cdbs(), (std::vector<std::string>{"35 00 00 00 00 00 00 00 00 00", "12 00 00 00 60 00"}));
}

TEST_F(BenchLunTest, AResetGoesThroughThePortsResetPathAndTheDiskStillWorks) {
  EXPECT_TRUE(backend_.Reset(iscsi::ResetScope::kLogicalUnit));
  EXPECT_TRUE(session_.TakeViolations().empty());
  // Whatever the reset leaves to report comes first; then reads work.
  backend_.Execute(iscsi::ScsiTask{});
  const iscsi::ScsiOutcome read = backend_.Execute(Rw(false, 0, 8));
  EXPECT_EQ(read.status, iscsi::kScsiGood);
  EXPECT_EQ(read.moved, 8 * kBlock);
}

TEST_F(BenchLunTest, AnInitiatorWritesAndReadsBackThroughTheWholeTarget) {
  iscsi::Portal portal({}, backend_);
  iscsi::Connection connection(portal, "127.0.0.1:3260");
  Initiator initiator(connection);
  initiator.LoginNormal({{"HeaderDigest", "CRC32C"}, {"DataDigest", "CRC32C"}, {"MaxBurstLength", "65536"}});
  const std::uint32_t length = 200 * kBlock;
  const std::vector<std::uint8_t> data = Pattern(length, 0xA5);
  std::vector<std::uint8_t> write_cdb = {0x2A, 0, 0, 0, 0, 50, 0, 0, 200, 0};
  std::vector<iscsi::Pdu> got = initiator.Send(initiator.Command(
      1, write_cdb, false, true, length, std::vector<std::uint8_t>(data.begin(), data.begin() + 8192)));
  while (!got.empty() && got[0].Op() == iscsi::Opcode::kR2t) {
    const std::uint32_t offset = got[0].U32(iscsi::r2t::kBufferOffset);
    const std::uint32_t desired = got[0].U32(iscsi::r2t::kDesiredLength);
    got = initiator.Send(
        Initiator::DataOut(1, got[0].U32(iscsi::field::kTargetTransferTag), offset,
                           std::vector<std::uint8_t>(data.begin() + offset, data.begin() + offset + desired), true));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Op(), iscsi::Opcode::kScsiResponse);
  EXPECT_EQ(got[0].bhs[iscsi::response::kStatus], iscsi::kScsiGood);
  got = initiator.Send(initiator.Command(2, {0x28, 0, 0, 0, 0, 50, 0, 0, 200, 0}, true, false, length));
  std::vector<std::uint8_t> back;
  for (const auto& pdu : got) back.insert(back.end(), pdu.data.begin(), pdu.data.end());
  EXPECT_EQ(back, data);
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.back().Flags() & iscsi::data::kStatusBit, 0);
  EXPECT_TRUE(session_.TakeViolations().empty());
}

}  // namespace
