// Seeded random vendor requests on both paths, one after another on one
// adapter: random control codes, opcodes (the vendor ones and others),
// sub-operations, arguments, signatures and buffer lengths. Whatever they
// ask, each request completes exactly once, no byte outside its buffer
// changes (the port's guard bytes), the bench sees no violation, the
// framing bytes of an IOCTL request stay as the caller wrote them, and the
// card still works at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/vendor_requests.h"

namespace {

using namespace sdtest::vendor;
using sim::RequestPtr;

// Where the control header carries its signature.
constexpr std::size_t kSignatureOffset = 4;

constexpr int kRequests = 5000;
constexpr std::uint32_t kSeed = 0x5D0C7A11;

constexpr std::array<std::uint8_t, 5> kVendorOpcodes = {kOpExclusive, kOpInformation, kOpDiagnostic, kOpShared,
                                                        kOpHandshake};
constexpr std::array<std::uint8_t, 19> kSubOperations = {0,   1,   2,   3,   4,   5,   18,  25, 82, 89,
                                                         107, 108, 109, 110, 111, 112, 113, 6,  255};
constexpr std::array<std::uint32_t, 6> kEdgeArguments = {0x007FFFFF, 0x00800000, 0xFFFFFFFF, 0x0001FFFF, 0x00020000, 0};

class VendorFuzz : public sdtest::LoadedDriver {
 protected:
  sim::BenchOptions Options() override {
    sim::BenchOptions options;
    options.card.capacity = 64ull << 20;
    options.card.fill = sim::CardImage::Fill::kPattern;
    options.card.seed = 3;
    return options;
  }

  std::mt19937 rng{kSeed};

  std::uint32_t Below(std::uint32_t bound) { return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(rng); }
  bool Chance(unsigned percent) { return Below(100) < percent; }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(Below(256)); }

  std::uint8_t Opcode() {
    if (Chance(80)) return kVendorOpcodes[Below(kVendorOpcodes.size())];
    std::uint8_t opcode = Byte();
    // START STOP UNIT would disable the card for the rest of the run.
    if (opcode == 0x1B) opcode = 0xD4;
    return opcode;
  }
  std::uint8_t SubOperation() { return Chance(85) ? kSubOperations[Below(kSubOperations.size())] : Byte(); }
  std::uint32_t Argument() {
    if (Chance(50)) return Below(2048);
    if (Chance(50)) return kEdgeArguments[Below(kEdgeArguments.size())];
    return static_cast<std::uint32_t>(rng());
  }
  std::string Signature(std::string_view valid) {
    std::string signature(valid);
    if (Chance(12)) signature[Below(static_cast<std::uint32_t>(signature.size()))] ^= 1 + Below(255);
    return signature;
  }
  // 0..128 bytes, now and then whole blocks behind the data area so that
  // the multi-block commands run too.
  std::uint32_t Length(std::size_t data_offset) {
    if (Chance(6)) return static_cast<std::uint32_t>(data_offset + 512 * (1 + Below(2)));
    return Below(129);
  }
  void Scramble(std::vector<std::uint8_t>& data, std::size_t from) {
    for (std::size_t i = from; i < data.size(); ++i) data[i] = Byte();
  }

  struct Drawn {
    RequestPtr request;
    Path path;
    std::vector<std::uint8_t> before;
    std::string description;
  };

  Drawn Draw() {
    Drawn drawn;
    drawn.path = Chance(50) ? Path::kIoctl : Path::kCdb;
    Block block = CommandBlock(Opcode(), SubOperation(), Argument(), Signature(kBlockSignature));
    std::ostringstream text;
    text << PathName(drawn.path) << " op " << std::hex << int{block[0]} << " sub " << std::dec << int{block[2]};
    if (drawn.path == Path::kIoctl) {
      std::uint32_t code = kControlCommand;
      if (Chance(15))
        code = kControlHandshake;
      else if (Chance(12))
        code = static_cast<std::uint32_t>(rng());
      const std::uint32_t length = Length(kIoctlDataOffset);
      drawn.request = IoctlRequest(code, block, length, Signature(kHeaderSignature));
      Scramble(drawn.request->data, std::min<std::size_t>(kIoctlDataOffset, length));
      text << " code " << std::hex << code << std::dec << " length " << length;
    } else {
      if (block[0] == kOpHandshake && Chance(60)) {
        const Block named = HandshakeBlock(Chance(80) ? kHandshakeName : "KESTREX");
        std::copy(named.begin() + 1, named.begin() + 8, block.begin() + 1);
      }
      const std::uint32_t length = Length(kCdbDataOffset);
      drawn.request = CdbRequest(block, length);
      Scramble(drawn.request->data, 0);
      if (block[0] == kOpHandshake && Chance(60)) {
        const auto header =
            ControlHeader(Chance(70) ? kControlHandshake : kControlCommand, Signature(kHeaderSignature));
        std::copy_n(header.begin(), std::min<std::size_t>(header.size(), length), drawn.request->data.begin());
      }
      text << " length " << length;
    }
    if (Chance(4)) {
      drawn.request->null_buffer = true;
      text << " (no buffer)";
    }
    text << " argument " << (block[3] | block[4] << 8 | block[5] << 16 | block[6] << 24);
    drawn.before = drawn.request->data;
    drawn.description = text.str();
    return drawn;
  }

  // What holds for every request, whatever it asked.
  void Check(const Drawn& drawn, int index) {
    const sim::Request& request = *drawn.request;
    SCOPED_TRACE("request " + std::to_string(index) + ": " + drawn.description);
    ASSERT_EQ(request.completions, 1);
    ASSERT_FALSE(request.completed_by_reset);
    ASSERT_FALSE(request.timed_out);
    ASSERT_TRUE(bench->violations.Empty()) << bench->violations.Describe();
    const UCHAR status = request.SrbStatus();
    if (status == SRB_STATUS_INVALID_REQUEST) {
      // Only an IOCTL header with a whole signature not ours is refused so,
      // and its buffer comes back untouched.
      ASSERT_EQ(drawn.path, Path::kIoctl);
      const std::size_t end = kSignatureOffset + kHeaderSignature.size();
      ASSERT_GE(drawn.before.size(), end);
      ASSERT_FALSE(
          std::equal(kHeaderSignature.begin(), kHeaderSignature.end(), drawn.before.begin() + kSignatureOffset));
      ASSERT_EQ(request.data, drawn.before);
      return;
    }
    ASSERT_TRUE(status == SRB_STATUS_SUCCESS || status == SRB_STATUS_ERROR || status == SRB_STATUS_TIMEOUT)
        << "status " << int{status};
    const std::uint8_t opcode = request.srb.Function == SRB_FUNCTION_IO_CONTROL
                                    ? drawn.before.size() > kIoctlBlockOffset ? drawn.before[kIoctlBlockOffset] : 0
                                    : request.srb.Cdb[0];
    if (drawn.path == Path::kIoctl) {
      // The driver writes ReturnCode and nothing else of the header and the
      // command block.
      const std::size_t framing = std::min<std::size_t>(kIoctlStatusOffset, drawn.before.size());
      for (std::size_t i = 0; i < framing; ++i) {
        if (i >= kReturnCodeOffset && i < kReturnCodeOffset + 4) continue;
        ASSERT_EQ(request.data[i], drawn.before[i]) << "framing byte " << i;
      }
      return;
    }
    // On the CDB path the pass-through dispatchers and the dumps always
    // succeed.
    if (opcode == kOpExclusive || opcode == kOpShared || opcode == kOpDiagnostic) {
      ASSERT_EQ(status, SRB_STATUS_SUCCESS);
    }
  }
};

TEST_F(VendorFuzz, RandomRequestsCompleteOnceInsideTheirBuffers) {
  for (int index = 0; index < kRequests; ++index) {
    Drawn drawn = Draw();
    bench->port.Execute(drawn.request, 30 * sim::kSecond);
    Check(drawn, index);
    if (HasFatalFailure()) return;
  }
  // The adapter is still usable: release a lock a request may have left,
  // then read through the disk path.
  bench->port.Execute(CdbRequest(CommandBlock(kOpExclusive, 1), 16));
  RequestPtr read = bench->Read10(100, 4096);
  ASSERT_EQ(read->SrbStatus(), SRB_STATUS_SUCCESS);
  std::vector<std::uint8_t> image(4096);
  ASSERT_TRUE(bench->Card()->Image().Read(100 * 512, image.data(), image.size()));
  EXPECT_EQ(read->data, image);
}

// Sequences the fuzz target for vendor framing found, minimised: after
// them the disk path still reads what the card holds.
struct Sent {
  std::uint8_t opcode;
  std::uint8_t sub_operation;
  std::uint32_t length;
};

struct Found {
  const char* what;
  std::vector<Sent> requests;  // on the CDB path
};

TEST(VendorFuzzFindings, TheDiskPathStillReadsAfterwards) {
  constexpr std::uint8_t kStartStopUnit = 0x1B;
  const Found kFound[] = {
      // START STOP UNIT disables the card; a card-information request
      // brought it up again but left it in stand-by, and READ(10) failed
      // from then on.
      {"start-stop, card information, twice",
       {{kStartStopUnit, 0, 32}, {kOpShared, 2, 591}, {kStartStopUnit, 0, 32}, {kOpShared, 2, 531}}},
  };
  for (const Found& found : kFound) {
    SCOPED_TRACE(found.what);
    sim::BenchOptions options;
    options.card.capacity = 256 * 1024;
    options.card.fill = sim::CardImage::Fill::kPattern;
    options.card.seed = 0xF00D;
    sim::Bench bench(options);
    ASSERT_EQ(bench.Load(), 0u);
    for (const Sent& sent : found.requests) {
      RequestPtr request = bench.port.Execute(CdbRequest(CommandBlock(sent.opcode, sent.sub_operation), sent.length));
      EXPECT_EQ(request->completions, 1);
    }
    bench.RequestSense();
    RequestPtr read = bench.Read10(8, 2048);
    ASSERT_EQ(read->SrbStatus(), SRB_STATUS_SUCCESS);
    std::vector<std::uint8_t> image(2048);
    ASSERT_TRUE(bench.Card()->Image().Read(8 * 512, image.data(), image.size()));
    EXPECT_EQ(read->data, image);
    EXPECT_TRUE(bench.violations.Empty()) << bench.violations.Describe();
  }
}

}  // namespace
