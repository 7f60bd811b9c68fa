// Sequences the request-sequence fuzz target found, minimised and replayed
// through the campaign's workload on the target's bench (a 64 KiB SD card
// with a pattern): every step must hold what the workload checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "tests/support/campaign.h"

namespace {

using sdtest::campaign::CardChoice;
using sdtest::campaign::FaultKind;
using sdtest::campaign::OpKind;
using sdtest::campaign::Step;
using sdtest::campaign::Workload;

constexpr std::uint32_t kSectors = 128;

struct Found {
  const char* what;
  bool mmc;  // the first card
  std::vector<Step> steps;
};

Step Read(std::uint32_t lba, std::uint32_t count) {
  Step step;
  step.op = OpKind::kRead;
  step.lba = lba;
  step.count = count;
  return step;
}

Step Write(std::uint32_t lba, std::uint32_t count, std::uint64_t data_seed) {
  Step step = Read(lba, count);
  step.op = OpKind::kWrite;
  step.data_seed = data_seed;
  return step;
}

Step SwapAt(Step step, sim::Time at, CardChoice card) {
  step.fault = FaultKind::kSwap;
  step.at = at;
  step.card = card;
  return step;
}

Step InsertAt(Step step, sim::Time at, CardChoice card) {
  step = SwapAt(step, at, card);
  step.fault = FaultKind::kInsert;
  return step;
}

Step Silence(Step step, std::uint8_t index) {
  step.fault = FaultKind::kSilence;
  step.index = index;
  return step;
}

// The card answers CMD16 with BLOCK_LEN_ERROR once.
Step BlockLengthRefused(Step step) {
  step.fault = FaultKind::kCardStatus;
  step.index = sdtest::campaign::kCmdBlockLength;
  step.bits = 1u << 29;
  return step;
}

// The card ignores the n-th command from now.
Step SilenceNth(Step step, std::uint32_t n) {
  step.fault = FaultKind::kSilenceNth;
  step.n = n;
  return step;
}

// Controller error bits at the end of the n-th command from now.
Step ErrorAtCommand(Step step, std::uint32_t n, std::uint32_t bits) {
  step.fault = FaultKind::kErrorAtCommand;
  step.n = n;
  step.bits = bits;
  return step;
}

Step Only(OpKind op) {
  Step step;
  step.op = op;
  return step;
}

// The controller reads all ones for the step.
Step Gone(Step step) {
  step.fault = FaultKind::kGone;
  return step;
}

// A vendor request in a command block: a block write, or the lock.
Step PassWrite(std::uint32_t lba, std::uint32_t count, std::uint64_t data_seed) {
  Step step = Write(lba, count, data_seed);
  step.op = OpKind::kPassWrite;
  step.ioctl = false;
  return step;
}

Step PassRead(std::uint32_t lba, std::uint32_t count) {
  Step step = Read(lba, count);
  step.op = OpKind::kPassRead;
  return step;
}

Step Lock() {
  Step step = Only(OpKind::kLock);
  step.ioctl = false;
  step.exclusive = true;
  return step;
}

Step Wait(sim::Time wait) {
  Step step = Only(OpKind::kWait);
  step.wait = wait;
  return step;
}

Step BusReset() {
  Step step;
  step.op = OpKind::kBusReset;
  return step;
}

std::string RunFound(const Found& found) {
  sim::BenchOptions options;
  options.card.kind = found.mmc ? sim::SlotCard::kMmc : sim::SlotCard::kSd;
  options.card.capacity = std::uint64_t{kSectors} * sdtest::campaign::kSector;
  options.card.fill = sim::CardImage::Fill::kPattern;
  options.card.seed = 0xC0FFEE;
  sim::Bench bench(options);
  if (bench.Load() != 0) return "the driver did not load";
  Workload workload(bench);
  std::string failures;
  for (std::size_t i = 0; i < found.steps.size(); ++i) {
    const std::string failure = workload.Run(found.steps[i]);
    if (!failure.empty())
      failures +=
          "step " + std::to_string(i) + " (" + sdtest::campaign::Describe(found.steps[i]) + "): " + failure + "\n";
  }
  return failures + workload.CheckStillServes();
}

// Swapped in: SD cards with 2048-byte blocks, 128 KiB.
const CardChoice kBigBlocks{false, 11, 64, 8421511};
const CardChoice kOtherBigBlocks{false, 11, 81, 1118488};
const CardChoice kMadeTwice{false, 11, 191, 7};
// Pushed in: an MMC with 1024-byte blocks.
const CardChoice kMmcLongBlocks{true, 10, 155, 7};

// The first two once made the workload complain that a READ(10) succeeded on a
// changed card before the change was reported. In the first, a card
// swapped in under a WRITE(10) is reported by the next READ(10) as a unit
// attention; the READ(10) after it powers the slot off to bring the new
// card up, and while the slot is off the card is swapped again (twice at
// one instant); the driver brings up the card it then finds and serves it
// with no second unit attention. Nothing of the card swapped out reached
// the host between the report and that READ(10), so the one report covers
// both changes. Their inputs are seeds of the target's corpus.
TEST(RequestSequenceFindings, EveryStepHolds) {
  const Found kFound[] = {
      {"a card swapped in under each of three requests, then a READ(10) whose select is lost",
       false,
       {SwapAt(Write(0, 76, 32897), 896 * sim::kMicrosecond, kBigBlocks),
        SwapAt(Read(128, 1), 896 * sim::kMicrosecond, kBigBlocks),
        SwapAt(Read(128, 1), 896 * sim::kMicrosecond, kBigBlocks),
        Silence(Read(128, 1), sdtest::campaign::kCmdSelect)}},
      {"an SD card pushed into the MMC's slot under two requests, then READ(10)s whose select is lost",
       true,
       {InsertAt(Read(128, 0), 369 * sim::kMicrosecond, kOtherBigBlocks), Read(17, 2),
        InsertAt(Write(127, 16, 4370), 369 * sim::kMicrosecond, kOtherBigBlocks),
        Silence(Read(0, 2), sdtest::campaign::kCmdSelect), Silence(Read(128, 1), sdtest::campaign::kCmdSelect)}},
      // A WRITE(10) succeeded on a changed card before the change was
      // reported: the second card pushed in during a bus reset was made like
      // the first, and the workload gave it the first one's CID. Both of its
      // card events came before the reset's soft reset, which clears the
      // events the controller latched, so only a CID could tell the two
      // cards apart. Real cards never share a CID; the workload's now don't.
      {"a card pushed in under each of two bus resets, each card made alike",
       false,
       {InsertAt(BusReset(), 1036 * sim::kMicrosecond, kMadeTwice), Write(127, 16, 1), Write(127, 16, 1),
        Write(127, 16, 65358), InsertAt(BusReset(), 1036 * sim::kMicrosecond, kMadeTwice), Write(127, 16, 1)}},
      // A READ(10) returned other bytes than the card holds: a card with
      // 2048-byte blocks swapped in refused CMD16(512) at its bring-up and
      // was counted in its own blocks, and the workload's host went on
      // addressing 512-byte sectors without reading the capacity again; a
      // later bring-up of that card that took 512 changed the geometry
      // again, unreported. The host now reads the capacity after a change,
      // and the driver reports a geometry settled otherwise as a change.
      {"a card with 2048-byte blocks swapped in, refusing CMD16 once, then a bus reset",
       false,
       {SwapAt(Wait(sim::kMillisecond), 100 * sim::kMicrosecond, kBigBlocks), Only(OpKind::kTestUnitReady),
        BlockLengthRefused(Only(OpKind::kReadCapacity)), Read(3, 1), Write(5, 2, 77), Read(5, 2), BusReset(),
        Read(3, 1), Write(9, 4, 78), Read(9, 4), BlockLengthRefused(BusReset()), Read(3, 1), Read(9, 0)}},
      // The adapter was taken for one that no longer serves: a card with
      // 2048-byte blocks said it refused CMD16(512) and took it all the same
      // (under the lock), so the driver counted in 2048-byte blocks where
      // the card moved 512; the first WRITE(10) failed, and the recovery
      // after it settled 512 and reported that as a change. The READ
      // CAPACITY the host then makes first was counted as one of the two
      // requests that had to succeed.
      {"a card saying it refused CMD16 and taking it, under the lock, after requests on a controller gone",
       false,
       {SwapAt(PassWrite(128, 4, 33668), 316 * sim::kMicrosecond, CardChoice{false, 11, 124, 12335878}),
        Gone(Write(117, 2, 9985)), Gone(Write(3, 4, 33668)), Gone(Write(3, 4, 33668)), Gone(Write(3, 16, 33668)),
        BlockLengthRefused(Write(39, 130, 49609)), BlockLengthRefused(Read(72, 0)), BlockLengthRefused(Lock()),
        Gone(Read(3, 0)), Gone(Write(3, 4, 33668))}},
      // TEST UNIT READY answered GOOD after a card change nothing had
      // reported: an MMC pushed in while a recovery's bring-up, failing on
      // injected controller errors before any CID, was resetting the
      // controller. The reset cleared the card events the controller had
      // latched. The driver now notes the events it finds before any reset.
      {"an MMC pushed in while failing bring-ups reset the controller, then TEST UNIT READY",
       false,
       {SilenceNth(PassRead(124, 132), 5), ErrorAtCommand(Read(124, 1), 5, 0x32), ErrorAtCommand(Read(19, 0), 5, 0x32),
        InsertAt(Read(0, 132), 3432 * sim::kMicrosecond, kMmcLongBlocks), ErrorAtCommand(Write(79, 12, 2), 5, 0x32),
        Only(OpKind::kTestUnitReady)}},
      // The workload lost track of a vendor block write: a card with
      // 2048-byte blocks took 512 and wrote block 14 at 14 x 512; a bus
      // reset's bring-up then saw CMD16 refused (injected), and the same
      // write, with the same bytes, went to 14 x 2048, as the driver counts
      // in the card's own blocks. The workload took the bytes it found
      // already at 14 x 512 for that write and left its copy of 14 x 2048
      // stale. A write is now placed where the card changed.
      {"the same vendor block write before and after a bus reset whose CMD16 is refused",
       false,
       {SwapAt(Wait(sim::kMillisecond), 100 * sim::kMicrosecond, kBigBlocks), Only(OpKind::kReadCapacity),
        PassWrite(14, 1, 4242), BlockLengthRefused(BusReset()), PassWrite(14, 1, 4242)}},
      // Block 0 is one address in either block length, not two.
      {"a vendor block write at block 0 of a card with 2048-byte blocks",
       false,
       {SwapAt(Wait(sim::kMillisecond), 100 * sim::kMicrosecond, kBigBlocks), Only(OpKind::kReadCapacity),
        PassWrite(0, 1, 4243)}},
  };
  for (const Found& found : kFound) {
    SCOPED_TRACE(found.what);
    EXPECT_EQ(RunFound(found), "");
  }
}

}  // namespace
