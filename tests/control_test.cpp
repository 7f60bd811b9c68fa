// The vendor control interface seen from an application: the framing of
// requests on the IOCTL and CDB paths (header signature, control codes,
// opcodes, short buffers, the handshake), the device-information block and
// the three diagnostic dumps. Pass-through sub-operations are in
// passthrough_test.cpp.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "driver/control/context_layout.h"
#include "driver/miniport/adapter.h"
#include "sim/bench.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/scsi.h"
#include "tests/support/vendor_requests.h"

namespace {

using namespace sdtest::vendor;
using sim::RequestPtr;

using sdtest::scsi::kDataProtect;
using sdtest::scsi::kHardwareError;
using sdtest::scsi::kIllegalRequest;
using sdtest::scsi::kNoSense;
using sdtest::scsi::Sense;
using sdtest::scsi::SenseOf;
constexpr std::uint8_t kWriteProtectedAsc = sdtest::scsi::kAscWriteProtected;

// The device-information flags.
constexpr std::uint32_t kFlagActive = 0x01;
constexpr std::uint32_t kFlagPresent = 0x02;
constexpr std::uint32_t kTypeSd = 0x08;
constexpr std::uint32_t kTypeMmc = 0x0C;
constexpr std::uint32_t kFlagWriteProtected = 0x20;

class ControlTest : public sdtest::LoadedDriver {
 protected:
  RequestPtr Run(const RequestPtr& request) { return bench->port.Execute(request); }

  // What REQUEST SENSE reports now (and so what the last result was).
  Sense SenseNow() {
    RequestPtr sense = bench->RequestSense();
    EXPECT_EQ(sense->SrbStatus(), SRB_STATUS_SUCCESS);
    return SenseOf(sense->data);
  }

  // Starts every test from a consumed result.
  void SetUp() override {
    sdtest::LoadedDriver::SetUp();
    SenseNow();
  }
};

class NoCardControl : public ControlTest {
  sim::BenchOptions Options() override {
    sim::BenchOptions options;
    options.card.kind = sim::SlotCard::kNone;
    return options;
  }
};

void ExpectEqualBytes(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& expected,
                      const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_EQ(actual[i], expected[i]) << what << ": byte " << i;
}

std::vector<std::uint8_t> WithReturnCode(std::vector<std::uint8_t> bytes, std::uint32_t code) {
  PutLe32(&bytes[kReturnCodeOffset], code);
  return bytes;
}

// ---------------------------------------------------------------------------
// The header signature.

struct SignatureCase {
  const char* name;
  std::string signature;
  std::uint32_t length;
};

class HeaderSignature : public ControlTest, public ::testing::WithParamInterface<SignatureCase> {};

// Another program's header (disk-health tools probe every adapter with
// their own signature) is not ours: the request is refused as one the
// driver does not recognize, the buffer comes back as it went, its command
// (here: take the lock) is not carried out, and the sense a REQUEST SENSE
// would report is the one from before.
TEST_P(HeaderSignature, RefusedAsInvalidRequestAndNothingTouched) {
  const SignatureCase& c = GetParam();
  // A failed write leaves a sense to be fetched.
  RequestPtr write =
      sdtest::scsi::WithoutAutoSense(sim::MakeScsiRequest({0x2A, 0, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 1, 0}, 512));
  write->srb.SrbFlags = SRB_FLAGS_DATA_OUT;
  ASSERT_NE(Run(write)->SrbStatus(), SRB_STATUS_SUCCESS);
  RequestPtr request = IoctlRequest(kControlCommand, CommandBlock(kOpExclusive, 0), c.length, c.signature);
  const std::vector<std::uint8_t> before = request->data;
  Run(request);

  EXPECT_EQ(request->completions, 1);
  EXPECT_EQ(request->SrbStatus(), SRB_STATUS_INVALID_REQUEST);
  EXPECT_EQ(request->ScsiStatus(), SCSISTAT_GOOD);
  ExpectEqualBytes(request->data, before, "buffer");
  EXPECT_FALSE(request->sense_fetched);
  EXPECT_EQ(SenseNow().asc, sdtest::scsi::kAscLbaOutOfRange) << "the sense before is still there";
  // The lock was not taken: the disk path still reaches the card.
  EXPECT_EQ(bench->Read10(0, 512)->SrbStatus(), SRB_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Signatures, HeaderSignature,
                         ::testing::Values(SignatureCase{"LastByte", "KESSDCTX", 128},
                                           SignatureCase{"LastByteShortBuffer", "KESSDCTX", 28},
                                           SignatureCase{"SignatureOnly", "KESSDCTX", 12},
                                           SignatureCase{"FirstByte", "XESSDCTL", 64},
                                           SignatureCase{"LowerCase", "kessdctl", 64},
                                           SignatureCase{"SevenBytes", std::string("KESSDCT\0", 8), 64},
                                           SignatureCase{"DiskHealthProbe", "SCSIDISK", 572}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Short buffers on the IOCTL path. The block asks for the card information
// on the exclusive path, which a fresh adapter refuses as data protect: the
// status block and REQUEST SENSE show where that result went.

struct LengthCase {
  std::uint32_t length;
  bool return_code_written;
  std::uint32_t return_code;
  UCHAR srb_status;
  bool status_block;
  Sense sense_after;
};

class IoctlLength : public ControlTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(IoctlLength, WritesOnlyWhatTheBufferHolds) {
  const LengthCase& c = GetParam();
  RequestPtr request = IoctlRequest(kControlCommand, CommandBlock(kOpExclusive, 2), c.length);
  std::vector<std::uint8_t> expected = request->data;
  Run(request);

  EXPECT_EQ(request->completions, 1);
  EXPECT_EQ(request->SrbStatus(), c.srb_status);
  EXPECT_EQ(request->ScsiStatus(), c.srb_status == SRB_STATUS_SUCCESS ? SCSISTAT_GOOD : SCSISTAT_CHECK_CONDITION);
  if (c.return_code_written) expected = WithReturnCode(expected, c.return_code);
  if (c.status_block) {
    const std::uint8_t block[kStatusLength] = {kDataProtect, 0, kWriteProtectedAsc, 0};
    std::memcpy(&expected[kIoctlStatusOffset], block, sizeof(block));
  }
  ExpectEqualBytes(request->data, expected, "buffer of " + std::to_string(c.length));
  const Sense sense = SenseNow();
  EXPECT_EQ(sense.key, c.sense_after.key);
  EXPECT_EQ(sense.asc, c.sense_after.asc);
}

constexpr Sense kRefusal{kIllegalRequest, 0x00};
constexpr Sense kProtect{kDataProtect, kWriteProtectedAsc};
constexpr Sense kConsumed{kNoSense, 0x00};

INSTANTIATE_TEST_SUITE_P(Lengths, IoctlLength,
                         ::testing::Values(
                             // No ReturnCode field: nothing at all is written.
                             LengthCase{0, false, 0, SRB_STATUS_ERROR, false, kRefusal},
                             LengthCase{23, false, 0, SRB_STATUS_ERROR, false, kRefusal},
                             // ReturnCode fits, the header does not.
                             LengthCase{24, true, kReturnRefused, SRB_STATUS_ERROR, false, kRefusal},
                             LengthCase{27, true, kReturnRefused, SRB_STATUS_ERROR, false, kRefusal},
                             // A header without a whole command block.
                             LengthCase{28, true, kReturnRefused, SRB_STATUS_ERROR, false, kRefusal},
                             LengthCase{43, true, kReturnRefused, SRB_STATUS_ERROR, false, kRefusal},
                             // Accepted, but no room for the status block: the result stays for
                             // REQUEST SENSE.
                             LengthCase{44, true, kReturnAccepted, SRB_STATUS_SUCCESS, false, kProtect},
                             LengthCase{59, true, kReturnAccepted, SRB_STATUS_SUCCESS, false, kProtect},
                             // The status block fits and takes the result.
                             LengthCase{60, true, kReturnAccepted, SRB_STATUS_SUCCESS, true, kConsumed},
                             LengthCase{61, true, kReturnAccepted, SRB_STATUS_SUCCESS, true, kConsumed}),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param.length); });

TEST_F(ControlTest, IoctlWithoutDataBufferIsRefused) {
  RequestPtr request = IoctlRequest(kControlCommand, CommandBlock(kOpShared, 5), 64);
  request->null_buffer = true;
  Run(request);
  EXPECT_EQ(request->completions, 1);
  EXPECT_EQ(request->SrbStatus(), SRB_STATUS_ERROR);
  EXPECT_EQ(request->ScsiStatus(), SCSISTAT_CHECK_CONDITION);
  EXPECT_EQ(SenseNow().key, kIllegalRequest);
}

// ---------------------------------------------------------------------------
// Control codes and opcodes on the IOCTL path.

struct RouteCase {
  std::uint32_t control_code;
  std::uint8_t opcode;
  std::uint8_t sub_operation;
  bool accepted;
};

class IoctlRoute : public ControlTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(IoctlRoute, AcceptsOnlyTheOpcodesOfItsControlCode) {
  const RouteCase& c = GetParam();
  RequestPtr request = IoctlRequest(c.control_code, CommandBlock(c.opcode, c.sub_operation), 128);
  const std::vector<std::uint8_t> before = request->data;
  Run(request);

  EXPECT_EQ(request->completions, 1);
  if (c.accepted) {
    EXPECT_EQ(ReturnCode(*request), kReturnAccepted);
    EXPECT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(request->ScsiStatus(), SCSISTAT_GOOD);
    EXPECT_EQ(SenseNow().key, kNoSense);
    return;
  }
  EXPECT_EQ(request->SrbStatus(), SRB_STATUS_ERROR);
  EXPECT_EQ(request->ScsiStatus(), SCSISTAT_CHECK_CONDITION);
  // Nothing but the refusal is written: no status block, no output.
  ExpectEqualBytes(request->data, WithReturnCode(before, kReturnRefused), "buffer");
  const Sense sense = SenseNow();
  EXPECT_EQ(sense.key, kIllegalRequest);
  EXPECT_EQ(sense.asc, 0x00);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, IoctlRoute,
    ::testing::Values(
        // The command control code takes every vendor opcode.
        RouteCase{kControlCommand, kOpExclusive, 5, true}, RouteCase{kControlCommand, kOpInformation, 0, true},
        RouteCase{kControlCommand, kOpDiagnostic, 4, true}, RouteCase{kControlCommand, kOpShared, 5, true},
        RouteCase{kControlCommand, kOpHandshake, 0, true}, RouteCase{kControlCommand, 0xD4, 5, false},
        RouteCase{kControlCommand, 0xCF, 5, false}, RouteCase{kControlCommand, 0xFE, 0, false},
        RouteCase{kControlCommand, 0x28, 0, false},  // READ(10) is no vendor opcode
        RouteCase{kControlCommand, 0x00, 0, false},
        // The handshake control code takes the handshake only.
        RouteCase{kControlHandshake, kOpHandshake, 0, true}, RouteCase{kControlHandshake, kOpExclusive, 5, false},
        RouteCase{kControlHandshake, kOpInformation, 0, false}, RouteCase{kControlHandshake, kOpDiagnostic, 4, false},
        RouteCase{kControlHandshake, kOpShared, 5, false}, RouteCase{kControlHandshake, 0xD4, 0, false},
        // Any other control code takes nothing.
        RouteCase{0x8000C004, kOpHandshake, 0, false}, RouteCase{0x8000C004, kOpInformation, 0, false},
        RouteCase{0x0000C000, kOpShared, 5, false}, RouteCase{0x8000C01C, kOpHandshake, 0, false},
        RouteCase{0x00000000, kOpHandshake, 0, false}, RouteCase{0xFFFFFFFF, kOpExclusive, 5, false}),
    [](const auto& info) {
      char name[40];
      std::snprintf(name, sizeof name, "Code%08X_Op%02X", info.param.control_code, info.param.opcode);
      return std::string(name);
    });

// On the CDB path the opcode alone routes; a CDB with another opcode in the
// vendor range is an unknown SCSI command.
struct CdbRouteCase {
  std::uint8_t opcode;
  std::uint8_t sub_operation;
  bool accepted;
};

class CdbRoute : public ControlTest, public ::testing::WithParamInterface<CdbRouteCase> {};

TEST_P(CdbRoute, RoutesByOpcode) {
  const CdbRouteCase& c = GetParam();
  RequestPtr request = CdbRequest(CommandBlock(c.opcode, c.sub_operation), 64);
  Run(request);
  EXPECT_EQ(request->completions, 1);
  if (c.accepted) {
    EXPECT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(request->ScsiStatus(), SCSISTAT_GOOD);
    return;
  }
  EXPECT_EQ(request->SrbStatus(), SRB_STATUS_ERROR);
  EXPECT_EQ(request->ScsiStatus(), SCSISTAT_CHECK_CONDITION);
  ASSERT_TRUE(request->sense_fetched);
  EXPECT_EQ(SenseOf(request->sense).key, kIllegalRequest);
}

INSTANTIATE_TEST_SUITE_P(Routes, CdbRoute,
                         ::testing::Values(CdbRouteCase{kOpExclusive, 5, true}, CdbRouteCase{kOpInformation, 0, true},
                                           CdbRouteCase{kOpDiagnostic, 4, true}, CdbRouteCase{kOpShared, 5, true},
                                           // 0xFF without the name is a refused handshake.
                                           CdbRouteCase{kOpHandshake, 0, false}, CdbRouteCase{0xD4, 5, false},
                                           CdbRouteCase{0xCF, 5, false}, CdbRouteCase{0xFE, 0, false}),
                         [](const auto& info) {
                           char name[16];
                           std::snprintf(name, sizeof name, "Op%02X", info.param.opcode);
                           return std::string(name);
                         });

// ---------------------------------------------------------------------------
// The handshake.

struct HandshakeCase {
  const char* name;
  Path path;
  std::uint32_t control_code;  // IOCTL: the request's; CDB: the header's in the buffer
  std::string header_signature;
  std::string cdb_name;  // CDB path: the name and where it sits
  std::size_t name_at;
  std::uint32_t length;
  bool null_buffer;
  UCHAR cdb_length;
  bool accepted;
};

class Handshake : public ControlTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(Handshake, AnswersInTheHeaderReturnCode) {
  const HandshakeCase& c = GetParam();
  RequestPtr request;
  if (c.path == Path::kIoctl) {
    request = IoctlRequest(c.control_code, CommandBlock(kOpHandshake, 0, 0, ""), c.length, c.header_signature);
  } else {
    request = CdbRequest(HandshakeBlock(c.cdb_name, c.name_at), c.length);
    request->data = BufferWith(ControlHeader(c.control_code, c.header_signature), c.length);
    request->srb.CdbLength = c.cdb_length;
  }
  request->null_buffer = c.null_buffer;
  const std::vector<std::uint8_t> before = request->data;
  Run(request);

  EXPECT_EQ(request->completions, 1);
  if (c.accepted) {
    EXPECT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(request->ScsiStatus(), SCSISTAT_GOOD);
    // Only ReturnCode is written.
    ExpectEqualBytes(request->data, WithReturnCode(before, kReturnAccepted), "buffer");
    return;
  }
  EXPECT_EQ(request->SrbStatus(), SRB_STATUS_ERROR);
  EXPECT_EQ(request->ScsiStatus(), SCSISTAT_CHECK_CONDITION);
  if (!c.null_buffer && c.length >= kHeaderLength) {
    ExpectEqualBytes(request->data, WithReturnCode(before, kReturnRefused), "buffer");
  } else {
    ExpectEqualBytes(request->data, before, "buffer without a whole header");
  }
  if (c.path == Path::kCdb) {
    ASSERT_TRUE(request->sense_fetched);
    EXPECT_EQ(SenseOf(request->sense).key, kIllegalRequest);
  } else {
    EXPECT_EQ(SenseNow().key, kIllegalRequest);
  }
}

const std::string kSig(kHeaderSignature);
const std::string kName(kHandshakeName);

INSTANTIATE_TEST_SUITE_P(
    Handshakes, Handshake,
    ::testing::Values(
        HandshakeCase{"IoctlHandshakeCode", Path::kIoctl, kControlHandshake, kSig, "", 0, 44, false, 0, true},
        HandshakeCase{"IoctlCommandCode", Path::kIoctl, kControlCommand, kSig, "", 0, 44, false, 0, true},
        HandshakeCase{"IoctlLongBuffer", Path::kIoctl, kControlHandshake, kSig, "", 0, 128, false, 0, true},
        HandshakeCase{"IoctlNoWholeBlock", Path::kIoctl, kControlHandshake, kSig, "", 0, 43, false, 0, false},
        // The CDB path is ours whatever the header says: a foreign header is
        // refused in ReturnCode, as before.
        HandshakeCase{"Cdb", Path::kCdb, kControlHandshake, kSig, kName, 1, 28, false, 16, true},
        HandshakeCase{"CdbLongBuffer", Path::kCdb, kControlHandshake, kSig, kName, 1, 64, false, 16, true},
        HandshakeCase{"CdbLengthNotExamined", Path::kCdb, kControlHandshake, kSig, kName, 1, 28, false, 1, true},
        HandshakeCase{"CdbCommandCode", Path::kCdb, kControlCommand, kSig, kName, 1, 28, false, 16, false},
        HandshakeCase{"CdbOtherCode", Path::kCdb, 0x8000C019, kSig, kName, 1, 28, false, 16, false},
        HandshakeCase{"CdbNameLastByte", Path::kCdb, kControlHandshake, kSig, "KESTREX", 1, 28, false, 16, false},
        HandshakeCase{"CdbNameShifted", Path::kCdb, kControlHandshake, kSig, kName, 2, 28, false, 16, false},
        HandshakeCase{"CdbHeaderSignature", Path::kCdb, kControlHandshake, "KESSDCTX", kName, 1, 28, false, 16, false},
        HandshakeCase{"CdbBufferShort", Path::kCdb, kControlHandshake, kSig, kName, 1, 27, false, 16, false},
        HandshakeCase{"CdbBufferEmpty", Path::kCdb, kControlHandshake, kSig, kName, 1, 0, false, 16, false},
        HandshakeCase{"CdbNoBuffer", Path::kCdb, kControlHandshake, kSig, kName, 1, 64, true, 16, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Device information.

struct Information {
  std::uint32_t flags;
  std::uint32_t capacity;
  std::uint32_t reserved;
};

Information ReadInformation(const sim::Request& request, Path path) {
  const std::size_t at = OutputOffset(path);
  return {Le32(request.data, at), Le32(request.data, at + 4), Le32(request.data, at + 8)};
}

class InformationFixture : public ControlTest {
 protected:
  // Device information with an output area of `output` bytes; checks the
  // request succeeded and that nothing beyond the block changed.
  Information Ask(Path path, std::uint32_t output = 24, std::string_view signature = kBlockSignature) {
    RequestPtr request = OutputRequest(path, kOpInformation, 0, output, signature);
    std::vector<std::uint8_t> expected = request->data;
    Run(request);
    EXPECT_EQ(request->completions, 1);
    EXPECT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(request->ScsiStatus(), SCSISTAT_GOOD);
    if (path == Path::kIoctl) {
      EXPECT_EQ(ReturnCode(*request), kReturnAccepted);
      expected = WithReturnCode(expected, kReturnAccepted);
    }
    const std::size_t at = OutputOffset(path);
    std::copy_n(request->data.begin() + static_cast<std::ptrdiff_t>(at), 12,
                expected.begin() + static_cast<std::ptrdiff_t>(at));
    // Bytes 44..59 on the IOCTL path and everything after the block keep
    // what the caller put there.
    ExpectEqualBytes(request->data, expected, "buffer outside the block");
    return ReadInformation(*request, path);
  }
};

class InformationTest : public InformationFixture, public ::testing::WithParamInterface<Path> {
 protected:
  Information Ask(std::uint32_t output = 24, std::string_view signature = kBlockSignature) {
    return InformationFixture::Ask(GetParam(), output, signature);
  }
};

// The block describes the card in the slot: its type, presence and write
// protection in the flags, and the capacity of an SD card (zero for the
// others).
struct CardInformationCase {
  const char* name;
  sim::SlotCard kind;
  std::uint64_t capacity;
  bool write_protect_tab;
  std::uint32_t flags;
  std::uint32_t reported_capacity;
};

class InformationByCard : public InformationFixture,
                          public ::testing::WithParamInterface<std::tuple<CardInformationCase, Path>> {
  sim::BenchOptions Options() override {
    const CardInformationCase& c = std::get<0>(GetParam());
    sim::BenchOptions options;
    options.card.kind = c.kind;
    if (c.capacity != 0) options.card.capacity = c.capacity;
    options.card.config.write_protect_tab = c.write_protect_tab;
    return options;
  }
};

TEST_P(InformationByCard, DescribesTheCardInTheSlot) {
  const auto& [c, path] = GetParam();
  const Information info = Ask(path);
  EXPECT_EQ(info.flags, c.flags);
  EXPECT_EQ(info.capacity, c.reported_capacity);
  EXPECT_EQ(info.reserved, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, InformationByCard,
    ::testing::Combine(::testing::Values(CardInformationCase{"WritableSdCard", sim::SlotCard::kSd, 64ull << 20, false,
                                                             0x0000000Au, 64u << 20},
                                         CardInformationCase{"NoCard", sim::SlotCard::kNone, 0, false, 0, 0},
                                         CardInformationCase{"WriteProtectedMultiMediaCard", sim::SlotCard::kMmc,
                                                             16ull << 20, true, 0x0000002Eu, 0}),
                       ::testing::Values(Path::kIoctl, Path::kCdb)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + PathName(std::get<1>(info.param));
    });

// The flags' composition, as the table above spells it in numbers.
static_assert((kTypeSd | kFlagPresent) == 0x0000000Au);
static_assert((kTypeMmc | kFlagPresent | kFlagWriteProtected) == 0x0000002Eu);

TEST_P(InformationTest, ActiveWhileTheLockIsFreshUntilADataCommandEnds) {
  const Path path = GetParam();
  Run(PassThrough(path, kOpExclusive, 0, 0, 0));
  EXPECT_EQ(Ask().flags, kTypeSd | kFlagPresent | kFlagActive);
  // A data command through the lock ends with the indicator off.
  RequestPtr read = Run(PassThrough(path, kOpExclusive, 18, 0, 512));
  EXPECT_EQ(ReadStatus(*read, path).sense_key, 0);
  EXPECT_EQ(Ask().flags, kTypeSd | kFlagPresent);
  // The shared path sets it on entry and clears it when it completes a
  // sub-operation without data.
  Run(PassThrough(path, kOpExclusive, 1, 0, 0));
  Run(PassThrough(path, kOpShared, 5, 0, 0));
  EXPECT_EQ(Ask().flags, kTypeSd | kFlagPresent);
}

TEST_P(InformationTest, ForeignBlockSignatureGivesZeros) {
  const Information info = Ask(12, "KES_SX");
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.capacity, 0u);
  EXPECT_EQ(info.reserved, 0u);
}

// An output area below 12 bytes is refused and nothing is written: on the
// CDB path as a bad length, on the IOCTL path as a refused request.
TEST_P(InformationTest, ShortOutputAreaWritesNothing) {
  const Path path = GetParam();
  for (std::uint32_t output : {0u, 1u, 11u}) {
    SCOPED_TRACE("output area " + std::to_string(output));
    RequestPtr request = OutputRequest(path, kOpInformation, 0, output);
    const std::vector<std::uint8_t> before = request->data;
    Run(request);
    EXPECT_EQ(request->completions, 1);
    EXPECT_EQ(request->SrbStatus(), SRB_STATUS_ERROR);
    EXPECT_EQ(request->ScsiStatus(), SCSISTAT_CHECK_CONDITION);
    if (path == Path::kIoctl) {
      ExpectEqualBytes(request->data, WithReturnCode(before, kReturnRefused), "buffer");
      EXPECT_EQ(SenseNow().key, kIllegalRequest);
    } else {
      ExpectEqualBytes(request->data, before, "buffer");
      ASSERT_TRUE(request->sense_fetched);
      EXPECT_EQ(SenseOf(request->sense).key, kHardwareError);
    }
  }
}

TEST_F(ControlTest, InformationWithoutDataBufferIsABadLength) {
  RequestPtr request = CdbRequest(CommandBlock(kOpInformation), 12);
  request->null_buffer = true;
  Run(request);
  EXPECT_EQ(request->SrbStatus(), SRB_STATUS_ERROR);
  ASSERT_TRUE(request->sense_fetched);
  EXPECT_EQ(SenseOf(request->sense).key, kHardwareError);
}

INSTANTIATE_TEST_SUITE_P(Paths, InformationTest, ::testing::Values(Path::kIoctl, Path::kCdb),
                         [](const auto& info) { return std::string(PathName(info.param)); });

// ---------------------------------------------------------------------------
// Diagnostic dumps.

class DumpTest : public ControlTest, public ::testing::WithParamInterface<Path> {
 protected:
  // A dump with an output area of `output` bytes; returns the request after
  // checking that it succeeded without touching anything before the output.
  RequestPtr Dump(std::uint8_t sub_operation, std::uint32_t output, std::string_view signature = kBlockSignature) {
    const Path path = GetParam();
    RequestPtr request = OutputRequest(path, kOpDiagnostic, sub_operation, output, signature);
    const std::vector<std::uint8_t> before = request->data;
    Run(request);
    EXPECT_EQ(request->completions, 1);
    EXPECT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(request->ScsiStatus(), SCSISTAT_GOOD);
    if (path == Path::kIoctl) {
      EXPECT_EQ(ReturnCode(*request), kReturnAccepted);
      // The header, the block and bytes 44..59 stay as they were.
      ExpectEqualBytes(
          Bytes(*request, 0, kIoctlDataOffset),
          WithReturnCode(std::vector<std::uint8_t>(before.begin(), before.begin() + kIoctlDataOffset), kReturnAccepted),
          "bytes before the output");
    }
    return request;
  }

  std::vector<std::uint8_t> Output(const RequestPtr& request) { return DataAreaOf(*request); }
  std::vector<std::uint8_t> DataAreaOf(const sim::Request& request) {
    const std::size_t from = OutputOffset(GetParam());
    return Bytes(request, from, request.data.size() - from);
  }
};

TEST_P(DumpTest, PciIdentityInFourBytes) {
  RequestPtr request = Dump(1, 4);
  EXPECT_EQ(Output(request), (std::vector<std::uint8_t>{0x44, 0x53, 0x01, 0x00}));
}

TEST_P(DumpTest, PciConfigurationSpaceClippedTo256Bytes) {
  RequestPtr request = Dump(1, 300);
  std::vector<std::uint8_t> space(256);
  bench->controller.ReadConfig(0, space.data(), 256);
  const std::vector<std::uint8_t> output = Output(request);
  ExpectEqualBytes(std::vector<std::uint8_t>(output.begin(), output.begin() + 256), space, "configuration space");
  ExpectEqualBytes(std::vector<std::uint8_t>(output.begin() + 256, output.end()), std::vector<std::uint8_t>(44, kFill),
                   "bytes past the space");
}

// Every byte of the register range the driver uses, each read once with a
// byte-wide access in ascending order; the data port is read without moving
// data.
TEST_P(DumpTest, RegisterWindowByteByByte) {
  bench->controller.ClearTrace();
  RequestPtr request = Dump(2, 0x140);
  std::vector<sim::Access> reads;
  for (const sim::Access& access : bench->controller.Trace())
    if (access.kind == sim::AccessKind::kRegisterRead && access.width == 1) reads.push_back(access);
  const std::vector<std::uint8_t> output = Output(request);
  ASSERT_EQ(output.size(), 0x140u);
  ASSERT_EQ(reads.size(), 0x140u);
  for (std::uint32_t offset = 0; offset < 0x140; ++offset) {
    ASSERT_EQ(reads[offset].offset, offset);
    ASSERT_EQ(reads[offset].repeat, 1u);
    ASSERT_EQ(output[offset], reads[offset].value) << "offset " << offset;
  }
  // The two interrupt masks the driver set at initialization, little-endian.
  EXPECT_EQ(output[0x20], 0xE3);
  EXPECT_EQ(output[0x21], 0xFF);
  EXPECT_EQ(output[0x22], 0xFF);
  EXPECT_EQ(output[0x23], 0xFC);
  // Card present and writable in the card status.
  EXPECT_EQ(output[0x1C] & 0xA0, 0xA0);
}

TEST_P(DumpTest, RegisterWindowClippedToTheRegisterRange) {
  bench->controller.ClearTrace();
  RequestPtr request = Dump(2, 0x180);
  const std::vector<std::uint8_t> output = Output(request);
  ExpectEqualBytes(std::vector<std::uint8_t>(output.begin() + 0x140, output.end()),
                   std::vector<std::uint8_t>(0x40, kFill), "bytes past the registers");
  for (const sim::Access& access : bench->controller.Trace()) EXPECT_LT(access.offset, 0x140u);
}

// The context as the dump's layout places its fields, with zeros between
// them and in the room of its four pointers.
std::vector<std::uint8_t> ContextWithoutPointers(PADAPTER_EXTENSION adapter) {
  std::vector<std::uint8_t> bytes(CONTEXT_DUMP_LENGTH, 0);
  auto put = [&](const CONTEXT_FIELD& field, const void* source) {
    std::memcpy(bytes.data() + field.Offset, source, field.Length);
  };
  const SD_HOST& host = adapter->Host;
  put(CONTEXT_CARD_ABSENT, &host.CardAbsent);
  put(CONTEXT_UNIT_ATTENTION, &host.UnitAttention);
  put(CONTEXT_ACCESS_ACTIVE, &host.AccessActive);
  put(CONTEXT_PASS_THROUGH_ACTIVE, &adapter->Vendor.PassThroughActive);
  put(CONTEXT_FROM_IO_CONTROL, &adapter->Vendor.FromIoControl);
  put(CONTEXT_ACCESS_FLAGS, &host.AccessFlags);
  put(CONTEXT_MEDIUM_CHANGED, &host.MediumChanged);
  put(CONTEXT_CARD_CHANGE_PENDING, &host.CardChangePending);
  put(CONTEXT_SLOT_NUMBER, &host.SlotNumber);
  put(CONTEXT_BUS_NUMBER, &host.BusNumber);
  put(CONTEXT_ACTIVITY_COUNT, &host.ActivityCount);
  put(CONTEXT_SD_STATUS, adapter->Vendor.SdStatus);
  put(CONTEXT_CARD_IDENTIFIED, &host.CardIdentified);
  put(CONTEXT_KNOWN_CID, host.KnownCid);
  std::memcpy(bytes.data() + CONTEXT_CARD, &host.Card, CONTEXT_FIXED_LENGTH - CONTEXT_CARD);
  return bytes;
}

TEST_P(DumpTest, AdapterContextWithoutKernelAddresses) {
  const Path path = GetParam();
  // A pass-through read leaves the caller's buffer address behind.
  RequestPtr read = Run(PassThrough(path, kOpShared, 18, 0, 512));
  ASSERT_EQ(ReadStatus(*read, path).sense_key, 0);
  ASSERT_NE(Adapter()->Host.Card.UserBuffer, nullptr);
  ASSERT_NE(Adapter()->Host.Registers, nullptr);

  const std::uint32_t size = CONTEXT_DUMP_LENGTH;
  RequestPtr request = Dump(3, size + 16);
  std::vector<std::uint8_t> expected = ContextWithoutPointers(Adapter());
  // The request in progress was an IOCTL one while the copy was taken.
  expected[CONTEXT_FROM_IO_CONTROL.Offset] = path == Path::kIoctl ? 1 : 0;
  const std::vector<std::uint8_t> output = Output(request);
  ExpectEqualBytes(std::vector<std::uint8_t>(output.begin(), output.begin() + size), expected, "context");
  ExpectEqualBytes(std::vector<std::uint8_t>(output.begin() + size, output.end()), std::vector<std::uint8_t>(16, kFill),
                   "bytes past the context");
}

// A dump that ends inside a pointer field shows the part it holds as zeros.
TEST_P(DumpTest, AdapterContextClippedInsideAPointer) {
  Run(PassThrough(GetParam(), kOpShared, 18, 0, 512));
  const std::size_t user_buffer = CONTEXT_FIXED_LENGTH;  // the card record's first pointer
  for (std::size_t output : {std::size_t{5}, user_buffer + 3}) {
    SCOPED_TRACE("output area " + std::to_string(output));
    RequestPtr request = Dump(3, static_cast<std::uint32_t>(output));
    std::vector<std::uint8_t> expected = ContextWithoutPointers(Adapter());
    expected[CONTEXT_FROM_IO_CONTROL.Offset] = GetParam() == Path::kIoctl ? 1 : 0;
    expected.resize(output);
    ExpectEqualBytes(Output(request), expected, "context");
  }
}

// Other sub-operations write nothing; no sub-operation needs the block's
// signature; an empty output area takes nothing.
TEST_P(DumpTest, WritesNothingElse) {
  for (std::uint8_t sub_operation : {0, 4, 5, 0xFF}) {
    SCOPED_TRACE("sub-operation " + std::to_string(sub_operation));
    RequestPtr request = Dump(sub_operation, 64, "");
    EXPECT_EQ(Output(request), std::vector<std::uint8_t>(64, kFill));
  }
  RequestPtr unsigned_dump = Dump(1, 4, "");
  EXPECT_EQ(Output(unsigned_dump), (std::vector<std::uint8_t>{0x44, 0x53, 0x01, 0x00}));
  for (std::uint8_t sub_operation : {1, 2, 3}) {
    RequestPtr empty = Dump(sub_operation, 0);
    EXPECT_TRUE(Output(empty).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, DumpTest, ::testing::Values(Path::kIoctl, Path::kCdb),
                         [](const auto& info) { return std::string(PathName(info.param)); });

// On the IOCTL path a buffer that ends before the output has no output area:
// the dump succeeds and writes nothing.
TEST_F(ControlTest, IoctlDumpWithoutOutputArea) {
  for (std::uint32_t length : {44u, 59u, 60u}) {
    SCOPED_TRACE("buffer of " + std::to_string(length));
    RequestPtr request = IoctlRequest(kControlCommand, CommandBlock(kOpDiagnostic, 3), length);
    const std::vector<std::uint8_t> before = request->data;
    Run(request);
    EXPECT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
    ExpectEqualBytes(request->data, WithReturnCode(before, kReturnAccepted), "buffer");
  }
}

TEST_F(NoCardControl, DumpsNeedNoCard) {
  RequestPtr request = Run(OutputRequest(Path::kCdb, kOpDiagnostic, 1, 4));
  EXPECT_EQ(request->SrbStatus(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(request->data, (std::vector<std::uint8_t>{0x44, 0x53, 0x01, 0x00}));
}

}  // namespace
