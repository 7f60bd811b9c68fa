// The SCSI commands that move no card data, through the simulated port
// driver: the status each one completes with, the data it returns and the
// sense data that follows it (the port's automatic REQUEST SENSE after a
// CHECK CONDITION, or an explicit one).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/scsi.h"

namespace {

using sim::RequestPtr;

using namespace sdtest::scsi;

std::vector<std::uint8_t> Cdb6(std::uint8_t opcode, std::uint8_t byte4 = 0) { return {opcode, 0, 0, 0, byte4, 0}; }

std::vector<std::uint8_t> Cdb10(std::uint8_t opcode) { return {opcode, 0, 0, 0, 0, 0, 0, 0, 1, 0}; }

void ExpectCompleted(const sim::Request& request, UCHAR srb_status, UCHAR scsi_status) {
  EXPECT_EQ(request.completions, 1);
  EXPECT_FALSE(request.completed_by_reset);
  EXPECT_EQ(request.SrbStatus(), srb_status);
  EXPECT_EQ(request.ScsiStatus(), scsi_status);
}

class ScsiCommands : public sdtest::LoadedDriver {
 protected:
  RequestPtr Run(RequestPtr request) { return bench->port.Execute(request); }
  std::size_t BusCommands() const { return bench->controller.CommandIndices().size(); }
};

class EmptySlot : public ScsiCommands {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options;
    options.card.kind = sim::SlotCard::kNone;
    return options;
  }
};

// ---------------------------------------------------------------------------
// TEST UNIT READY.

TEST_F(ScsiCommands, FreshAdapterReportsUnitAttentionOnceThenReady) {
  RequestPtr first = bench->TestUnitReady();
  ExpectCompleted(*first, SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
  ExpectAutoSense(*first, kUnitAttention, kAscNone);

  // The port's REQUEST SENSE cleared the condition.
  RequestPtr second = bench->TestUnitReady();
  ExpectCompleted(*second, SRB_STATUS_SUCCESS, SCSISTAT_GOOD);
  EXPECT_FALSE(second->sense_fetched);
}

TEST_F(ScsiCommands, UnitAttentionLastsUntilRequestSenseClearsIt) {
  for (int i = 0; i < 2; ++i) {
    RequestPtr tur = Run(WithoutAutoSense(Request(Cdb6(kTestUnitReady), 0)));
    ExpectCompleted(*tur, SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
  }
  RequestPtr sense = bench->RequestSense(18);
  ExpectCompleted(*sense, SRB_STATUS_SUCCESS, SCSISTAT_GOOD);
  ExpectFixedSense(sense->data, kUnitAttention, kAscNone);

  ExpectCompleted(*bench->TestUnitReady(), SRB_STATUS_SUCCESS, SCSISTAT_GOOD);
  ExpectFixedSense(bench->RequestSense(18)->data, kNoSense, kAscNone);
}

TEST_F(EmptySlot, TestUnitReadyReportsMediumNotPresent) {
  RequestPtr tur = bench->TestUnitReady();
  ExpectCompleted(*tur, SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
  ExpectAutoSense(*tur, kNotReady, kAscMediumNotPresent);
  // Still no card: the answer does not change once the sense is read.
  RequestPtr again = bench->TestUnitReady();
  ExpectCompleted(*again, SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
  ExpectAutoSense(*again, kNotReady, kAscMediumNotPresent);
}

struct Address {
  UCHAR target;
  UCHAR lun;
};

class OtherUnits : public ScsiCommands, public ::testing::WithParamInterface<Address> {};

// Only target 0, LUN 0 is the disk. TEST UNIT READY elsewhere is NOT READY;
// INQUIRY elsewhere times out and writes nothing.
TEST_P(OtherUnits, TestUnitReadyIsNotReadyAndInquiryTimesOut) {
  const Address unit = GetParam();
  // Clear the fresh adapter's unit attention first, so it cannot explain anything.
  ASSERT_EQ(bench->RequestSense(18)->SrbStatus(), SRB_STATUS_SUCCESS);

  RequestPtr tur = Run(Request(Cdb6(kTestUnitReady), 0, unit.target, unit.lun));
  ExpectCompleted(*tur, SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
  ExpectAutoSense(*tur, kNotReady, kAscMediumNotPresent);

  RequestPtr inquiry = Run(Request(Cdb6(kInquiry, 36), 36, unit.target, unit.lun));
  ExpectCompleted(*inquiry, SRB_STATUS_TIMEOUT, SCSISTAT_CHECK_CONDITION);
  ExpectAutoSense(*inquiry, kHardwareError, kAscLunNotSupported);
  EXPECT_EQ(inquiry->data, std::vector<std::uint8_t>(36, kFill));

  // The disk itself is unaffected.
  ExpectCompleted(*bench->TestUnitReady(), SRB_STATUS_SUCCESS, SCSISTAT_GOOD);
}

INSTANTIATE_TEST_SUITE_P(Addresses, OtherUnits,
                         ::testing::Values(Address{0, 1}, Address{1, 0}, Address{1, 1}, Address{0, 7}));

// ---------------------------------------------------------------------------
// REQUEST SENSE.

TEST_F(ScsiCommands, RequestSenseReportsTheLastResultOnce) {
  RequestPtr refused = Run(WithoutAutoSense(Request(Cdb10(0x5A), 8)));
  ExpectCompleted(*refused, SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);

  RequestPtr first = bench->RequestSense(18);
  ExpectCompleted(*first, SRB_STATUS_SUCCESS, SCSISTAT_GOOD);
  ExpectFixedSense(first->data, kIllegalRequest, kAscInvalidOpcode);

  // Bytes the record does not define keep what the buffer held (kFill, so
  // that a driver clearing them shows).
  RequestPtr second = Run(Request(Cdb6(kRequestSense, 18), 18));
  ExpectCompleted(*second, SRB_STATUS_SUCCESS, SCSISTAT_GOOD);
  ExpectFixedSense(second->data, kNoSense, kAscNone);
  const std::vector<std::size_t> untouched = {1, 3, 4, 5, 6, 8, 9, 10, 11, 14, 15, 16, 17};
  for (std::size_t i : untouched) EXPECT_EQ(second->data[i], kFill) << "byte " << i;
}

// A buffer shorter than the 14 bytes the record needs gets the bytes that
// fit; the request still succeeds, consumes the result and clears the unit
// attention.
class ShortRequestSense : public ScsiCommands, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(ShortRequestSense, WritesOnlyWhatFitsAndConsumesTheResult) {
  const std::uint32_t length = GetParam();
  // NOT READY at LUN 1; the fresh adapter's unit attention is still set.
  Run(WithoutAutoSense(Request(Cdb6(kTestUnitReady), 0, 0, 1)));

  RequestPtr sense = Run(Request(Cdb6(kRequestSense, static_cast<std::uint8_t>(length)), length));
  ExpectCompleted(*sense, SRB_STATUS_SUCCESS, SCSISTAT_GOOD);

  std::vector<std::uint8_t> expected(length, kFill);
  const std::vector<std::pair<std::size_t, std::uint8_t>> record = {
      {0, 0xF0}, {2, 0xE0 | kNotReady}, {7, 0x0B}, {12, kAscMediumNotPresent}, {13, 0x00}};
  for (const auto& [offset, value] : record)
    if (offset < length) expected[offset] = value;
  EXPECT_EQ(sense->data, expected);

  ExpectCompleted(*bench->TestUnitReady(), SRB_STATUS_SUCCESS, SCSISTAT_GOOD);
  ExpectFixedSense(bench->RequestSense(18)->data, kNoSense, kAscNone);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShortRequestSense,
                         ::testing::Values(0u, 1u, 2u, 3u, 7u, 8u, 12u, 13u, 14u, 18u, 40u));

TEST_F(ScsiCommands, RequestSenseWithoutBufferStillConsumesTheResult) {
  Run(WithoutAutoSense(Request(Cdb10(0x35), 0)));
  RequestPtr sense = Request(Cdb6(kRequestSense, 18), 18);
  sense->null_buffer = true;
  ExpectCompleted(*Run(sense), SRB_STATUS_SUCCESS, SCSISTAT_GOOD);
  ExpectFixedSense(bench->RequestSense(18)->data, kNoSense, kAscNone);
}

// ---------------------------------------------------------------------------
// INQUIRY.

struct InquiryCase {
  std::uint32_t length;
  bool removable;  // byte 1
  bool vendor;     // bytes 8..15
  bool product;    // bytes 16..31
  bool revision;   // bytes 32..35
};

class InquiryLengths : public ScsiCommands, public ::testing::WithParamInterface<InquiryCase> {};

// The buffer is zero-filled, then each field that fits wholly is written;
// nothing lies beyond byte 35 and the additional length (byte 4) is 0.
TEST_P(InquiryLengths, ReturnsTheFieldsThatFit) {
  const InquiryCase c = GetParam();
  RequestPtr inquiry = Run(Request(Cdb6(kInquiry, 0xFF), c.length));
  ExpectCompleted(*inquiry, SRB_STATUS_SUCCESS, SCSISTAT_GOOD);

  std::vector<std::uint8_t> expected(c.length, 0);
  auto put = [&](std::size_t offset, const std::string& text) {
    std::copy(text.begin(), text.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset));
  };
  if (c.removable) expected[1] = 0x80;
  if (c.vendor) put(8, "Kestrel ");
  if (c.product) put(16, "Wrenwood Disk   ");
  if (c.revision) put(32, "0000");
  EXPECT_EQ(inquiry->data, expected);
  if (c.length > 4) {
    EXPECT_EQ(inquiry->data[4], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, InquiryLengths,
    ::testing::Values(InquiryCase{0, false, false, false, false}, InquiryCase{1, false, false, false, false},
                      InquiryCase{2, true, false, false, false}, InquiryCase{15, true, false, false, false},
                      InquiryCase{16, true, true, false, false}, InquiryCase{31, true, true, false, false},
                      InquiryCase{32, true, true, true, false}, InquiryCase{35, true, true, true, false},
                      InquiryCase{36, true, true, true, true}, InquiryCase{64, true, true, true, true}));

TEST_F(ScsiCommands, InquiryWithoutBufferSucceedsAndWritesNothing) {
  RequestPtr inquiry = Request(Cdb6(kInquiry, 36), 36);
  inquiry->null_buffer = true;
  ExpectCompleted(*Run(inquiry), SRB_STATUS_SUCCESS, SCSISTAT_GOOD);
}

// ---------------------------------------------------------------------------
// MODE SENSE(6): a 4-byte header, the write-protect bit from the slot's tab.

struct ModeSenseCase {
  std::uint32_t length;
  bool protected_tab;
};

class ModeSense : public ScsiCommands, public ::testing::WithParamInterface<ModeSenseCase> {};

TEST_P(ModeSense, CopiesTheHeaderUpToTheBufferLength) {
  const ModeSenseCase c = GetParam();
  bench->Card()->SetWriteProtectTab(c.protected_tab);
  const std::size_t before = BusCommands();

  RequestPtr mode = Run(Request(Cdb6(kModeSense6, 0xFF), c.length));
  ExpectCompleted(*mode, SRB_STATUS_SUCCESS, SCSISTAT_GOOD);

  const std::vector<std::uint8_t> header = {0x03, 0x00, static_cast<std::uint8_t>(c.protected_tab ? 0x80 : 0), 0x00};
  std::vector<std::uint8_t> expected(c.length, kFill);
  std::copy_n(header.begin(), std::min<std::size_t>(c.length, header.size()), expected.begin());
  EXPECT_EQ(mode->data, expected);
  EXPECT_EQ(BusCommands(), before);
  // The protection test does not linger as a result.
  ExpectFixedSense(bench->RequestSense(18)->data, kNoSense, kAscNone);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ModeSense,
                         ::testing::Values(ModeSenseCase{0, false}, ModeSenseCase{1, false}, ModeSenseCase{2, false},
                                           ModeSenseCase{3, true}, ModeSenseCase{4, false}, ModeSenseCase{4, true},
                                           ModeSenseCase{255, false}, ModeSenseCase{255, true}));

// ---------------------------------------------------------------------------
// START STOP UNIT: whatever its bits, it releases the exclusive lock, forces
// the indicator off and switches the card enable off.

// The vendor lock, taken through the exclusive pass-through path.
RequestPtr TakeLockRequest() {
  std::vector<std::uint8_t> cdb(16, 0);
  cdb[0] = 0xD0;
  cdb[2] = 0;  // take the lock
  std::memcpy(&cdb[9], "KES_SD", 6);
  return Request(cdb, 16);
}

class StartStopUnit : public ScsiCommands, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(StartStopUnit, ReleasesTheLockDarkensTheIndicatorAndDisablesTheCard) {
  RequestPtr lock = Run(TakeLockRequest());
  ExpectCompleted(*lock, SRB_STATUS_SUCCESS, SCSISTAT_GOOD);
  ASSERT_EQ(lock->data[0], 0) << "the lock was not taken";
  RequestPtr blocked = bench->ReadCapacity();
  ExpectCompleted(*blocked, SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
  ASSERT_TRUE(bench->controller.CardEnabled());

  bench->controller.ClearTrace();
  const std::size_t before = BusCommands();
  RequestPtr stop = Run(Request(Cdb6(kStartStopUnit, GetParam()), 0));
  ExpectCompleted(*stop, SRB_STATUS_SUCCESS, SCSISTAT_GOOD);

  EXPECT_EQ(bench->controller.Writes(sim::hc::kActivity), std::vector<std::uint32_t>{0});
  EXPECT_FALSE(bench->controller.ActivityLit());
  EXPECT_EQ(Adapter()->Host.ActivityCount, 0);
  EXPECT_EQ(bench->controller.Writes(sim::hc::kCardEnable), std::vector<std::uint32_t>{sim::hc::kCardEnableOff});
  EXPECT_FALSE(bench->controller.CardEnabled());
  EXPECT_EQ(BusCommands(), before);

  // The disk path reaches the card's record again.
  ExpectCompleted(*bench->ReadCapacity(), SRB_STATUS_SUCCESS, SCSISTAT_GOOD);
}

// CDB byte 4: stop, START, LOEJ, START with LOEJ.
INSTANTIATE_TEST_SUITE_P(Bits, StartStopUnit, ::testing::Values(0x00, 0x01, 0x02, 0x03));

// ---------------------------------------------------------------------------
// Commands without a card in the slot.

struct NoCardCase {
  const char* name;
  std::vector<std::uint8_t> cdb;
  std::uint32_t length;
  UCHAR srb_status;
};

class NoCardCommands : public EmptySlot, public ::testing::WithParamInterface<NoCardCase> {};

TEST_P(NoCardCommands, AnswerWithoutTouchingTheBus) {
  const NoCardCase& c = GetParam();
  // Clear the fresh adapter's unit attention.
  ASSERT_EQ(bench->RequestSense(18)->SrbStatus(), SRB_STATUS_SUCCESS);
  const std::size_t before = BusCommands();

  RequestPtr request = Run(Request(c.cdb, c.length));
  if (c.srb_status == SRB_STATUS_SUCCESS) {
    ExpectCompleted(*request, SRB_STATUS_SUCCESS, SCSISTAT_GOOD);
  } else {
    ExpectCompleted(*request, c.srb_status, SCSISTAT_CHECK_CONDITION);
    ExpectAutoSense(*request, kNotReady, kAscMediumNotPresent);
    EXPECT_EQ(request->data, std::vector<std::uint8_t>(c.length, kFill));
  }
  EXPECT_EQ(BusCommands(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, NoCardCommands,
    ::testing::Values(NoCardCase{"PreventAllow", {kPreventAllow, 0, 0, 0, 1, 0}, 0, SRB_STATUS_SUCCESS},
                      NoCardCase{"Verify", {kVerify10, 0, 0, 0, 0, 8, 0, 0, 4, 0}, 0, SRB_STATUS_SUCCESS},
                      NoCardCase{"ModeSense", {kModeSense6, 0, 0x3F, 0, 4, 0}, 4, SRB_STATUS_SUCCESS},
                      NoCardCase{"Inquiry", {kInquiry, 0, 0, 0, 36, 0}, 36, SRB_STATUS_SUCCESS},
                      NoCardCase{"TestUnitReady", {kTestUnitReady, 0, 0, 0, 0, 0}, 0, SRB_STATUS_ERROR},
                      NoCardCase{"ReadCapacity", {kReadCapacity, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, SRB_STATUS_ERROR},
                      NoCardCase{"Read10", {kRead10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, SRB_STATUS_ERROR},
                      NoCardCase{"Write10", {kWrite10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, SRB_STATUS_ERROR}),
    [](const ::testing::TestParamInfo<NoCardCase>& info) { return info.param.name; });

TEST_F(ScsiCommands, VerifyAndPreventAllowDoNotTouchTheCard) {
  const std::size_t before = BusCommands();
  ExpectCompleted(*Run(Request({kVerify10, 0, 0, 0, 0, 8, 0, 0, 4, 0}, 0)), SRB_STATUS_SUCCESS, SCSISTAT_GOOD);
  ExpectCompleted(*Run(Request({kPreventAllow, 0, 0, 0, 1, 0}, 0)), SRB_STATUS_SUCCESS, SCSISTAT_GOOD);
  EXPECT_EQ(BusCommands(), before);
}

// ---------------------------------------------------------------------------
// Operation codes the disk does not answer: ILLEGAL REQUEST with INVALID
// COMMAND OPERATION CODE, which tells a client to do without the command.

struct UnsupportedCase {
  const char* name;
  std::vector<std::uint8_t> cdb;
};

class UnsupportedOpcodes : public ScsiCommands, public ::testing::WithParamInterface<UnsupportedCase> {};

TEST_P(UnsupportedOpcodes, CompleteWithIllegalRequest) {
  const std::size_t before = BusCommands();
  RequestPtr request = Run(Request(GetParam().cdb, 64));
  ExpectCompleted(*request, SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION);
  ExpectAutoSense(*request, kIllegalRequest, kAscInvalidOpcode);
  EXPECT_EQ(request->data, std::vector<std::uint8_t>(64, kFill));
  EXPECT_EQ(BusCommands(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Opcodes, UnsupportedOpcodes,
    ::testing::Values(UnsupportedCase{"ModeSense10", {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 64, 0}},
                      UnsupportedCase{"Read6", {0x08, 0, 0, 0, 1, 0}}, UnsupportedCase{"Write6", {0x0A, 0, 0, 0, 1, 0}},
                      UnsupportedCase{"SynchronizeCache", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      UnsupportedCase{"ReportLuns", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}},
                      UnsupportedCase{"WriteSame10", {0x41, 0, 0, 0, 0, 8, 0, 0, 1, 0}},
                      UnsupportedCase{"ReadCapacity16", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}}),
    [](const ::testing::TestParamInfo<UnsupportedCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Where a request ends: a refused READ(10) inside the dispatch, an accepted
// one in the interrupt routine.

TEST_F(EmptySlot, RefusedReadCompletesBeforeStartReturns) {
  RequestPtr read = Request(Cdb10(kRead10), 512);
  bench->port.Submit(read);
  bench->port.RunFor(0);
  EXPECT_EQ(read->completions, 1);
  EXPECT_EQ(read->SrbStatus(), SRB_STATUS_ERROR);
  bench->port.Run();
}

TEST_F(ScsiCommands, AcceptedReadStaysInProgressUntilItsDataHasMoved) {
  RequestPtr read = Request(Cdb10(kRead10), 4096);
  bench->port.Submit(read);
  bench->port.RunFor(0);
  EXPECT_EQ(read->completions, 0);
  EXPECT_EQ(Adapter()->CurrentSrb != nullptr, true);
  bench->port.Run();
  ExpectCompleted(*read, SRB_STATUS_SUCCESS, SCSISTAT_GOOD);
}

}  // namespace
