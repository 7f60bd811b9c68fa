// The controller model on its own: a bare controller with a scripted card in
// its slot, driven through the register window and configuration space as
// the driver would, checked on what crosses those boundaries and the bus.
#include "sim/controller.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/stub_card.h"

namespace {

using sim::Time;
using sim::ViolationKind;
using stub::StubCard;

// The register map as the hardware documents it, written out here on its
// own so that a wrong offset in the model cannot hide behind a shared table.
namespace reg {
// The tests reach the argument and the data port with 32-bit accesses, the 16-byte response with
// byte or aligned 32-bit reads, and the other registers with 16-bit accesses;
// AccessesAtTheWrongWidth checks how other widths are reported.
constexpr std::uint32_t kCommand = 0x00;
constexpr std::uint32_t kArgument = 0x04;
constexpr std::uint32_t kStopControl = 0x08;
// Block count sits two bytes above stop control and is written on its own with a 16-bit access.
constexpr std::uint32_t kBlockCount = 0x0A;
// The response occupies the 16 bytes from 0x0C up to 0x1B, ending just below the card status
// register.
constexpr std::uint32_t kResponse = 0x0C;
constexpr std::uint32_t kCardStatus = 0x1C;
constexpr std::uint32_t kBufferStatus = 0x1E;
constexpr std::uint32_t kCardIntMask = 0x20;
constexpr std::uint32_t kBufferIntMask = 0x22;
constexpr std::uint32_t kClockControl = 0x24;
constexpr std::uint32_t kBlockLength = 0x26;
constexpr std::uint32_t kCardOption = 0x28;
constexpr std::uint32_t kDataPort = 0x30;
constexpr std::uint32_t kSoftReset = 0xE0;
// BringUp writes 0x0100 here; writing 0 keeps commands from reaching the card (the "card not
// enabled" case).
constexpr std::uint32_t kCardEnable = 0x138;
// Writing 1 lights the activity indicator and writing 0 darkens it, as
// TraceRecordsAccessesAndBusEvents checks.
constexpr std::uint32_t kActivity = 0x13E;
}  // namespace reg

// Card-status bits. Response end, removed and inserted latch until written as zero; present and
// writable follow the slot and ignore writes.
constexpr std::uint16_t kResponseEnd = 0x0001;
constexpr std::uint16_t kAccessEnd = 0x0004;
constexpr std::uint16_t kRemoved = 0x0008;
constexpr std::uint16_t kInserted = 0x0010;
constexpr std::uint16_t kPresent = 0x0020;
constexpr std::uint16_t kWritable = 0x0080;
// The low seven buffer-status bits are error flags, one per failure kind; kErrors is their union,
// 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x20 | 0x40 = 0x7F, used to pick the errors out of a status
// read.
constexpr std::uint16_t kErrorIndex = 0x01;
constexpr std::uint16_t kErrorCommandCrc = 0x02;
constexpr std::uint16_t kErrorDataCrc = 0x04;
constexpr std::uint16_t kErrorTimeout = 0x08;
constexpr std::uint16_t kErrorDataTimeout = 0x10;
constexpr std::uint16_t kErrorEndBit = 0x20;
constexpr std::uint16_t kErrorBuffer = 0x40;
constexpr std::uint16_t kErrors = 0x7F;
// Card ready is a live level that drops while the card is busy; read ready and write ready latch
// once per block and are acknowledged by writing them as zero.
constexpr std::uint16_t kCardReady = 0x0080;
constexpr std::uint16_t kReadReady = 0x0100;
constexpr std::uint16_t kWriteReady = 0x0200;

// A set mask bit keeps its status bit off the interrupt line. The driver's card mask clears 0x1C,
// letting access end, removed and inserted through; its buffer mask clears 0x0300, letting read
// ready and write ready through, so response end and the errors stay masked.
constexpr std::uint16_t kCardMaskDriver = 0xFFE3;
constexpr std::uint16_t kBufferMaskDriver = 0xFCFF;
// Clearing 0x0100 stops the clock (the "clock off" case). Under kClockIdentification the tests
// time commands at kIdentHz; under kClockData they use the controller's data clock rate.
constexpr std::uint16_t kClockIdentification = 0x0120;
constexpr std::uint16_t kClockData = 0x0100;
// Card option bit 15 set selects the one-bit bus and clear selects the four-bit bus. The card's
// own bus_width must match, or blocks come with CRC errors (DataPhaseErrors).
constexpr std::uint16_t kOneBitBus = 0x8000;
constexpr std::uint16_t kFourBitBus = 0x0000;

// Command words.
constexpr std::uint16_t kCmd0 = 0x0300;
// The low six bits of a word are the index the card receives (tests compare with word & 0x3F), and
// bit 0x40 marks an application command. Bits 8 to 10 hold the response kind as these words use
// it: 3 none, 4 short, 5 for the two commands the tests answer with busy, 6 long, 7 the R3 answer.
constexpr std::uint16_t kCmd2 = 0x0602;
constexpr std::uint16_t kCmd3 = 0x0403;
constexpr std::uint16_t kCmd7 = 0x0507;
constexpr std::uint16_t kCmd12 = 0x050C;
constexpr std::uint16_t kCmd13 = 0x040D;
// Bit 0x0800 is set in every word here that moves data, and bit 0x1000 marks a read
// (SingleBlockTransfers tests it). Bit 0x2000, the multi-block bit, is set in kCmd18 and kCmd25
// and clear in kCmd17 and kCmd24.
constexpr std::uint16_t kCmd18 = 0x3C12;
constexpr std::uint16_t kCmd17 = 0x1C11;  // single-block read, R1
constexpr std::uint16_t kCmd24 = 0x0C18;  // single-block write, R1
constexpr std::uint16_t kCmd25 = 0x2C19;
constexpr std::uint16_t kAcmd13 = 0x1C4D;
constexpr std::uint16_t kAcmd41 = 0x0769;

// kIdentHz is the rate under kClockIdentification. kDataHz is the data rate of a controller made
// with default options, which SingleBlockTransfers uses to time its write.
constexpr std::uint64_t kIdentHz = 400'000;
constexpr std::uint64_t kDataHz = 25'000'000;

// Time of n clocks at hz, rounded up to whole nanoseconds.
Time Clk(std::uint64_t n, std::uint64_t hz) { return (n * 1'000'000'000ULL + hz - 1) / hz; }

// Clocks of one data block: the data on the lines, CRC16, start and end bit.
std::uint64_t BlockClocks(std::uint32_t length, unsigned width) { return length * 8ULL / width + 16 + 2; }

// 104 clocks: at 400 kHz Clk gives 104 × 2500 = 260000 ns, and at 25 MHz 104 × 40 = 4160 ns.
constexpr std::uint64_t kShortCommandClocks = 48 + 8 + 48;  // command, Ncr, 48-bit response
// 192 clocks: command, Ncr and a 136-bit response.
constexpr std::uint64_t kLongCommandClocks = 48 + 8 + 136;
// 112 clocks: the command, then 64 clocks of waiting for a response that never starts. The
// "response later than 64 clocks" case with an Ncr of 70 also ends here.
constexpr std::uint64_t kTimeoutClocks = 48 + 64;

// Holds a virtual clock, a violation log, one controller built on them and a scripted card the
// tests insert. The helpers act only through the register window, configuration space and the
// controller's test hooks.
class BareController : public ::testing::Test {
 protected:
  // Tests that need other options or a fresh state call Make again.
  void SetUp() override { Make({}); }
  // Any violation the controller logged and the test did not clear fails the test, so tests that
  // provoke violations on purpose check them and then clear them before returning.
  void TearDown() override { EXPECT_TRUE(violations.Empty()) << violations.Describe(); }

  // The old controller is destroyed before the new one is built on the same clock and violation
  // log. A test that remakes the controller and wants a fresh card must replace `card` too, since
  // the stub keeps the commands and data of earlier runs.
  void Make(sim::ControllerOptions options) {
    controller.reset();
    controller = std::make_unique<sim::Controller>(clock, violations, options);
  }
  sim::Controller& hc() { return *controller; }

  // ReadRegister returns 32 bits; the narrow helpers keep only the low bits.
  std::uint16_t Read16(std::uint32_t offset) { return static_cast<std::uint16_t>(hc().ReadRegister(offset, 2)); }
  std::uint32_t Read32(std::uint32_t offset) { return hc().ReadRegister(offset, 4); }
  std::uint8_t Read8(std::uint32_t offset) { return static_cast<std::uint8_t>(hc().ReadRegister(offset, 1)); }
  void Write16(std::uint32_t offset, std::uint16_t value) { hc().WriteRegister(offset, 2, value); }
  void Write32(std::uint32_t offset, std::uint32_t value) { hc().WriteRegister(offset, 4, value); }
  void WriteConfigByte(std::uint32_t offset, std::uint8_t value) { hc().WriteConfig(offset, &value, 1); }

  // The slot powers up only while the configuration bytes at 0x48, 0x49 and 0x4A hold 0x01, 0x02
  // and 0x01 (PowerBytesDriveTheCardsPower); zeros switch it off.
  void Power(bool on) {
    WriteConfigByte(0x48, on ? 0x01 : 0x00);
    WriteConfigByte(0x49, on ? 0x02 : 0x00);
    WriteConfigByte(0x4A, on ? 0x01 : 0x00);
  }

  // Card in, slot powered, card enabled, clock running, the driver's masks,
  // status bits clear.
  void BringUp(std::uint16_t clock_control = kClockIdentification, std::uint16_t option = kOneBitBus) {
    // The insertion latches the inserted bit. The status clears come last so that a test starts
    // with only live bits set and the interrupt line low.
    hc().InsertCard(card);
    Power(true);
    Write16(reg::kCardEnable, 0x0100);
    Write16(reg::kClockControl, clock_control);
    Write16(reg::kCardOption, option);
    Write16(reg::kCardIntMask, kCardMaskDriver);
    Write16(reg::kBufferIntMask, kBufferMaskDriver);
    Write16(reg::kCardStatus, 0);
    Write16(reg::kBufferStatus, 0);
  }

  // Both status registers are cleared first, so the response end and errors read afterwards belong
  // to this command. The command word goes last because writing it starts the command with the
  // argument already in place. Tests that must keep a latched bit across a command write argument
  // and command by hand.
  void Issue(std::uint16_t word, std::uint32_t argument) {
    Write16(reg::kCardStatus, 0);
    Write16(reg::kBufferStatus, 0);
    Write32(reg::kArgument, argument);
    Write16(reg::kCommand, word);
  }

  // With stop 0x0100 the multi-block tests see the controller send CMD12 itself after the last
  // block; 0 is used for single-block transfers.
  void SetupTransfer(std::uint16_t length, std::uint16_t count, std::uint16_t stop) {
    Write16(reg::kBlockLength, length);
    Write16(reg::kBlockCount, count);
    Write16(reg::kStopControl, stop);
  }

  // Runs events until `done` holds; fails when nothing is left to run
  // within `limit` of virtual time.
  Time RunUntil(const std::function<bool()>& done, Time limit = 10 * sim::kSecond) {
    // The limit counts from the call. The condition is checked before any event runs, so a
    // condition that already holds returns at once with the current time.
    const Time start = clock.Now();
    while (!done()) {
      // The next event is not run when it lies past the limit, so a test whose condition never
      // comes ends with a failure instead of running on.
      if (!clock.HasPending() || clock.NextEventTime() > start + limit) {
        ADD_FAILURE() << "condition not reached by t=" << clock.Now();
        return clock.Now();
      }
      clock.RunNext();
    }
    return clock.Now();
  }
  // Test the status as the controller's accessors report it; true when any of `bits` is set.
  bool CardBits(std::uint16_t bits) { return (hc().CardStatus() & bits) != 0; }
  bool BufferBits(std::uint16_t bits) { return (hc().BufferStatus() & bits) != 0; }
  Time RunToResponseEnd() {
    return RunUntil([&] { return CardBits(kResponseEnd); });
  }

  // Acknowledges bits the way the driver does: read, clear them, write back.
  void Acknowledge(std::uint32_t offset, std::uint16_t bits) {
    // Only `bits` are written as zero; every other latched bit is written back as one and stays.
    // For example, card status 0x00A1 acknowledged for kResponseEnd writes 0x00A0.
    Write16(offset, static_cast<std::uint16_t>(Read16(offset) & ~bits));
  }

  // Reads (length + 3) / 4 words, unpacks each low byte first and drops the padding. For example,
  // length 6 reads two words (eight bytes) and keeps the first six.
  std::vector<std::uint8_t> ReadBlockThroughPort(std::uint32_t length) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < (length + 3) / 4; ++i) {
      const std::uint32_t word = Read32(reg::kDataPort);
      for (unsigned b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
    }
    bytes.resize(length);
    return bytes;
  }

  // Bytes are packed low byte first. A tail shorter than four bytes goes out in one word padded
  // with zeros.
  void WriteBlockThroughPort(const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      std::uint32_t word = 0;
      for (unsigned b = 0; b < 4 && i + b < bytes.size(); ++b) word |= std::uint32_t{bytes[i + b]} << (8 * b);
      Write32(reg::kDataPort, word);
    }
  }

  // at + length must lie within the card's media.
  std::vector<std::uint8_t> Media(std::uint32_t at, std::uint32_t length) const {
    return {card->media.begin() + at, card->media.begin() + at + length};
  }

  std::size_t CountBus(sim::BusEventKind kind) const {
    std::size_t n = 0;
    for (const auto& e : controller->BusTrace()) n += e.kind == kind ? 1 : 0;
    return n;
  }

  sim::VirtualClock clock;
  sim::Violations violations;
  std::unique_ptr<sim::Controller> controller;
  // Shared so the test can still inspect the card's recorded commands, blocks and power after the
  // controller holds it.
  std::shared_ptr<StubCard> card = std::make_shared<StubCard>();
};

// ---------------------------------------------------------------------------
// Status bits and the interrupt line.

TEST_F(BareController, StatusBitsAreClearedByWritingZeroAndKeptByWritingOne) {
  // Latches response end, removed, inserted and a time-out, then writes a series of values. Each
  // step starts from the state the previous one left.
  BringUp();
  hc().RemoveCard();
  // BringUp cleared the status, so these two calls latch removed and inserted anew.
  hc().InsertCard(card);  // removed and inserted events
  card->silent = true;
  // Written by hand rather than with Issue, whose status clear would drop the removed and inserted
  // bits.
  Write32(reg::kArgument, 0);
  Write16(reg::kCommand, kCmd13);  // times out: response end and error 0x08
  RunToResponseEnd();

  struct Step {
    std::uint32_t offset;
    std::uint16_t written;
    std::uint16_t expected;
  };
  // Card status: response end, removed, inserted latched; present and
  // writable live. Buffer status: time-out latched; card ready live.
  const Step steps[] = {
      {reg::kCardStatus, 0xFFFF, 0x00B9},
      {reg::kCardStatus, 0x00B9, 0x00B9},  // writing back what was read
      {reg::kCardStatus, 0xFFFE, 0x00B8},
      {reg::kCardStatus, 0xFFEF, 0x00A8},
      {reg::kCardStatus, 0x0000, kPresent | kWritable},
      {reg::kBufferStatus, 0xFFFF, kErrorTimeout | kCardReady},
      {reg::kBufferStatus, 0x0000, kCardReady},
  };
  // 0x00B9 = response end 0x01 | removed 0x08 | inserted 0x10 | present 0x20 | writable 0x80.
  ASSERT_EQ(Read16(reg::kCardStatus), 0x00B9);
  ASSERT_EQ(Read16(reg::kBufferStatus), kErrorTimeout | kCardReady);
  // Writing 0xFFFF or the value read changes nothing. 0xFFFE then clears response end (0xB9 to
  // 0xB8), 0xFFEF clears inserted (0xB8 to 0xA8), and 0 leaves only the live bits. In buffer
  // status the time-out clears and card ready stays.
  for (const Step& step : steps) {
    Write16(step.offset, step.written);
    EXPECT_EQ(Read16(step.offset), step.expected) << "after writing " << std::hex << step.written;
  }
}

TEST_F(BareController, InterruptLineFollowsLatchedBitsAndMasks) {
  // Which event is latched when the masks are written.
  enum class Latched { kInserted, kResponseEnd, kTimeoutError, kNothing };
  struct Case {
    const char* name;
    Latched latched;
    std::uint16_t card_mask;
    std::uint16_t buffer_mask;
    bool line;
  };
  // The line is high only where a latched bit meets a clear mask bit. Inserted (0x10) gets through
  // 0xFFEF and 0xFFE3, response end (0x01) only through 0xFFFE, and the time-out (0x08 in buffer
  // status) only through 0xFFF7. Live bits alone leave the line low even with every mask bit
  // clear.
  const Case cases[] = {
      {"all masked", Latched::kInserted, 0xFFFF, 0xFFFF, false},
      {"inserted unmasked", Latched::kInserted, 0xFFEF, 0xFFFF, true},
      {"inserted, driver masks", Latched::kInserted, kCardMaskDriver, kBufferMaskDriver, true},
      {"response end, driver masks", Latched::kResponseEnd, kCardMaskDriver, kBufferMaskDriver, false},
      {"response end unmasked", Latched::kResponseEnd, 0xFFFE, 0xFFFF, true},
      {"error unmasked", Latched::kTimeoutError, 0xFFFF, 0xFFF7, true},
      {"error, driver masks", Latched::kTimeoutError, kCardMaskDriver, kBufferMaskDriver, false},
      {"live bits only", Latched::kNothing, 0x0000, 0x0000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh controller and card for each case, so nothing latched in one case reaches the next.
    Make({});
    card = std::make_shared<StubCard>();
    // Done by hand rather than with BringUp, which would write the masks and clear the status.
    hc().InsertCard(card);
    Power(true);
    Write16(reg::kCardEnable, 0x0100);
    Write16(reg::kClockControl, kClockIdentification);
    // In the other cases the card status is cleared after the command, except for response end in
    // its own case, so the inserted bit no longer counts. A time-out sits in buffer status and
    // survives this write.
    if (c.latched != Latched::kInserted) {
      card->silent = c.latched == Latched::kTimeoutError;
      if (c.latched != Latched::kNothing) {
        Issue(kCmd13, 0);
        RunToResponseEnd();
      }
      Write16(reg::kCardStatus, c.latched == Latched::kResponseEnd ? kResponseEnd : 0);
    }
    EXPECT_FALSE(hc().InterruptLine()) << "masks are all set at power-on";
    Write16(reg::kCardIntMask, c.card_mask);
    Write16(reg::kBufferIntMask, c.buffer_mask);
    EXPECT_EQ(hc().InterruptLine(), c.line);
    // With nothing latched, the line drops whatever the masks are.
    Write16(reg::kCardStatus, 0);
    Write16(reg::kBufferStatus, 0);
    EXPECT_FALSE(hc().InterruptLine()) << "clearing the bits lowers the line";
  }
}

// ---------------------------------------------------------------------------
// Commands and responses.

TEST_F(BareController, ResponseRegisterLayout) {
  // cid[0] = 0x10 holds bits 127..120 and cid[15] = 0x1F holds bits 7..0.
  std::array<std::uint8_t, 16> cid{};
  for (unsigned i = 0; i < 16; ++i) cid[i] = static_cast<std::uint8_t>(0x10 + i);  // bits 127..120 first
  struct Case {
    const char* name;
    std::uint16_t word;
    sim::BusResponse answer;
    std::array<std::uint8_t, 16> bytes;
    std::uint64_t clocks;
  };
  // For short responses, bytes 0..3 hold the card's 32-bit value low byte first and byte 4 holds
  // the index field it sent: 0x00000920 with index 13 reads 20 09 00 00 0D. For R2, bytes 0..14
  // hold cid[14] down to cid[0], cid[15] does not appear, and byte 15 reads 0x3F.
  const Case cases[] = {
      {"R1", kCmd13, StubCard::Short(13, 0x00000920), {0x20, 0x09, 0x00, 0x00, 0x0D}, kShortCommandClocks},
      {"R3", kAcmd41, StubCard::Short(0x3F, 0x80FF8000), {0x00, 0x80, 0xFF, 0x80, 0x3F}, kShortCommandClocks},
      {"R6", kCmd3, StubCard::Short(3, 0xB3680500), {0x00, 0x05, 0x68, 0xB3, 0x03}, kShortCommandClocks},
      {"R2",
       kCmd2,
       StubCard::Long(cid),
       {0x1E, 0x1D, 0x1C, 0x1B, 0x1A, 0x19, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x10, 0x3F},
       kLongCommandClocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make({});
    card = std::make_shared<StubCard>();
    BringUp();
    card->next_answers.push_back(c.answer);
    const Time start = clock.Now();
    Issue(c.word, 0x1234);
    // 104 clocks, or 192 for R2, at 400 kHz, measured from the command write to response end.
    EXPECT_EQ(RunToResponseEnd() - start, Clk(c.clocks, kIdentHz));
    EXPECT_EQ(Read16(reg::kBufferStatus) & kErrors, 0);
    for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(Read8(reg::kResponse + k), c.bytes[k]) << "byte " << k;
    EXPECT_EQ(Read32(reg::kResponse), std::uint32_t{c.bytes[0]} | std::uint32_t{c.bytes[1]} << 8 |
                                          std::uint32_t{c.bytes[2]} << 16 | std::uint32_t{c.bytes[3]} << 24);
    // The application bit is the host's business: the card sees the index alone.
    ASSERT_EQ(card->commands.size(), 1u);
    // For example, kAcmd41 = 0x0769 reaches the card as 41.
    EXPECT_EQ(card->commands[0].index, c.word & 0x3F);
    EXPECT_EQ(card->commands[0].argument, 0x1234u);
  }
}

TEST_F(BareController, CommandOutcomes) {
  // How the controller or the card is prepared before the command goes out.
  enum class Setup { kAnswers, kSilent, kLongAnswer, kShortAnswer, kDisabled, kClockOff, kUnpowered, kEmpty, kLate };
  struct Case {
    const char* name;
    Setup setup;
    std::uint16_t word;
    std::uint16_t errors;
    std::uint64_t clocks;
    bool card_sees_command;
  };
  // Time-outs take 112 clocks even when the card never got the command. Mismatched answers run
  // their own length and flag an index error: a long answer to a short command takes 192 clocks
  // and a short answer to R2 takes 104.
  const Case cases[] = {
      {"answered", Setup::kAnswers, kCmd13, 0, kShortCommandClocks, true},
      {"silent card", Setup::kSilent, kCmd13, kErrorTimeout, kTimeoutClocks, true},
      {"no response expected", Setup::kSilent, kCmd0, 0, 48 + 8, true},
      {"long answer to a short type", Setup::kLongAnswer, kCmd13, kErrorIndex, kLongCommandClocks, true},
      {"short answer to R2", Setup::kShortAnswer, kCmd2, kErrorIndex, kShortCommandClocks, true},
      {"card not enabled", Setup::kDisabled, kCmd13, kErrorTimeout, kTimeoutClocks, false},
      {"clock off", Setup::kClockOff, kCmd13, kErrorTimeout, kTimeoutClocks, false},
      {"slot unpowered", Setup::kUnpowered, kCmd13, kErrorTimeout, kTimeoutClocks, false},
      {"slot empty", Setup::kEmpty, kCmd13, kErrorTimeout, kTimeoutClocks, false},
      {"response later than 64 clocks", Setup::kLate, kCmd13, kErrorTimeout, kTimeoutClocks, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make({});
    card = std::make_shared<StubCard>();
    BringUp();
    switch (c.setup) {
      case Setup::kAnswers: break;
      case Setup::kSilent: card->silent = true; break;
      case Setup::kLongAnswer: card->next_answers.push_back(StubCard::Long({})); break;
      case Setup::kShortAnswer: card->next_answers.push_back(StubCard::Short(2, 0)); break;
      case Setup::kDisabled: Write16(reg::kCardEnable, 0); break;
      // kClockIdentification without 0x0100 leaves 0x0020 in the register.
      case Setup::kClockOff: Write16(reg::kClockControl, kClockIdentification & ~0x0100); break;
      case Setup::kUnpowered: Power(false); break;
      case Setup::kEmpty: hc().RemoveCard(); break;
      // An Ncr of 70 clocks exceeds the 64 the controller waits for a response.
      case Setup::kLate: card->timing.ncr_cycles = 70; break;
    }
    const Time start = clock.Now();
    Issue(c.word, 0);
    EXPECT_EQ(RunToResponseEnd() - start, Clk(c.clocks, kIdentHz));
    EXPECT_EQ(Read16(reg::kBufferStatus) & kErrors, c.errors);
    EXPECT_EQ(card->commands.size(), c.card_sees_command ? 1u : 0u);
    // The index comes from the written word, whether or not the card saw the command.
    EXPECT_EQ(hc().LastCommandIndex(), c.word & 0x3F);
  }
}

TEST_F(BareController, BusyAfterR1bHoldsCardReadyClear) {
  BringUp();
  const Time busy = 50 * sim::kMicrosecond;
  // The stub answers CMD7 and then stays busy for 50 µs after its response.
  card->answers[7] = StubCard::Short(7, 0x00000700, busy);
  EXPECT_TRUE(Read16(reg::kBufferStatus) & kCardReady);
  Issue(kCmd7, 0x00010000);
  const Time end = RunToResponseEnd();
  EXPECT_FALSE(Read16(reg::kBufferStatus) & kCardReady);
  // Card ready comes back exactly `busy` after response end, and not one nanosecond sooner.
  clock.AdvanceTo(end + busy - 1);
  EXPECT_FALSE(Read16(reg::kBufferStatus) & kCardReady);
  clock.AdvanceTo(end + busy);
  EXPECT_TRUE(Read16(reg::kBufferStatus) & kCardReady);
  EXPECT_FALSE(hc().InterruptLine()) << "the ready level raises no interrupt";
}

TEST_F(BareController, ForcedCommandErrors) {
  BringUp();
  // CommandsIssued() + 2 names the second command from here: the steps show the CRC error on the
  // second CMD13 alone. The index rule puts the end-bit error on every CMD3.
  hc().ForceErrorsAtCommand(hc().CommandsIssued() + 2, kErrorCommandCrc);
  hc().ForceErrorsOnIndex(3, kErrorEndBit);
  struct Step {
    std::uint16_t word;
    std::uint16_t errors;
  };
  const Step steps[] = {
      {kCmd13, 0}, {kCmd13, kErrorCommandCrc}, {kCmd13, 0}, {kCmd3, kErrorEndBit}, {kCmd3, kErrorEndBit}};
  for (const Step& step : steps) {
    Issue(step.word, 0);
    RunToResponseEnd();
    EXPECT_EQ(Read16(reg::kBufferStatus) & kErrors, step.errors);
  }
}

TEST_F(BareController, CommandsTheModelDoesNotTake) {
  BringUp();
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  // Cases run one after another on the same controller, and each must log an unmodelled violation.
  // The cases that leave the controller unable to take the next case release it through soft
  // reset.
  const Case cases[] = {
      {"second command in flight",
       [&] {
         Issue(kCmd13, 0);
         // The first CMD13 is still in flight when the second is written.
         Write16(reg::kCommand, kCmd13);
       }},
      {"response type 2", [&] { Issue(0x020D, 0); }},
      {"bit 7 set", [&] { Issue(0x048D, 0); }},
      {"bit 15 set", [&] { Issue(0x840D, 0); }},
      {"held in reset",
       [&] {
         // Writing 0 holds the controller in reset and writing 7 releases it.
         Write16(reg::kSoftReset, 0);
         Issue(kCmd13, 0);
         Write16(reg::kSoftReset, 7);
       }},
      {"stop control value",
       [&] {
         Write16(reg::kStopControl, 0x0001);
         Write16(reg::kStopControl, 0);
       }},
      {"data command during a data phase",
       [&] {
         SetupTransfer(512, 2, 0x0100);
         Issue(kCmd18, 0);
         RunToResponseEnd();
         // Written while the CMD18 data phase runs; the reset that follows ends that phase so
         // later cases start clean.
         Write16(reg::kCommand, kCmd25);
         Write16(reg::kSoftReset, 0);
         Write16(reg::kSoftReset, 7);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    violations.Clear();
    // Taken before the case acts, so the bound allows at most one new command.
    const std::size_t seen = card->commands.size();
    c.act();
    // Gives any accepted command time to finish before the card's command count is checked.
    clock.Advance(10 * sim::kMillisecond);
    EXPECT_TRUE(violations.Has(ViolationKind::kUnmodelled)) << violations.Describe();
    EXPECT_LE(card->commands.size(), seen + 1) << "at most the first command reached the card";
  }
  violations.Clear();
}

// ---------------------------------------------------------------------------
// Data phase.

struct BusSetting {
  // Data lines in use: 1 or 4.
  unsigned width;
  std::uint64_t data_hz;
};

class BareControllerTransfer : public BareController, public ::testing::WithParamInterface<BusSetting> {
 protected:
  // The parameter sets the data clock rate. The card's bus width and the card-option bus bit are
  // set to the same width, so blocks arrive without CRC errors.
  void SetUp() override {
    sim::ControllerOptions options;
    options.data_clock_hz = static_cast<std::uint32_t>(GetParam().data_hz);
    Make(options);
    card->bus_width = GetParam().width;
    BringUp(kClockData, GetParam().width == 1 ? kOneBitBus : kFourBitBus);
  }
  Time Clocks(std::uint64_t n) const { return Clk(n, GetParam().data_hz); }
  // For example, 512 bytes at 4 bits take 1024 + 18 = 1042 clocks, 41680 ns at 25 MHz; at 1 bit
  // they take 4096 + 18 = 4114 clocks.
  Time BlockTime(std::uint32_t length) const { return Clocks(BlockClocks(length, GetParam().width)); }
};

TEST_P(BareControllerTransfer, MultiBlockReadWithAutomaticStop) {
  constexpr std::uint32_t kLength = 512;
  constexpr std::uint16_t kBlocks = 3;
  constexpr std::uint32_t kAddress = 0x400;
  SetupTransfer(kLength, kBlocks, 0x0100);
  const Time start = clock.Now();
  Issue(kCmd18, kAddress);
  const Time response = RunToResponseEnd();
  // The command runs at the data rate here: 104 clocks, 4160 ns at 25 MHz.
  EXPECT_EQ(response - start, Clocks(kShortCommandClocks));
  Acknowledge(reg::kCardStatus, kResponseEnd);

  // The first block is ready after the card's read access time plus one block on the lines.
  Time expected = response + card->timing.read_access + BlockTime(kLength);
  for (std::uint32_t b = 0; b < kBlocks; ++b) {
    SCOPED_TRACE("block " + std::to_string(b));
    EXPECT_EQ(RunUntil([&] { return BufferBits(kReadReady); }), expected);
    EXPECT_TRUE(hc().InterruptLine());
    // The driver's buffer mask lets read ready through, so acknowledging it drops the line.
    Acknowledge(reg::kBufferStatus, kReadReady);
    EXPECT_FALSE(hc().InterruptLine());
    EXPECT_EQ(ReadBlockThroughPort(kLength), Media(kAddress + b * kLength, kLength));
    // The controller holds the next block until the buffer is emptied, so each later block is
    // ready one block time after the last word of the one before was read.
    expected = clock.Now() + BlockTime(kLength);  // the next block starts once this one is read
  }
  // The controller stops the card itself, then waits out its busy.
  const Time last_read = clock.Now();
  // After the last word, the controller sends CMD12 (104 clocks at the data rate) and sets access
  // end once the card's stop busy is over.
  EXPECT_EQ(RunUntil([&] { return CardBits(kAccessEnd); }),
            last_read + Clocks(kShortCommandClocks) + card->timing.stop_busy);
  EXPECT_TRUE(hc().InterruptLine());
  EXPECT_EQ(Read16(reg::kBufferStatus) & (kErrors | kReadReady | kWriteReady), 0);
  EXPECT_EQ(card->Indices(), (std::vector<std::uint8_t>{18, 12}));
  EXPECT_EQ(card->commands[1].argument, 0u);
  EXPECT_EQ(CountBus(sim::BusEventKind::kAutoStop), 1u);
  EXPECT_EQ(CountBus(sim::BusEventKind::kBlockRead), kBlocks);
  EXPECT_EQ(hc().CommandIndices(), (std::vector<std::uint8_t>{18})) << "the automatic stop is not a written command";
}

TEST_P(BareControllerTransfer, MultiBlockWriteWithAutomaticStop) {
  constexpr std::uint32_t kLength = 512;
  constexpr std::uint16_t kBlocks = 3;
  constexpr std::uint32_t kAddress = 0x800;
  SetupTransfer(kLength, kBlocks, 0x0100);
  Issue(kCmd25, kAddress);
  const Time response = RunToResponseEnd();
  Acknowledge(reg::kCardStatus, kResponseEnd);

  std::vector<std::uint8_t> data(kLength * kBlocks);
  // The byte pattern varies along the data, so a block that is misplaced or out of order fails the
  // media comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 13));
  Time expected = response;  // the buffer is free as soon as the response is in
  for (std::uint32_t b = 0; b < kBlocks; ++b) {
    SCOPED_TRACE("block " + std::to_string(b));
    EXPECT_EQ(RunUntil([&] { return BufferBits(kWriteReady); }), expected);
    EXPECT_TRUE(hc().InterruptLine());
    Acknowledge(reg::kBufferStatus, kWriteReady);
    WriteBlockThroughPort({data.begin() + b * kLength, data.begin() + (b + 1) * kLength});
    // The last word completes the block, which then goes to the card.
    EXPECT_FALSE(Read16(reg::kBufferStatus) & kCardReady) << "the card is busy with the block";
    // The next write ready comes after the block time on the lines plus the card's write busy.
    expected = clock.Now() + BlockTime(kLength) + card->timing.write_busy;
  }
  EXPECT_EQ(RunUntil([&] { return CardBits(kAccessEnd); }),
            expected + Clocks(kShortCommandClocks) + card->timing.stop_busy);
  EXPECT_EQ(Read16(reg::kBufferStatus) & (kErrors | kReadReady | kWriteReady), 0);
  EXPECT_TRUE(Read16(reg::kBufferStatus) & kCardReady);
  ASSERT_EQ(card->written.size(), kBlocks);
  EXPECT_EQ(Media(kAddress, kLength * kBlocks), data);
  EXPECT_EQ(card->Indices(), (std::vector<std::uint8_t>{25, 12}));
}

INSTANTIATE_TEST_SUITE_P(Buses, BareControllerTransfer,
                         ::testing::Values(BusSetting{4, 25'000'000}, BusSetting{1, 25'000'000},
                                           BusSetting{4, 10'000'000}),
                         [](const ::testing::TestParamInfo<BusSetting>& info) {
                           // Produces test names such as 4bit_25MHz, 1bit_25MHz and 4bit_10MHz.
                           return std::to_string(info.param.width) + "bit_" +
                                  std::to_string(info.param.data_hz / 1'000'000) + "MHz";
                         });

TEST_F(BareController, SingleBlockTransfers) {
  struct Case {
    const char* name;
    std::uint16_t word;
    std::uint16_t length;
  };
  // A 6-byte block takes two port words, the second of them half padding.
  const Case cases[] = {
      {"single read", kCmd17, 64},
      {"read of a length that is no whole number of words", kCmd17, 6},
      {"single write", kCmd24, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make({});
    card = std::make_shared<StubCard>();
    card->bus_width = 4;
    BringUp(kClockData, kFourBitBus);
    // Count 7 would show up in extra blocks or an automatic stop if the controller used it.
    SetupTransfer(c.length, 7, 0);  // the count does not matter without the multi-block bit
    Issue(c.word, 0x40);
    RunToResponseEnd();
    const bool read = (c.word & 0x1000) != 0;
    std::vector<std::uint8_t> data(c.length, 0x3C);
    if (read) {
      RunUntil([&] { return BufferBits(kReadReady); });
      Acknowledge(reg::kBufferStatus, kReadReady);
      EXPECT_EQ(ReadBlockThroughPort(c.length), Media(0x40, c.length));
      // A read needs no further bus time once the buffer has been emptied.
      EXPECT_TRUE(CardBits(kAccessEnd)) << "access end as soon as the block has been read";
    } else {
      RunUntil([&] { return BufferBits(kWriteReady); });
      Acknowledge(reg::kBufferStatus, kWriteReady);
      WriteBlockThroughPort(data);
      const Time sent = clock.Now();
      EXPECT_EQ(RunUntil([&] { return CardBits(kAccessEnd); }),
                sent + Clk(BlockClocks(c.length, 4), kDataHz) + card->timing.write_busy);
      EXPECT_EQ(Media(0x40, c.length), data);
    }
    EXPECT_EQ(Read16(reg::kBufferStatus) & (kErrors | kReadReady | kWriteReady), 0);
    // The controller sent no CMD12, as the single command on the card confirms.
    EXPECT_EQ(CountBus(sim::BusEventKind::kAutoStop), 0u);
    EXPECT_EQ(card->commands.size(), 1u);
  }
}

// Error bits of a two-block transfer, event by event.
TEST_F(BareController, DataPhaseErrors) {
  // kBlock is a read-ready or write-ready event; kEnd is access end.
  enum class Event { kBlock, kEnd };
  struct Seen {
    Event event;
    std::uint16_t errors;
    bool operator==(const Seen&) const = default;
  };
  struct Case {
    const char* name;
    bool read;
    std::function<void(StubCard&, sim::Controller&)> setup;
    std::vector<Seen> expected;
  };
  // crc: the block is delivered with a CRC error. refused: the card delivers nothing. fine: the
  // default result. Blocks past the end of the list behave as fine, as the cases show.
  const sim::BlockResult crc{.ok = true, .crc_error = true};
  const sim::BlockResult refused{.ok = false};
  const sim::BlockResult fine{};
  // A read CRC error shows on the block it hit. A written block's CRC error shows one event later:
  // on the next write ready, or on access end for the last block. A forced error shows on its own
  // block, or on access end when its index is past the last block. A refused block ends the
  // transfer with a data time-out.
  const Case cases[] = {
      {"bus width differs from the card's",
       true,
       [](StubCard& c, sim::Controller&) { c.bus_width = 1; },
       {{Event::kBlock, kErrorDataCrc}, {Event::kBlock, kErrorDataCrc}, {Event::kEnd, 0}}},
      {"read block with a CRC error",
       true,
       [&](StubCard& c, sim::Controller&) { c.block_results = {crc}; },
       {{Event::kBlock, kErrorDataCrc}, {Event::kBlock, 0}, {Event::kEnd, 0}}},
      {"card sends no block",
       true,
       [&](StubCard& c, sim::Controller&) { c.block_results = {refused}; },
       {{Event::kEnd, kErrorDataTimeout}}},
      {"card sends no second block",
       true,
       [&](StubCard& c, sim::Controller&) {
         c.block_results = {fine, refused};
       },
       {{Event::kBlock, 0}, {Event::kEnd, kErrorDataTimeout}}},
      {"forced at block 1",
       true,
       [](StubCard&, sim::Controller& h) { h.ForceErrorsAtBlock(1, kErrorEndBit); },
       {{Event::kBlock, 0}, {Event::kBlock, kErrorEndBit}, {Event::kEnd, 0}}},
      {"forced past the last block",
       true,
       [](StubCard&, sim::Controller& h) { h.ForceErrorsAtBlock(5, kErrorBuffer); },
       {{Event::kBlock, 0}, {Event::kBlock, 0}, {Event::kEnd, kErrorBuffer}}},
      {"written block with a CRC error",
       false,
       [&](StubCard& c, sim::Controller&) { c.block_results = {crc}; },
       {{Event::kBlock, 0}, {Event::kBlock, kErrorDataCrc}, {Event::kEnd, 0}}},
      {"last written block with a CRC error",
       false,
       [&](StubCard& c, sim::Controller&) {
         c.block_results = {fine, crc};
       },
       {{Event::kBlock, 0}, {Event::kBlock, 0}, {Event::kEnd, kErrorDataCrc}}},
      {"card refuses a written block",
       false,
       [&](StubCard& c, sim::Controller&) { c.block_results = {refused}; },
       {{Event::kBlock, 0}, {Event::kEnd, kErrorDataTimeout}}},
      {"bus width differs on a write",
       false,
       [](StubCard& c, sim::Controller&) { c.bus_width = 1; },
       {{Event::kBlock, 0}, {Event::kBlock, kErrorDataCrc}, {Event::kEnd, kErrorDataCrc}}},
      {"forced at block 0 of a write",
       false,
       [](StubCard&, sim::Controller& h) { h.ForceErrorsAtBlock(0, kErrorBuffer); },
       {{Event::kBlock, kErrorBuffer}, {Event::kBlock, 0}, {Event::kEnd, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make({});
    card = std::make_shared<StubCard>();
    card->bus_width = 4;
    BringUp(kClockData, kFourBitBus);
    // Runs after BringUp, so a bus width set here makes the card differ from the controller's
    // four-bit setting.
    c.setup(*card, hc());
    SetupTransfer(512, 2, 0x0100);
    Issue(c.read ? kCmd18 : kCmd25, 0);
    RunToResponseEnd();
    // Clears response end so that access end is the only card bit the loop waits on.
    Write16(reg::kCardStatus, 0);
    const Time response = clock.Now();
    std::vector<Seen> seen;
    const std::uint16_t ready = c.read ? kReadReady : kWriteReady;
    // Two blocks plus the end make three events; the fourth slot lets an extra event show up as a
    // mismatch instead of looping.
    while (seen.size() < 4) {
      RunUntil([&] { return BufferBits(ready) || CardBits(kAccessEnd); });
      const std::uint16_t errors = Read16(reg::kBufferStatus) & kErrors;
      // Each event's errors are cleared, so every Seen carries only what latched since the
      // previous event.
      Write16(reg::kBufferStatus, 0);
      if (CardBits(kAccessEnd)) {
        seen.push_back({Event::kEnd, errors});
        break;
      }
      seen.push_back({Event::kBlock, errors});
      if (c.read) {
        // The block is moved through the port so the controller can go on.
        ReadBlockThroughPort(512);
      } else {
        WriteBlockThroughPort(std::vector<std::uint8_t>(512, 0x11));
      }
    }
    EXPECT_EQ(seen, c.expected);
    // The default data time-out is at least 100 ms, and no automatic stop follows it.
    if (c.expected.back().errors & kErrorDataTimeout) {
      EXPECT_GE(clock.Now() - response, 100 * sim::kMillisecond) << "after the data time-out";
      EXPECT_EQ(CountBus(sim::BusEventKind::kAutoStop), 0u);
    }
  }
}

TEST_F(BareController, DataTimeoutIsConfigurable) {
  sim::ControllerOptions options;
  options.data_timeout = 7 * sim::kMillisecond;
  Make(options);
  BringUp();
  // The only block is refused, so access end comes exactly data_timeout after response end.
  card->block_results = {sim::BlockResult{.ok = false}};
  SetupTransfer(512, 1, 0x0100);
  Issue(kCmd18, 0);
  const Time response = RunToResponseEnd();
  EXPECT_EQ(RunUntil([&] { return CardBits(kAccessEnd); }) - response, 7 * sim::kMillisecond);
  EXPECT_EQ(Read16(reg::kBufferStatus) & kErrors, kErrorDataTimeout);
}

TEST_F(BareController, HostStopEndsATransfer) {
  card->bus_width = 4;
  BringUp(kClockData, kFourBitBus);
  // CMD12 is answered with 30 µs of busy.
  card->answers[12] = StubCard::Short(12, 0x00000B00, 30 * sim::kMicrosecond);
  SetupTransfer(512, 4, 0x0100);
  Issue(kCmd18, 0);
  RunToResponseEnd();
  RunUntil([&] { return BufferBits(kReadReady); });
  // Issue clears the pending read ready; the driver sends CMD12 with the first block unread.
  Issue(kCmd12, 0);  // the host gives up on the transfer
  const Time response = RunToResponseEnd();
  EXPECT_FALSE(CardBits(kAccessEnd));
  // Access end waits for the card's busy after the stop's response.
  EXPECT_EQ(RunUntil([&] { return CardBits(kAccessEnd); }) - response, 30 * sim::kMicrosecond);
  EXPECT_EQ(Read16(reg::kBufferStatus) & (kErrors | kReadReady), 0);
  clock.Advance(sim::kSecond);
  EXPECT_EQ(card->Indices(), (std::vector<std::uint8_t>{18, 12}));
  // The card was asked for one block only.
  EXPECT_EQ(card->blocks_read, 1u);
}

TEST_F(BareController, CommandWithoutDataDuringATransfer) {
  card->bus_width = 4;
  BringUp(kClockData, kFourBitBus);
  SetupTransfer(512, 2, 0x0100);
  Issue(kCmd18, 0);
  RunToResponseEnd();
  RunUntil([&] { return BufferBits(kReadReady); });
  // Written by hand rather than with Issue, so the pending read ready survives to be checked.
  Write16(reg::kCardStatus, 0);
  Write32(reg::kArgument, 0x45670000);
  Write16(reg::kCommand, kCmd13);  // the command line is free while the block waits
  RunToResponseEnd();
  EXPECT_EQ(Read16(reg::kBufferStatus) & (kErrors | kReadReady), kReadReady);
  Acknowledge(reg::kBufferStatus, kReadReady);
  EXPECT_EQ(ReadBlockThroughPort(512), Media(0, 512));
  RunUntil([&] { return BufferBits(kReadReady); });
  EXPECT_EQ(ReadBlockThroughPort(512), Media(512, 512));
  RunUntil([&] { return CardBits(kAccessEnd); });
  // The CMD13 sits between the read and the automatic stop.
  EXPECT_EQ(card->Indices(), (std::vector<std::uint8_t>{18, 13, 12}));
}

TEST_F(BareController, DataCommandWithoutResponseMovesNoData) {
  BringUp();
  card->silent = true;
  SetupTransfer(512, 2, 0x0100);
  Issue(kCmd18, 0);
  // After a timed-out data command, no data phase starts: no access end, no ready and no block
  // requested from the card.
  RunToResponseEnd();
  EXPECT_EQ(Read16(reg::kBufferStatus) & kErrors, kErrorTimeout);
  clock.Advance(sim::kSecond);
  EXPECT_EQ(Read16(reg::kCardStatus) & kAccessEnd, 0);
  EXPECT_EQ(Read16(reg::kBufferStatus) & (kReadReady | kWriteReady), 0);
  EXPECT_EQ(card->blocks_read, 0u);
  card->silent = false;
  // Write ready right after the response shows that this command's data phase did start.
  Issue(kCmd25, 0);  // the controller takes the next data command
  RunToResponseEnd();
  EXPECT_TRUE(Read16(reg::kBufferStatus) & kWriteReady);
}

// ---------------------------------------------------------------------------
// Data port.

TEST_F(BareController, DataPortWithNothingToMoveIsReported) {
  card->bus_width = 4;
  BringUp(kClockData, kFourBitBus);
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  // Cases run in order on one controller and build on each other; each must log exactly one
  // empty-port violation. The 8-byte block is two words, so the third read and the third write are
  // the extra ones.
  const Case cases[] = {
      {"read outside a data phase", [&] { EXPECT_EQ(Read32(reg::kDataPort), 0u); }},
      {"write outside a data phase", [&] { Write32(reg::kDataPort, 1); }},
      {"read before the block arrived",
       [&] {
         SetupTransfer(8, 1, 0x0100);
         Issue(kCmd18, 0);
         RunToResponseEnd();
         // The response is in, but the block is not.
         EXPECT_EQ(Read32(reg::kDataPort), 0u);
       }},
      {"write during a read",
       [&] {
         RunUntil([&] { return BufferBits(kReadReady); });
         // A read block is waiting, but there is no write for this word to go into.
         Write32(reg::kDataPort, 1);
       }},
      {"read past the block",
       [&] {
         // The first two reads take the block; the third finds the port empty.
         Read32(reg::kDataPort);
         Read32(reg::kDataPort);
         Read32(reg::kDataPort);
       }},
      {"write past the block",
       [&] {
         // The read transfer ends before the write is set up.
         RunUntil([&] { return CardBits(kAccessEnd); });
         SetupTransfer(8, 1, 0x0100);
         Issue(kCmd25, 0);
         RunUntil([&] { return BufferBits(kWriteReady); });
         Write32(reg::kDataPort, 1);
         Write32(reg::kDataPort, 2);
         Write32(reg::kDataPort, 3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    violations.Clear();
    c.act();
    ASSERT_EQ(violations.List().size(), 1u) << violations.Describe();
    EXPECT_EQ(violations.List()[0].kind, ViolationKind::kEmptyDataPort);
  }
  violations.Clear();
}

TEST_F(BareController, ByteReadsOfTheWindowHaveNoSideEffects) {
  card->bus_width = 4;
  BringUp(kClockData, kFourBitBus);
  // One 8-byte block, with no automatic stop.
  SetupTransfer(8, 1, 0);
  Issue(kAcmd13, 0);
  RunToResponseEnd();
  RunUntil([&] { return BufferBits(kReadReady); });
  std::vector<std::uint8_t> dump;
  // Reads the window one byte at a time; TearDown catches any violation a byte read would log.
  for (std::uint32_t offset = 0; offset < hc().WindowLength(); ++offset) dump.push_back(Read8(offset));
  EXPECT_EQ(dump[reg::kDataPort], 0) << "a byte read of the data port moves nothing";
  EXPECT_EQ(dump[reg::kBlockLength], 8);
  // 0x0100 >> 8 = 0x01.
  EXPECT_EQ(dump[reg::kBufferStatus + 1], kReadReady >> 8);
  EXPECT_EQ(dump[reg::kCardStatus], Read16(reg::kCardStatus) & 0xFF);
  EXPECT_EQ(ReadBlockThroughPort(8), Media(0, 8)) << "the whole block is still there";
}

TEST_F(BareController, AccessesAtTheWrongWidth) {
  struct Case {
    std::uint32_t offset;
    unsigned width;
    bool write;
    std::optional<ViolationKind> violation;
  };
  // A 32-bit read is taken at response + 4 but not at response + 2, and a byte read inside a
  // 16-bit register is taken. Offsets without a register read 0 and take writes with no violation;
  // 0x200 lies outside the window.
  const Case cases[] = {
      {reg::kCardStatus, 4, false, ViolationKind::kRegisterWidth},
      {reg::kArgument, 2, true, ViolationKind::kRegisterWidth},
      {reg::kCommand, 1, true, ViolationKind::kRegisterWidth},
      {reg::kResponse, 2, false, ViolationKind::kRegisterWidth},
      {reg::kResponse + 2, 4, false, ViolationKind::kRegisterWidth},
      {reg::kDataPort, 2, false, ViolationKind::kRegisterWidth},
      {reg::kBufferStatus, 4, false, ViolationKind::kRegisterWidth},  // runs into the card mask
      {reg::kActivity, 4, true, ViolationKind::kRegisterWidth},
      {reg::kCardStatus + 1, 1, false, std::nullopt},
      {reg::kResponse + 4, 4, false, std::nullopt},
      {0x2A, 2, false, std::nullopt},  // no register there: reads 0
      {0x100, 2, true, std::nullopt},
      {0x200, 2, false, ViolationKind::kRegisterOutsideWindow},
  };
  BringUp();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width * 8) + "-bit at " + std::to_string(c.offset));
    violations.Clear();
    if (c.write) {
      hc().WriteRegister(c.offset, c.width, 0);
    } else {
      const std::uint32_t value = hc().ReadRegister(c.offset, c.width);
      if (c.offset == 0x2A) {
        EXPECT_EQ(value, 0u);
      }
    }
    if (c.violation) {
      ASSERT_EQ(violations.List().size(), 1u) << violations.Describe();
      EXPECT_EQ(violations.List()[0].kind, *c.violation);
    } else {
      EXPECT_TRUE(violations.Empty()) << violations.Describe();
    }
  }
  violations.Clear();
  // Covers the one-byte write to the command register.
  EXPECT_TRUE(card->commands.empty()) << "the byte write started no command";
  EXPECT_EQ(hc().Writes(0x100), (std::vector<std::uint32_t>{0})) << "writes to no register are traced";
}

// ---------------------------------------------------------------------------
// Soft reset, power, slot.

TEST_F(BareController, SoftResetAbortsATransferAndKeepsTheSetup) {
  card->bus_width = 4;
  BringUp(kClockData, kFourBitBus);
  SetupTransfer(512, 3, 0x0100);
  Issue(kCmd18, 0);
  RunToResponseEnd();
  RunUntil([&] { return BufferBits(kReadReady); });
  // One word is read and the rest of the block stays in the buffer.
  Read32(reg::kDataPort);
  ASSERT_TRUE(hc().InterruptLine());

  // Writing 0 holds the controller in reset: latched bits go, the buffer empties and the line
  // drops.
  Write16(reg::kSoftReset, 0);
  EXPECT_EQ(Read16(reg::kCardStatus), kPresent | kWritable);
  EXPECT_EQ(Read16(reg::kBufferStatus), kCardReady);
  EXPECT_FALSE(hc().InterruptLine());
  EXPECT_EQ(Read32(reg::kDataPort), 0u) << "the buffer is empty";
  // Reading the emptied port logs this violation, which is cleared so TearDown passes.
  ASSERT_TRUE(violations.Has(ViolationKind::kEmptyDataPort));
  violations.Clear();
  Write16(reg::kSoftReset, 7);

  // A second of virtual time shows that no event of the aborted transfer survives: no access end
  // and no further block requested from the card.
  clock.Advance(sim::kSecond);
  EXPECT_EQ(Read16(reg::kCardStatus), kPresent | kWritable) << "nothing of the transfer comes back";
  EXPECT_EQ(card->blocks_read, 1u);
  const std::pair<std::uint32_t, std::uint16_t> kept[] = {
      {reg::kCardIntMask, kCardMaskDriver},
      {reg::kBufferIntMask, kBufferMaskDriver},
      {reg::kClockControl, kClockData},
      {reg::kCardOption, kFourBitBus},
      {reg::kBlockLength, 512},
      {reg::kBlockCount, 3},
      {reg::kCardEnable, 0x0100},
  };
  for (const auto& [offset, value] : kept) EXPECT_EQ(Read16(offset), value) << "register " << offset;
  EXPECT_EQ(card->power_offs, 0) << "the card is left alone";

  Issue(kCmd13, 0);  // the controller works again
  RunToResponseEnd();
  EXPECT_EQ(Read16(reg::kBufferStatus) & kErrors, 0);
}

TEST_F(BareController, PowerBytesDriveTheCardsPower) {
  hc().InsertCard(card);
  struct Step {
    std::uint32_t offset;
    std::vector<std::uint8_t> bytes;
    bool powered;
  };
  // Steps apply in order. Power is on only while 0x48, 0x49 and 0x4A hold 0x01, 0x02 and 0x01; any
  // other value in one of them means off, and a write at 0x40 changes nothing.
  const Step steps[] = {
      {0x48, {0x01}, false},
      {0x49, {0x02}, false},
      {0x4A, {0x01}, true},  // on, byte by byte
      {0x40, {0x1F}, true},  // card control byte
      {0x49, {0x01}, false},
      {0x49, {0x02}, true},  // a wrong value is off
      {0x48, {0x00}, false},
      {0x49, {0x00}, false},
      {0x4A, {0x00}, false},             // off, byte by byte
      {0x48, {0x01, 0x02, 0x01}, true},  // one write of all three
  };
  int transitions_on = 0;
  int transitions_off = 0;
  bool powered = false;
  for (const Step& step : steps) {
    hc().WriteConfig(step.offset, step.bytes.data(), static_cast<std::uint32_t>(step.bytes.size()));
    // Counts the on and off changes the steps imply, to compare with the card's own counts.
    if (step.powered != powered) (step.powered ? transitions_on : transitions_off)++;
    powered = step.powered;
    EXPECT_EQ(hc().SlotPowered(), step.powered) << "after writing at " << step.offset;
    EXPECT_EQ(card->powered, step.powered);
  }
  EXPECT_EQ(card->power_ons, transitions_on);
  EXPECT_EQ(card->power_offs, transitions_off);
  // Each byte write that lands at 0x48 is recorded, including the first byte of the three-byte
  // write.
  EXPECT_EQ(hc().ConfigWrites(0x48), (std::vector<std::uint8_t>{0x01, 0x00, 0x01}));

  // A card pulled from a powered slot loses power; one put in gets it.
  hc().RemoveCard();
  EXPECT_EQ(card->power_offs, transitions_off + 1);
  auto other = std::make_shared<StubCard>();
  hc().InsertCard(other);
  EXPECT_EQ(other->power_ons, 1);
}

TEST_F(BareController, CardInsertionAndRemovalEvents) {
  struct Case {
    bool tab;
    std::uint16_t live;
  };
  // With the write-protect tab on, writable stays clear.
  for (const Case c : {Case{false, kPresent | kWritable}, Case{true, kPresent}}) {
    SCOPED_TRACE(c.tab ? "write-protect tab on" : "tab off");
    Make({});
    card = std::make_shared<StubCard>();
    card->write_protect_tab = c.tab;
    EXPECT_EQ(Read16(reg::kCardStatus), 0) << "empty slot";
    const Time base = clock.Now();
    // AdvanceTo runs these scheduled events when the clock reaches their times.
    hc().InsertCardAt(base + 5 * sim::kMillisecond, card);
    hc().RemoveCardAt(base + 9 * sim::kMillisecond);
    // One nanosecond before the insertion.
    clock.AdvanceTo(base + 5 * sim::kMillisecond - 1);
    EXPECT_EQ(Read16(reg::kCardStatus), 0);
    clock.AdvanceTo(base + 5 * sim::kMillisecond);
    EXPECT_EQ(Read16(reg::kCardStatus), kInserted | c.live);
    Write16(reg::kCardStatus, 0);
    EXPECT_EQ(Read16(reg::kCardStatus), c.live) << "the levels stay";
    clock.AdvanceTo(base + 9 * sim::kMillisecond);
    // After the removal the live levels are gone, and only the removed event remains (inserted was
    // cleared above).
    EXPECT_EQ(Read16(reg::kCardStatus), kRemoved);
  }
  // A swap shows both events and the new card's levels.
  auto protected_card = std::make_shared<StubCard>();
  protected_card->write_protect_tab = true;
  // The last card of the loop goes back in at once, and its inserted event is cleared.
  hc().InsertCard(card);
  Write16(reg::kCardStatus, 0);
  hc().SwapCardAt(clock.Now() + sim::kMillisecond, protected_card);
  clock.Advance(sim::kMillisecond);
  // Both events latch; the levels are the new card's, present but not writable.
  EXPECT_EQ(Read16(reg::kCardStatus), kRemoved | kInserted | kPresent);
  EXPECT_EQ(hc().Card(), protected_card);
}

TEST_F(BareController, RemovalDuringATransferEndsInADataTimeout) {
  card->bus_width = 4;
  BringUp(kClockData, kFourBitBus);
  SetupTransfer(512, 4, 0x0100);
  Issue(kCmd18, 0);
  const Time response = RunToResponseEnd();
  const Time removal = response + 10 * sim::kMicrosecond;  // the first block is on its way
  hc().RemoveCardAt(removal);
  // The data time-out counts from the removal, not from the response: access end comes exactly 100
  // ms after it.
  EXPECT_EQ(RunUntil([&] { return CardBits(kAccessEnd); }), removal + 100 * sim::kMillisecond);
  EXPECT_EQ(Read16(reg::kBufferStatus) & (kErrors | kReadReady), kErrorDataTimeout);
  // Removed is latched and present is clear.
  EXPECT_EQ(Read16(reg::kCardStatus) & (kRemoved | kPresent), kRemoved);
}

// ---------------------------------------------------------------------------
// Configuration space.

TEST_F(BareController, ConfigurationSpaceIdentity) {
  std::array<std::uint8_t, 256> space{};
  EXPECT_EQ(hc().ReadConfig(0, space.data(), 256), 256u);
  // Both 16-bit IDs read low byte first.
  EXPECT_EQ(space[0] | space[1] << 8, 0x5344);
  EXPECT_EQ(space[2] | space[3] << 8, 0x0001);
  EXPECT_EQ(space[0x0B], 0x08);
  EXPECT_EQ(space[0x0A], 0x05);
  EXPECT_EQ(space[0x09], 0x00);

  const std::uint8_t junk[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  // The write to the ID bytes is ignored.
  hc().WriteConfig(0, junk, 4);
  std::array<std::uint8_t, 4> ids{};
  hc().ReadConfig(0, ids.data(), 4);
  EXPECT_EQ(ids, (std::array<std::uint8_t, 4>{0x44, 0x53, 0x01, 0x00})) << "the IDs are read-only";

  std::array<std::uint8_t, 8> tail{};
  // A read of 8 bytes at 0xFC returns only the 4 bytes left in the space.
  EXPECT_EQ(hc().ReadConfig(0xFC, tail.data(), 8), 4u) << "nothing past the 256 bytes";

  sim::ControllerOptions options;
  // The IDs land at offsets 0 and 2, low byte first: 0x1234 reads 34 12 and 0xABCD reads CD AB.
  options.vendor_id = 0x1234;
  options.device_id = 0xABCD;
  Make(options);
  hc().ReadConfig(0, ids.data(), 4);
  EXPECT_EQ(ids, (std::array<std::uint8_t, 4>{0x34, 0x12, 0xCD, 0xAB}));
  EXPECT_EQ(hc().Trace().back().kind, sim::AccessKind::kConfigRead);
}

// ---------------------------------------------------------------------------
// Controller faults and the trace.

TEST_F(BareController, GoneControllerReadsAllOnes) {
  BringUp();
  // While gone, every read returns all ones at its width and writes are dropped.
  hc().SetGone(true);
  EXPECT_EQ(Read16(reg::kCardStatus), 0xFFFF);
  EXPECT_EQ(Read16(reg::kBufferStatus), 0xFFFF);
  EXPECT_EQ(Read32(reg::kArgument), 0xFFFFFFFFu);
  EXPECT_EQ(Read8(reg::kResponse), 0xFF);
  Write16(reg::kCardIntMask, 0);  // goes nowhere
  Issue(kCmd13, 0);
  clock.Advance(sim::kSecond);
  hc().SetGone(false);
  // The mask written as 0 while gone still reads the driver's value.
  EXPECT_EQ(Read16(reg::kCardIntMask), kCardMaskDriver);
  EXPECT_TRUE(card->commands.empty());
}

TEST_F(BareController, StuckEventReasserts) {
  BringUp();
  // Holds removed set. The driver's card mask lets removed through, so the line stays high through
  // a status clear and a soft reset.
  hc().SetStuckBits(kRemoved, 0);
  EXPECT_TRUE(hc().InterruptLine());
  Write16(reg::kCardStatus, 0);
  EXPECT_EQ(Read16(reg::kCardStatus) & kRemoved, kRemoved);
  EXPECT_TRUE(hc().InterruptLine());
  Write16(reg::kSoftReset, 0);
  Write16(reg::kSoftReset, 7);
  EXPECT_TRUE(hc().InterruptLine()) << "even a soft reset does not clear it";
  // Once the bit is released, an ordinary clear lowers the line.
  hc().SetStuckBits(0, 0);
  Write16(reg::kCardStatus, 0);
  EXPECT_FALSE(hc().InterruptLine());
}

TEST_F(BareController, TraceRecordsAccessesAndBusEvents) {
  BringUp();
  Write16(reg::kActivity, 1);
  EXPECT_TRUE(hc().ActivityLit());
  Write16(reg::kActivity, 0);
  EXPECT_FALSE(hc().ActivityLit());
  EXPECT_EQ(hc().Writes(reg::kActivity), (std::vector<std::uint32_t>{1, 0}));

  // Cleared so that the first entry is the first write made by Issue.
  hc().ClearTrace();
  const Time start = clock.Now();
  Issue(kCmd13, 0xAB0000);
  // A polling loop is kept as one entry with its count.
  std::uint64_t polls = 0;
  // Without a cost model reads take no time, so each poll moves the clock one microsecond. The
  // response comes 260 µs after the command at 400 kHz, so the loop polls a few hundred times.
  while ((Read16(reg::kCardStatus) & kResponseEnd) == 0) {
    ++polls;
    clock.Advance(sim::kMicrosecond);
  }
  // The count includes the final read that saw response end.
  EXPECT_EQ(hc().ReadCount(reg::kCardStatus), polls + 1);
  // The repeated polls are kept as one entry, so the trace stays at a handful of entries.
  EXPECT_LE(hc().Trace().size(), 8u);
  const sim::Access& first = hc().Trace().front();
  EXPECT_EQ(first.kind, sim::AccessKind::kRegisterWrite);
  EXPECT_EQ(first.offset, reg::kCardStatus);
  EXPECT_EQ(first.width, 2u);
  // No cost model, so the first write takes effect at the start time.
  EXPECT_EQ(first.at, start);
  EXPECT_EQ(hc().Writes(reg::kArgument), (std::vector<std::uint32_t>{0xAB0000}));

  const auto& bus = hc().BusTrace();
  ASSERT_GE(bus.size(), 2u);
  EXPECT_EQ(bus[0].kind, sim::BusEventKind::kCommand);
  EXPECT_EQ(bus[0].index, 13);
  EXPECT_EQ(bus[0].value, 0xAB0000u);
  EXPECT_EQ(bus[1].kind, sim::BusEventKind::kResponse);
  EXPECT_EQ(bus[1].value, card->status);
  EXPECT_EQ(hc().LastCommandIndex(), 13);
}

// ===========================================================================
// Access costs: every register and configuration access takes its time
// before it takes effect, so what the controller does meanwhile happens
// between two of the driver's accesses.

class CostedController : public BareController {
 protected:
  // Reads cost 100, 200 and 300 ns for 1, 2 and 4 bytes; writes cost 10, 20 and 30 ns.
  static sim::CostModel Costs() {
    sim::CostModel costs;
    costs.read = {100, 200, 300};
    costs.write = {10, 20, 30};
    return costs;
  }
  // SetUp does not call BringUp, so tests bring the controller up themselves and pay for those
  // accesses.
  void SetUp() override {
    sim::ControllerOptions options;
    options.costs = Costs();
    Make(options);
  }
};

TEST_F(CostedController, EachAccessCostsItsKindAndWidth) {
  struct Case {
    const char* name;
    std::function<void(sim::Controller&)> access;
    Time cost;
  };
  // Configuration accesses are charged per 4-byte word at the 32-bit rate: 8 bytes read cost two
  // 300 ns reads and 1 byte written costs one 30 ns write. A data port read costs 300 ns even with
  // nothing to move.
  const std::vector<Case> cases = {
      {"8-bit read", [](sim::Controller& c) { c.ReadRegister(reg::kActivity, 1); }, 100},
      {"16-bit read", [](sim::Controller& c) { c.ReadRegister(reg::kCardStatus, 2); }, 200},
      {"32-bit read", [](sim::Controller& c) { c.ReadRegister(reg::kArgument, 4); }, 300},
      {"8-bit write", [](sim::Controller& c) { c.WriteRegister(reg::kActivity, 1, 0); }, 10},
      {"16-bit write", [](sim::Controller& c) { c.WriteRegister(reg::kActivity, 2, 1); }, 20},
      {"32-bit write", [](sim::Controller& c) { c.WriteRegister(reg::kArgument, 4, 7); }, 30},
      {"data port read with nothing to move", [](sim::Controller& c) { c.ReadDataPortWord(); }, 300},
      {"configuration read of 8 bytes",
       [](sim::Controller& c) {
         std::uint8_t bytes[8];
         c.ReadConfig(0, bytes, sizeof bytes);
       },
       2 * 300},
      {"configuration write of 1 byte",
       [](sim::Controller& c) {
         const std::uint8_t byte = 0;
         c.WriteConfig(0x40, &byte, 1);
       },
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Time before = clock.Now();
    const Time charged = clock.Charged();
    c.access(hc());
    EXPECT_EQ(clock.Now() - before, c.cost);
    // Charged() grows by the same amount as Now().
    EXPECT_EQ(clock.Charged() - charged, c.cost);
    ASSERT_FALSE(hc().Trace().empty());
    EXPECT_EQ(hc().Trace().back().last_at, clock.Now()) << "recorded when it took effect";
  }
  // The data port read with nothing in the buffer is a driver mistake.
  EXPECT_TRUE(violations.Has(ViolationKind::kEmptyDataPort));
  violations.Clear();
}

// A driver polling the card status sees response end in the first read that
// takes effect after the response came in, with no event run in between by
// anyone but the reads themselves.
TEST_F(CostedController, ResponseEndLandsBetweenTwoPolls) {
  BringUp(kClockData, kFourBitBus);
  Issue(kCmd13, 0x45670000);
  // The command went out when its write took effect.
  const Time response = clock.Now() + Clk(kShortCommandClocks, kDataHz);
  std::vector<Time> seen_without;
  Time seen_at = 0;
  // Each poll costs 200 ns, so 100 polls cover 20 µs, well past the response.
  for (int poll = 0; poll < 100 && seen_at == 0; ++poll) {
    const std::uint16_t status = Read16(reg::kCardStatus);
    if ((status & kResponseEnd) != 0) {
      seen_at = clock.Now();
    } else {
      seen_without.push_back(clock.Now());
    }
  }
  ASSERT_NE(seen_at, 0u) << "response end never seen";
  ASSERT_FALSE(seen_without.empty());
  EXPECT_LT(seen_without.back(), response);
  EXPECT_GE(seen_at, response);
  // The read that sees response end takes effect less than one read cost after the response, so it
  // is the first read after it.
  EXPECT_LT(seen_at - response, Time{200}) << "seen by the first read after it";
  // The response event is on the bus trace between the two reads.
  bool found = false;
  for (const sim::BusEvent& e : hc().BusTrace())
    if (e.kind == sim::BusEventKind::kResponse) {
      found = true;
      EXPECT_EQ(e.at, response);
    }
  EXPECT_TRUE(found);
}

// A word costs its access time whichever path it takes: the inline path the
// port uses for words inside a block and the full register access give the
// same trace, and an event due in the middle of the block lands between the
// same two words.
TEST_F(CostedController, DataPortPathsChargeAlikeAndLetEventsIn) {
  constexpr std::uint32_t kLength = 512;
  // The removal falls at start + 50 × 300 + 150 = 15150 ns, between the 50th word at 15000 ns and
  // the 51st at 15300 ns.
  constexpr Time kRemoveAfterWords = 50;
  struct Seen {
    std::vector<std::pair<Time, std::uint32_t>> words;  // relative to the block's start
    Time removed = 0;
    Time end = 0;
    std::uint16_t status_after = 0;
  };
  // Each path builds everything from scratch, so the two runs start alike and their times compare
  // relative to the block's start.
  auto drain = [&](bool inline_path) {
    sim::ControllerOptions options;
    options.costs = Costs();
    Make(options);
    card = std::make_shared<StubCard>();
    BringUp(kClockData, kFourBitBus);
    SetupTransfer(kLength, 1, 0);
    Issue(kCmd17, 0);
    RunToResponseEnd();
    Acknowledge(reg::kCardStatus, kResponseEnd);
    RunUntil([&] { return BufferBits(kReadReady); });
    Acknowledge(reg::kBufferStatus, kReadReady);
    const Time start = clock.Now();
    hc().RemoveCardAt(start + kRemoveAfterWords * 300 + 150);
    hc().ClearTrace();
    // 128 words at 300 ns each.
    for (std::uint32_t w = 0; w < kLength / 4; ++w) {
      if (inline_path) {
        hc().ReadDataPortWord();
      } else {
        hc().ReadRegister(reg::kDataPort, 4);
      }
    }
    Seen seen;
    seen.end = clock.Now() - start;
    // One trace entry may stand for several repeated reads: all but the last are timed at the
    // entry's first time, and the last at last_at.
    for (const sim::Access& a : hc().Trace())
      for (std::uint32_t r = 0; r < a.repeat; ++r)
        seen.words.emplace_back((r + 1 == a.repeat ? a.last_at : a.at) - start, a.value);
    for (const sim::BusEvent& e : hc().BusTrace())
      if (e.kind == sim::BusEventKind::kCardRemoved) seen.removed = e.at - start;
    seen.status_after = hc().CardStatus();
    return seen;
  };
  const Seen full = drain(false);
  const Seen fast = drain(true);
  ASSERT_EQ(full.words.size(), kLength / 4);
  // Word w takes effect at (w + 1) × 300 ns, so the 128th lands at 38400 ns.
  for (std::size_t w = 0; w < full.words.size(); ++w) EXPECT_EQ(full.words[w].first, (w + 1) * 300) << "word " << w;
  EXPECT_EQ(fast.words, full.words);
  EXPECT_EQ(full.end, (kLength / 4) * Time{300});
  EXPECT_EQ(fast.end, full.end);
  // The removal event lands between the same two words on both paths.
  EXPECT_EQ(full.removed, kRemoveAfterWords * 300 + 150);
  EXPECT_EQ(fast.removed, full.removed);
  EXPECT_NE(fast.status_after & kRemoved, 0);
}

}  // namespace
