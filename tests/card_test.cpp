// The SD memory card and MultiMediaCard models, driven directly over the bus
// interface the controller model uses.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim/card.h"
#include "sim/card_image.h"
#include "sim/cards.h"
#include "sim/clock.h"
#include "sim/violations.h"

namespace {

using sim::BusResponse;
using sim::CardConfig;
using sim::CardImage;
using sim::CardKind;
using sim::CardState;
using sim::MemoryCard;
namespace cs = sim::card_status;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Voltage window the tests send as the ACMD41 and CMD1 argument. The card's OCR answer equals this
// same value, with bit 31 added once power-up is done, so several checks compare payloads to it
// directly.
constexpr std::uint32_t kWindow = 0x00FF8000;
// Busy bit of the OCR answer. It is clear while the card is still powering up and set on the poll
// that completes power-up; PowerUp stops on it.
constexpr std::uint32_t kBusy31 = 1u << 31;

// Independent readings of the registers: bits hi..lo of a big-endian
// 128-bit register, and its CRC7.
std::uint32_t Bits(const std::array<std::uint8_t, 16>& reg, unsigned hi, unsigned lo) {
  // Walks from bit hi down to bit lo, shifting each bit into v. Bit n sits in byte 15 - n / 8 at
  // position n % 8, so byte 0 holds bits 127..120. Example: Bits(reg, 127, 126) reads the top two
  // bits of reg[0], and Bits(reg, 79, 79) reads bit 7 of reg[6].
  std::uint32_t v = 0;
  for (int bit = static_cast<int>(hi); bit >= static_cast<int>(lo); --bit)
    v = (v << 1) | ((reg[15 - bit / 8] >> (bit % 8)) & 1u);
  return v;
}

// Bitwise CRC7 over n bytes, most significant bit first, with the generator x^7 + x^3 + 1. Each
// input bit is xored with the register's top bit, the register shifts left within 7 bits, and a
// set feedback xors in 0x09. The registers' last byte must hold this CRC shifted left once with
// bit 0 set, and the CSD and CID checks compare against that.
std::uint8_t Crc7Of(const std::uint8_t* data, std::size_t n) {
  unsigned crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (int b = 7; b >= 0; --b) {
      unsigned fb = ((data[i] >> b) & 1u) ^ ((crc >> 6) & 1u);
      crc = (crc << 1) & 0x7F;
      if (fb) crc ^= 0x09;
    }
  }
  return static_cast<std::uint8_t>(crc);
}

// Current-state field, bits 12..9 of a card status. Example: (4u << 9) | READY_FOR_DATA gives 4,
// which these tests expect in tran; they expect 2 in ident, 3 in stby, 5 after a read, 6 while
// receiving and 7 while programming.
std::uint32_t StateOf(std::uint32_t status) { return (status >> 9) & 0xF; }

// One command the card must refuse in one state. When app is set, the command is sent right after
// CMD55, as an application command.
struct IllegalCase {
  CardState state;
  std::uint8_t index;
  bool app;
};

class LegalStateTable {
 public:
  // Refusals for an SD card. A case names only the state and the command; RunLegalStateTable
  // builds the state and supplies the prefix and the argument.
  static std::vector<IllegalCase> Sd() {
    using S = CardState;
    return {
        {S::kIdle, 2, false},  {S::kIdle, 3, false},  {S::kIdle, 7, false},   {S::kIdle, 9, false},
        {S::kIdle, 13, false}, {S::kIdle, 17, false}, {S::kIdle, 24, false},  {S::kIdle, 6, true},
        {S::kIdle, 1, false},  {S::kIdle, 8, false},  {S::kReady, 3, false},  {S::kReady, 55, false},
        {S::kReady, 1, false}, {S::kReady, 9, false}, {S::kReady, 13, false}, {S::kIdent, 2, false},
        {S::kIdent, 7, false}, {S::kIdent, 9, false}, {S::kIdent, 55, false}, {S::kStby, 2, false},
        {S::kStby, 12, false}, {S::kStby, 16, false}, {S::kStby, 17, false},  {S::kStby, 24, false},
        {S::kStby, 6, true},   {S::kStby, 41, true},  {S::kStby, 13, true},   {S::kTran, 2, false},
        {S::kTran, 3, false},  {S::kTran, 9, false},  {S::kTran, 10, false},  {S::kTran, 12, false},
        {S::kTran, 41, true},  {S::kData, 17, false}, {S::kData, 24, false},  {S::kData, 16, false},
        {S::kData, 9, false},  {S::kData, 13, true},  {S::kRcv, 7, false},    {S::kRcv, 17, false},
        {S::kRcv, 24, false},  {S::kPrg, 12, false},  {S::kPrg, 17, false},   {S::kPrg, 24, false},
        {S::kDis, 12, false},  {S::kDis, 17, false},  {S::kDis, 9, false},
    };
  }
  // Refusals for a MultiMediaCard. {kTran, 41, false} is CMD41 sent without a prefix. {kIdle, 41,
  // true} is CMD41 sent after CMD55, which the MMC identification test shows goes unanswered.
  static std::vector<IllegalCase> Mmc() {
    using S = CardState;
    return {
        {S::kIdle, 41, true},  {S::kIdle, 2, false},  {S::kIdle, 3, false},  {S::kReady, 1, false},
        {S::kReady, 3, false}, {S::kIdent, 1, false}, {S::kIdent, 2, false}, {S::kStby, 3, false},
        {S::kStby, 1, false},  {S::kTran, 6, true},   {S::kTran, 3, false},  {S::kTran, 8, false},
        {S::kTran, 41, false}, {S::kData, 17, false}, {S::kRcv, 18, false},  {S::kPrg, 25, false},
    };
  }
};

// Owns one card of the kind the subclass gives, plus the virtual clock and violation list it was
// built with. Helpers drive the card through the same Command, ReadBlock and WriteBlock calls a
// controller would use, and keep the address the card answers to in rca.
class CardFixture : public ::testing::Test {
 protected:
  explicit CardFixture(CardKind kind) : kind_(kind) {}

  void SetUp() override { Make(); }

  // Any violation the card recorded fails the test, so a test that provokes one on purpose must
  // clear the list before it ends.
  void TearDown() override { EXPECT_TRUE(violations.Empty()) << violations.Describe(); }

  // A fresh powered card of `size` bytes whose unwritten bytes follow the
  // image's seeded pattern.
  void Make(CardConfig config = {}, std::uint64_t size = 1 * kMiB) {
    // Seed 7 fixes the fill, so a test can predict any unwritten byte with
    // CardImage::PatternByte(7, offset).
    Make(std::move(config), CardImage::Memory(size, CardImage::Fill::kPattern, 7));
  }
  void Make(CardConfig config, CardImage image) {
    // Replaces any earlier card but keeps clock and violations, so time already advanced carries
    // over to the new card.
    card = std::make_unique<MemoryCard>(kind_, clock, std::move(config), std::move(image), &violations);
    card->PowerOn();
    // A new card has published no address, so commands that take one go with 0 until Identify sets
    // rca.
    rca = 0;
  }

  // Sends a plain command with no prefix; application commands go through Acmd.
  BusResponse Cmd(std::uint8_t index, std::uint32_t argument = 0) { return card->Command(index, argument); }

  BusResponse Acmd(std::uint8_t index, std::uint32_t argument = 0) {
    // The prefix carries the current address. An unanswered prefix is recorded as a failure, but
    // the command is still sent, so the test sees how the card takes it.
    BusResponse prefix = Cmd(55, Addr());
    EXPECT_EQ(prefix.kind, BusResponse::Kind::kShort) << "CMD55 unanswered";
    return Cmd(index, argument);
  }

  // Commands address a card through the upper half of the argument. Example: rca 0x1234 gives
  // 0x12340000, and rca 0 gives 0, which CMD7 takes as a deselect.
  std::uint32_t Addr() const { return std::uint32_t{rca} << 16; }

  // CMD13's status; fails the test when the card does not answer.
  std::uint32_t Status() {
    // The SD table refuses CMD13 in idle and ready, so in early states status has to be read
    // through other commands.
    BusResponse r = Cmd(13, Addr());
    EXPECT_EQ(r.kind, BusResponse::Kind::kShort) << "CMD13 unanswered";
    EXPECT_EQ(r.index, 13);
    return r.payload;
  }

  // Power-up polls until the busy bit sets; returns the polls made.
  int PowerUp() {
    // SD cards power up through ACMD41 and MMCs through CMD1, both with the same window. Example:
    // with busy_polls 2 the first two answers lack bit 31 and the third has it, so the return is
    // 3.
    const bool sd = kind_ == CardKind::kSd;
    for (int poll = 1; poll <= 100; ++poll) {
      BusResponse r = sd ? Acmd(41, kWindow) : Cmd(1, kWindow);
      EXPECT_EQ(r.kind, BusResponse::Kind::kShort);
      if (r.payload & kBusy31) return poll;
    }
    // After 100 polls without the busy bit, the test fails and 0 is returned.
    ADD_FAILURE() << "the card never powered up";
    return 0;
  }

  void Identify() {
    // CMD2 must answer with the long CID for the card to reach ident; CMD3 then moves it to stby.
    PowerUp();
    ASSERT_EQ(Cmd(2).kind, BusResponse::Kind::kLong);
    if (kind_ == CardKind::kSd) {
      // An SD card chooses its own address and publishes it in the top half of the R6 answer.
      BusResponse r = Cmd(3);
      ASSERT_EQ(r.kind, BusResponse::Kind::kShort);
      rca = static_cast<std::uint16_t>(r.payload >> 16);
    } else {
      // An MMC takes the address the host gives in CMD3, so rca has to be set before Addr() builds
      // the argument.
      rca = 0x0002;
      ASSERT_EQ(Cmd(3, Addr()).kind, BusResponse::Kind::kShort);
    }
  }

  void Select() {
    Identify();
    // Waiting out select_busy before returning means the next command finds the card in tran and
    // ready for data.
    ASSERT_EQ(Cmd(7, Addr()).kind, BusResponse::Kind::kShort);
    clock.Advance(card->Timing().select_busy);
  }

  // Brings a fresh card into `state`. prg and dis need a long write busy.
  void Reach(CardState state) {
    // Each state is reached with the fewest steps on top of the helpers. Data and rcv open a
    // multiple-block read or write at address 0. Prg writes one block and leaves the card
    // programming, and dis then deselects with CMD7 0 while that write is still busy. Prg and dis
    // last only until write_busy elapses, which is why RunLegalStateTable sets a long one.
    switch (state) {
      case CardState::kIdle: return;
      case CardState::kReady: PowerUp(); return;
      case CardState::kIdent:
        PowerUp();
        Cmd(2);
        return;
      case CardState::kStby: Identify(); return;
      case CardState::kTran: Select(); return;
      case CardState::kData:
        Select();
        Cmd(18, 0);
        return;
      case CardState::kRcv:
        Select();
        Cmd(25, 0);
        return;
      case CardState::kPrg:
      case CardState::kDis: {
        Select();
        Cmd(24, 0);
        // Builds one whole block at the current block length, filled with 0x11.
        std::vector<std::uint8_t> block(card->BlockLength(), 0x11);
        card->WriteBlock(block.data(), card->BlockLength());
        if (state == CardState::kDis) Cmd(7, 0);
        return;
      }
      // Any other state has no path here, so the test fails.
      default: FAIL() << "unreachable state";
    }
  }

  std::vector<std::uint8_t> ReadData(std::uint32_t length, sim::BlockResult* result = nullptr) {
    // The buffer is prefilled with 0xEE, so bytes the card did not deliver stay visible in a
    // comparison.
    std::vector<std::uint8_t> out(length, 0xEE);
    sim::BlockResult r = card->ReadBlock(out.data(), length);
    if (result) *result = r;
    // A block that failed its CRC still comes back ok, as the refused-block test shows; tests that
    // care read crc_error through result.
    EXPECT_TRUE(r.ok);
    return out;
  }

  // Reads the image directly rather than through the card, so it shows what is stored whatever
  // state the card is in.
  std::vector<std::uint8_t> ImageBytes(std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    EXPECT_TRUE(card->Image().Read(offset, out.data(), length));
    return out;
  }

  // Sends each command to a fresh card in its state and checks: no answer,
  // no change of state, ILLEGAL_COMMAND in the next response that carries
  // status bits, and not in the one after.
  void RunLegalStateTable(const std::vector<IllegalCase>& cases) {
    // Every case gets a fresh card, so one refusal cannot disturb the next.
    for (const IllegalCase& c : cases) {
      SCOPED_TRACE(std::string(c.app ? "ACMD" : "CMD") + std::to_string(c.index) + " in " + sim::ToString(c.state));
      CardConfig config;
      // busy_polls 0 makes the first power-up poll complete. A 10 s write_busy keeps prg and dis
      // from ending while the case runs.
      config.busy_polls = 0;
      config.timing.write_busy = 10 * sim::kSecond;
      Make(config);
      Reach(c.state);
      ASSERT_EQ(card->State(), c.state);
      // CMD7 with address 0 would be a deselect, a different command. So CMD7 goes with this
      // card's address and every other command with 0.
      const std::uint32_t arg = (c.index == 7) ? Addr() : 0;
      if (c.app) {
        ASSERT_EQ(Cmd(55, Addr()).kind, BusResponse::Kind::kShort);
      }
      // An illegal command gets no answer and leaves the state as it was.
      EXPECT_EQ(Cmd(c.index, arg).kind, BusResponse::Kind::kNone);
      EXPECT_EQ(card->State(), c.state);

      std::uint32_t reported = 0;
      switch (c.state) {
        // In idle, CMD55 with address 0 answers with an R1, so its payload carries the error bit.
        case CardState::kIdle: reported = Cmd(55, 0).payload; break;
        case CardState::kReady:
        case CardState::kIdent:
          // From ready, CMD2 first moves the card to ident, where CMD3 answers.
          if (c.state == CardState::kReady) {
            EXPECT_EQ(Cmd(2).kind, BusResponse::Kind::kLong);
          }
          if (kind_ == CardKind::kSd) {
            BusResponse r6 = Cmd(3);  // R6 carries bit 22 in its bit 14
            rca = static_cast<std::uint16_t>(r6.payload >> 16);
            // Only the error bit is taken from R6 and placed where card status keeps it, so the
            // same check below serves both kinds.
            reported = (r6.payload & 0x4000) ? cs::kIllegalCommand : 0;
          } else {
            // An MMC is given address 2 and answers CMD3 with a full R1.
            rca = 2;
            reported = Cmd(3, Addr()).payload;
          }
          break;
        // From stby onward the card answers CMD13 at rca.
        default: reported = Status(); break;
      }
      EXPECT_TRUE(reported & cs::kIllegalCommand);
      // The error must show in one response only, so the next status must be clear. After CMD3 the
      // card is in stby, so CMD13 works for every state but idle.
      const std::uint32_t after = c.state == CardState::kIdle ? Cmd(55, 0).payload : Status();
      EXPECT_FALSE(after & cs::kIllegalCommand);
    }
  }

  // Virtual time: busy periods end only when a test advances this clock.
  sim::VirtualClock clock;
  sim::Violations violations;
  // Rebuilt by each Make.
  std::unique_ptr<MemoryCard> card;
  // Address the helpers put in commands; it stays 0 until identification.
  std::uint16_t rca = 0;
  CardKind kind_;
};

class SdCardTest : public CardFixture {
 protected:
  SdCardTest() : CardFixture(CardKind::kSd) {}
};

class MmcCardTest : public CardFixture {
 protected:
  MmcCardTest() : CardFixture(CardKind::kMmc) {}
};

// ---------------------------------------------------------------------------
// Identification.

TEST_F(SdCardTest, IdentificationSequenceAnswersAsTheStandardSays) {
  // busy_polls 2 means the third power-up poll completes. The rca setting fixes the address the
  // card publishes in R6.
  CardConfig config;
  config.busy_polls = 2;
  config.rca = 0x1234;
  Make(config);

  // CMD0 answers nothing, and a second one in idle changes nothing.
  EXPECT_EQ(Cmd(0).kind, BusResponse::Kind::kNone);
  EXPECT_EQ(Cmd(0).kind, BusResponse::Kind::kNone);

  // An idle card has no address yet, so the prefix goes to address 0.
  BusResponse app = Cmd(55, 0);
  ASSERT_EQ(app.kind, BusResponse::Kind::kShort);
  EXPECT_EQ(app.index, 55);
  EXPECT_EQ(app.payload, cs::kAppCmd | cs::kReadyForData);  // idle, expecting an ACMD

  // The inquiry (empty voltage window) reports the OCR and starts nothing.
  BusResponse ocr = Cmd(41, 0);
  // The R3 answer carries 0x3F in its index field instead of the command's index, and the OCR
  // without the busy bit.
  ASSERT_EQ(ocr.kind, BusResponse::Kind::kShort);
  EXPECT_EQ(ocr.index, 0x3F);
  EXPECT_EQ(ocr.payload, kWindow);

  // Two busy polls are followed by the answer with bit 31 set.
  std::vector<std::uint32_t> polls;
  for (int i = 0; i < 3; ++i) polls.push_back(Acmd(41, kWindow).payload);
  EXPECT_EQ(polls, (std::vector<std::uint32_t>{kWindow, kWindow, kWindow | kBusy31}));

  BusResponse cid = Cmd(2);
  ASSERT_EQ(cid.kind, BusResponse::Kind::kLong);
  EXPECT_EQ(cid.reg, card->Cid());

  BusResponse r6 = Cmd(3);
  // R6 carries the address in its upper 16 bits and a compressed status in its lower 16, here
  // state 2 with READY_FOR_DATA.
  ASSERT_EQ(r6.kind, BusResponse::Kind::kShort);
  EXPECT_EQ(r6.index, 3);
  EXPECT_EQ(r6.payload >> 16, 0x1234u);
  EXPECT_EQ(r6.payload & 0xFFFF, (2u << 9) | cs::kReadyForData);  // answered in ident
  rca = 0x1234;

  BusResponse csd = Cmd(9, Addr());
  ASSERT_EQ(csd.kind, BusResponse::Kind::kLong);
  EXPECT_EQ(csd.reg, card->Csd());

  BusResponse select = Cmd(7, Addr());
  ASSERT_EQ(select.kind, BusResponse::Kind::kShort);
  EXPECT_EQ(select.index, 7);
  EXPECT_EQ(select.payload, (3u << 9) | cs::kReadyForData);  // answered in stby
  // CMD7 answers R1b, and busy tells how long the card stays busy afterwards.
  EXPECT_EQ(select.busy, card->Timing().select_busy);

  EXPECT_EQ(card->BusWidth(), 1u);
  // Argument 2 selects the 4-bit bus. The answer comes from tran and carries APP_CMD.
  BusResponse width = Acmd(6, 2);
  ASSERT_EQ(width.kind, BusResponse::Kind::kShort);
  EXPECT_EQ(width.index, 6);
  EXPECT_EQ(StateOf(width.payload), 4u);
  EXPECT_TRUE(width.payload & cs::kAppCmd);
  EXPECT_EQ(card->BusWidth(), 4u);

  // Once select_busy has passed, status shows tran and READY_FOR_DATA, with no APP_CMD left over
  // from ACMD6.
  clock.Advance(card->Timing().select_busy);
  EXPECT_EQ(Status(), (4u << 9) | cs::kReadyForData);
  // Argument 0 goes back to the 1-bit bus.
  EXPECT_EQ(Acmd(6, 0).kind, BusResponse::Kind::kShort);
  EXPECT_EQ(card->BusWidth(), 1u);
}

TEST_F(SdCardTest, PowerUpTakesTheConfiguredNumberOfBusyPolls) {
  // Each count gets a new card. The poll that completes power-up is always count + 1: here 1, 2
  // and 6.
  for (unsigned busy : {0u, 1u, 5u}) {
    SCOPED_TRACE(busy);
    CardConfig config;
    config.busy_polls = busy;
    Make(config);
    // Inquiries in between count for nothing.
    EXPECT_EQ(Acmd(41, 0).payload, kWindow);
    EXPECT_EQ(PowerUp(), static_cast<int>(busy) + 1);
    EXPECT_EQ(card->State(), CardState::kReady);
  }
}

TEST_F(SdCardTest, CardThatNeverPowersUpStaysBusyInIdle) {
  // With this fault set, 500 polls all answer without the busy bit and the card never leaves idle.
  card->SetNeverPowersUp(true);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(Acmd(41, kWindow).payload, kWindow);
  EXPECT_EQ(card->State(), CardState::kIdle);
  EXPECT_EQ(Cmd(2).kind, BusResponse::Kind::kNone);  // not ready: CMD2 is illegal
}

TEST_F(SdCardTest, VoltageWindowItCannotMeetSendsTheCardInactiveUntilPowerCycle) {
  // After the refused window nothing is answered, CMD0 included, until power is cycled.
  EXPECT_EQ(Acmd(41, 0x00000080).kind, BusResponse::Kind::kNone);  // low-voltage range only
  EXPECT_EQ(Cmd(0).kind, BusResponse::Kind::kNone);
  EXPECT_EQ(Cmd(55, 0).kind, BusResponse::Kind::kNone);
  card->PowerOff();
  card->PowerOn();
  EXPECT_EQ(Cmd(55, 0).kind, BusResponse::Kind::kShort);
}

TEST_F(SdCardTest, NeitherCmd1NorCmd8IsAnsweredByAVersion110SdCard) {
  // Both are illegal here and go unanswered, and the next CMD55 reports ILLEGAL_COMMAND.
  EXPECT_EQ(Cmd(1, 0).kind, BusResponse::Kind::kNone);
  EXPECT_EQ(Cmd(8, 0x1AA).kind, BusResponse::Kind::kNone);
  EXPECT_TRUE(Cmd(55, 0).payload & cs::kIllegalCommand);
}

TEST_F(SdCardTest, Cmd3InStandbyPublishesANewAddress) {
  // A second CMD3 in stby publishes a different, nonzero address and stays in stby. Afterwards
  // only the new address is answered.
  Identify();
  BusResponse again = Cmd(3);
  ASSERT_EQ(again.kind, BusResponse::Kind::kShort);
  EXPECT_NE(again.payload >> 16, rca);
  EXPECT_NE(again.payload >> 16, 0u);
  EXPECT_EQ(StateOf(again.payload), 3u);
  EXPECT_EQ(Cmd(13, Addr()).kind, BusResponse::Kind::kNone);  // the old address is gone
  rca = static_cast<std::uint16_t>(again.payload >> 16);
  EXPECT_EQ(StateOf(Status()), 3u);
}

TEST_F(SdCardTest, CommandsForAnotherAddressGoUnansweredWithoutError) {
  Identify();
  // rca + 1 is some other card's address.
  const std::uint32_t other = std::uint32_t(rca + 1) << 16;
  EXPECT_EQ(Cmd(9, other).kind, BusResponse::Kind::kNone);
  EXPECT_EQ(Cmd(13, other).kind, BusResponse::Kind::kNone);
  EXPECT_EQ(Cmd(55, other).kind, BusResponse::Kind::kNone);
  EXPECT_EQ(Cmd(7, other).kind, BusResponse::Kind::kNone);
  // The exact compare shows no error bit: commands for another address are ignored, not treated as
  // illegal.
  EXPECT_EQ(Status(), (3u << 9) | cs::kReadyForData);
}

TEST_F(SdCardTest, DeselectAndPowerCycle) {
  Select();
  // CMD7 with 0 deselects; no card is addressed by it, so none answers.
  EXPECT_EQ(Cmd(7, 0).kind, BusResponse::Kind::kNone);  // deselect: no answer
  EXPECT_EQ(StateOf(Status()), 3u);
  ASSERT_EQ(Cmd(7, Addr()).kind, BusResponse::Kind::kShort);
  ASSERT_EQ(Acmd(6, 2).kind, BusResponse::Kind::kShort);

  // Power off silences the card. Power on restores idle and address 0, and puts the bus back to 1
  // bit after the ACMD6 above set 4.
  card->PowerOff();
  EXPECT_EQ(Cmd(13, Addr()).kind, BusResponse::Kind::kNone);
  card->PowerOn();
  EXPECT_EQ(card->State(), CardState::kIdle);
  EXPECT_EQ(card->Rca(), 0);
  EXPECT_EQ(card->BusWidth(), 1u);
}

TEST_F(MmcCardTest, IdentificationSequenceWithHostAssignedAddress) {
  CardConfig config;
  // busy_polls 1 means the second CMD1 poll completes.
  config.busy_polls = 1;
  Make(config);

  EXPECT_EQ(Cmd(0).kind, BusResponse::Kind::kNone);
  // CMD55 is a class 8 command of the MMC; the following CMD41 is reserved.
  BusResponse app = Cmd(55, 0);
  ASSERT_EQ(app.kind, BusResponse::Kind::kShort);
  EXPECT_EQ(app.payload, cs::kAppCmd | cs::kReadyForData);
  // The reserved CMD41 gets no answer but is still counted, and counted as a plain command.
  EXPECT_EQ(Cmd(41, 0).kind, BusResponse::Kind::kNone);
  EXPECT_EQ(card->CommandCount(41, false), 1u);

  // A second CMD0 means identification below starts from a plain idle card.
  EXPECT_EQ(Cmd(0).kind, BusResponse::Kind::kNone);
  // CMD1 with argument 0 is the inquiry: it returns an R3 with the OCR and starts nothing.
  BusResponse inquiry = Cmd(1, 0);
  ASSERT_EQ(inquiry.kind, BusResponse::Kind::kShort);
  EXPECT_EQ(inquiry.index, 0x3F);
  EXPECT_EQ(inquiry.payload, kWindow);
  EXPECT_EQ(Cmd(1, kWindow).payload, kWindow);
  EXPECT_EQ(Cmd(1, kWindow).payload, kWindow | kBusy31);

  BusResponse cid = Cmd(2);
  ASSERT_EQ(cid.kind, BusResponse::Kind::kLong);
  EXPECT_EQ(cid.reg, card->Cid());

  // The host assigns address 7 in the upper half of the argument, and the answer is a plain R1
  // given in ident.
  BusResponse r1 = Cmd(3, 0x00070000);
  ASSERT_EQ(r1.kind, BusResponse::Kind::kShort);
  EXPECT_EQ(r1.index, 3);
  EXPECT_EQ(r1.payload, (2u << 9) | cs::kReadyForData);  // plain R1, answered in ident
  EXPECT_EQ(card->Rca(), 0x0007);
  rca = 7;

  EXPECT_EQ(Cmd(9, Addr()).reg, card->Csd());
  BusResponse select = Cmd(7, Addr());
  ASSERT_EQ(select.kind, BusResponse::Kind::kShort);
  EXPECT_EQ(select.busy, card->Timing().select_busy);
  clock.Advance(select.busy);
  EXPECT_EQ(Status(), (4u << 9) | cs::kReadyForData);
  EXPECT_EQ(card->BusWidth(), 1u);
}

TEST_F(MmcCardTest, AddressZeroFromCmd3LeavesACardThatCanNeverBeSelected) {
  // CMD3 with 0 assigns address 0. CMD9 still reaches the card at that address, but CMD7 with 0
  // only deselects, so the card stays in stby.
  PowerUp();
  Cmd(2);
  BusResponse r1 = Cmd(3, 0);
  ASSERT_EQ(r1.kind, BusResponse::Kind::kShort);
  EXPECT_EQ(r1.payload >> 16, 0u);  // an R1: no address in the upper half
  EXPECT_EQ(card->Rca(), 0);
  EXPECT_EQ(Cmd(9, 0).kind, BusResponse::Kind::kLong);
  EXPECT_EQ(Cmd(7, 0).kind, BusResponse::Kind::kNone);  // address 0 deselects
  EXPECT_EQ(StateOf(Status()), 3u);
}

TEST_F(MmcCardTest, NoBusWidthCommand) {
  Select();
  // CMD55 is accepted on an MMC, but no ACMD6 follows it: CMD6 goes unanswered and is flagged, and
  // the width stays at 1 bit.
  BusResponse prefix = Cmd(55, Addr());
  EXPECT_TRUE(prefix.payload & cs::kAppCmd);
  EXPECT_EQ(Cmd(6, 2).kind, BusResponse::Kind::kNone);
  EXPECT_EQ(card->BusWidth(), 1u);
  EXPECT_TRUE(Status() & cs::kIllegalCommand);
}

// ---------------------------------------------------------------------------
// Which command is legal in which state.

TEST_F(SdCardTest, IllegalCommandsGetNoAnswerAndFlagTheNextStatus) { RunLegalStateTable(LegalStateTable::Sd()); }

TEST_F(MmcCardTest, IllegalCommandsGetNoAnswerAndFlagTheNextStatus) { RunLegalStateTable(LegalStateTable::Mmc()); }

TEST_F(SdCardTest, AppCmdIsReportedOnlyByCmd55AndTheCommandTakenAsAcmd) {
  // CMD55 is counted from what Select already sent.
  Select();
  const std::uint64_t prefixes = card->CommandCount(55);
  EXPECT_TRUE(Cmd(55, Addr()).payload & cs::kAppCmd);
  // ACMD16 is not defined: CMD16 is taken as the standard command.
  BusResponse standard = Cmd(16, 512);
  // The answer is CMD16's own and has no APP_CMD, and the following status does not keep the flag
  // either. The counters file the command as a standard CMD16 and count one more CMD55.
  EXPECT_EQ(standard.index, 16);
  EXPECT_FALSE(standard.payload & cs::kAppCmd);
  EXPECT_FALSE(Status() & cs::kAppCmd);
  EXPECT_EQ(card->CommandCount(16, false), 1u);
  EXPECT_EQ(card->CommandCount(16, true), 0u);
  EXPECT_EQ(card->CommandCount(55), prefixes + 1);
}

// ---------------------------------------------------------------------------
// CSD and CID.

struct CsdCase {
  // Card size in bytes and the CSD fields expected for it: blocks of 2^read_bl_len bytes, units of
  // 2^(c_size_mult + 2) blocks, and c_size one less than the number of units.
  std::uint64_t capacity;
  unsigned read_bl_len;
  unsigned c_size;
  unsigned c_size_mult;
};

// Capacity is (C_SIZE + 1) << (C_SIZE_MULT + 2) << READ_BL_LEN. Example: 128 MiB at 512-byte
// blocks is 262144 blocks, or 512 units of 512, so C_SIZE is 511 with multiplier 7. Each case uses
// the largest multiplier that divides the block count, so 1000 blocks, divisible by 8 but not by
// 16, get multiplier 1.
const CsdCase kCsdCases[] = {
    {128 * kMiB, 9, 511, 7},     // 262144 blocks of 512
    {2048 * kMiB, 10, 4095, 7},  // the largest 1024-byte-block card
    {2048 * kMiB, 11, 2047, 7}, {1 * kMiB, 9, 3, 7},
    {3 * kMiB, 10, 5, 7},       {1000 * 512, 9, 124, 1},  // 1000 blocks: 125 units of 8
};

TEST_F(SdCardTest, CsdCarriesTheCapacityInVersion1Layout) {
  // Each size gets a new card with the given block size and a sector size of 31, which is read
  // back from bits 45..39.
  for (const CsdCase& c : kCsdCases) {
    SCOPED_TRACE(std::to_string(c.capacity) + " bytes, READ_BL_LEN " + std::to_string(c.read_bl_len));
    CardConfig config;
    config.read_bl_len = c.read_bl_len;
    config.sector_size = 31;
    Make(config, CardImage::Memory(c.capacity));
    Identify();
    BusResponse r = Cmd(9, Addr());
    ASSERT_EQ(r.kind, BusResponse::Kind::kLong);
    const auto& csd = r.reg;
    EXPECT_EQ(Bits(csd, 127, 126), 0u);    // CSD structure 1.0
    EXPECT_EQ(Bits(csd, 103, 96), 0x32u);  // 25 MHz
    EXPECT_EQ(Bits(csd, 83, 80), c.read_bl_len);
    EXPECT_EQ(Bits(csd, 73, 62), c.c_size);
    EXPECT_EQ(Bits(csd, 49, 47), c.c_size_mult);
    EXPECT_EQ(Bits(csd, 45, 39), 31u);            // SECTOR_SIZE
    EXPECT_EQ(Bits(csd, 25, 22), c.read_bl_len);  // WRITE_BL_LEN
    EXPECT_EQ(Bits(csd, 13, 12), 0u);             // not write protected
    EXPECT_EQ(csd[15], (Crc7Of(csd.data(), 15) << 1) | 1);
    // Recomputes the capacity from the register's own fields with the formula above.
    EXPECT_EQ((std::uint64_t{Bits(csd, 73, 62)} + 1) << (Bits(csd, 49, 47) + 2) << Bits(csd, 83, 80), c.capacity);
    EXPECT_EQ(card->DecodedCsd().capacity, c.capacity);
    EXPECT_EQ(card->BlockLength(), 512u) << "an SD card starts at 512-byte blocks";
  }
}

TEST_F(MmcCardTest, CsdUsesTheMmcLayout) {
  // 64 MiB at 1024-byte blocks is 65536 blocks, or 128 units of 512, so C_SIZE is 127 with
  // multiplier 7.
  CardConfig config;
  config.erase_grp_size = 3;
  config.erase_grp_mult = 9;
  config.read_bl_len = 10;
  Make(config, CardImage::Memory(64 * kMiB));
  Identify();
  const auto csd = Cmd(9, Addr()).reg;
  EXPECT_EQ(Bits(csd, 127, 126), 2u);  // structure 1.2
  EXPECT_EQ(Bits(csd, 125, 122), 3u);  // MMC system version 3.x
  EXPECT_EQ(Bits(csd, 83, 80), 10u);
  EXPECT_EQ(Bits(csd, 73, 62), 127u);
  EXPECT_EQ(Bits(csd, 49, 47), 7u);
  EXPECT_EQ(Bits(csd, 46, 42), 3u);  // ERASE_GRP_SIZE
  EXPECT_EQ(Bits(csd, 41, 37), 9u);  // ERASE_GRP_MULT
  EXPECT_EQ(csd[15], (Crc7Of(csd.data(), 15) << 1) | 1);
}

TEST_F(SdCardTest, ForcedMultiplierIsHonoured) {
  CardConfig config;
  config.c_size_mult = 4;
  Make(config, CardImage::Memory(128 * kMiB));
  // Multiplier 4 gives units of 64 blocks. C_SIZE 4095 means 4096 units, or 262144 blocks, which
  // is 128 MiB only at 512-byte blocks.
  EXPECT_EQ(Bits(card->Csd(), 49, 47), 4u);
  EXPECT_EQ(Bits(card->Csd(), 73, 62), 4095u);
}

TEST(CardRegisters, SizesThatCannotBeExpressedAreRejected) {
  // Each size and block length the version 1 CSD cannot express must make the SdCard constructor
  // throw std::invalid_argument. C_SIZE has 12 bits and the multiplier 3, so 512-byte blocks reach
  // at most 4096 * 512 blocks, which is 1 GiB.
  sim::VirtualClock clock;
  struct Bad {
    std::uint64_t size;
    unsigned bl;
    std::optional<unsigned> mult;
  };
  const Bad bad[] = {
      {2048 * kMiB, 9, std::nullopt},   // 4M blocks need C_SIZE 8191
      {4096 * kMiB, 11, std::nullopt},  // beyond 2 GiB
      {1000, 9, std::nullopt},          // not whole blocks
      {1024, 9, std::nullopt},          // 2 blocks: no multiplier divides
      {1 * kMiB, 9, 7u + 1},            // no such multiplier
      {3 * 512 * 4, 9, 2u},             // 12 blocks are not a multiple of 16
      {1 * kMiB, 12, std::nullopt},     // READ_BL_LEN beyond 11
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.size);
    CardConfig config;
    config.read_bl_len = b.bl;
    // A forced multiplier is given as an optional; nullopt leaves the choice to the card.
    config.c_size_mult = b.mult;
    EXPECT_THROW(sim::SdCard(clock, config, CardImage::Memory(b.size)), std::invalid_argument);
  }
}

TEST_F(SdCardTest, CidIsGenericAndSealed) {
  // The serial number must land in bits 55..24 of the CID.
  CardConfig config;
  config.serial = 0xA1B2C3D4;
  Make(config);
  const auto& cid = card->Cid();
  EXPECT_EQ(Bits(cid, 55, 24), 0xA1B2C3D4u);
  std::string name;
  // The five name characters, one byte each from bit 103 downwards, must match the decoded product
  // name.
  for (unsigned i = 0; i < 5; ++i) name += static_cast<char>(Bits(cid, 103 - 8 * i, 96 - 8 * i));
  EXPECT_EQ(name, card->DecodedCid().pnm);
  EXPECT_EQ(cid[15], (Crc7Of(cid.data(), 15) << 1) | 1);
  EXPECT_GE(card->DecodedCid().year, 2000u);
}

TEST(CardRegisters, Crc7MatchesTheKnownCommandCrc) {
  // A command frame's last byte is the CRC7 shifted left with an end bit of 1, so 0x4A << 1 | 1
  // gives 0x95 and 0x43 << 1 | 1 gives 0x87.
  const std::uint8_t cmd0[] = {0x40, 0, 0, 0, 0};  // CMD0 frames end in 0x95
  EXPECT_EQ(sim::Crc7(cmd0, 5), 0x4A);
  const std::uint8_t cmd8[] = {0x48, 0, 0, 0x01, 0xAA};  // and CMD8 0x1AA in 0x87
  EXPECT_EQ(sim::Crc7(cmd8, 5), 0x43);
}

// ---------------------------------------------------------------------------
// Data.

TEST_F(SdCardTest, SingleAndMultipleBlocksAtByteAddresses) {
  Select();
  std::vector<std::uint8_t> block(512);
  // Each byte is i * 3 truncated to 8 bits, so a misplaced byte shows up.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 3);

  BusResponse w = Cmd(24, 1024);
  ASSERT_EQ(w.kind, BusResponse::Kind::kShort);
  EXPECT_EQ(w.payload, (4u << 9) | cs::kReadyForData);
  // The block comes back with the write busy. Until the clock passes it, the card shows prg with
  // READY_FOR_DATA clear.
  sim::BlockResult written = card->WriteBlock(block.data(), 512);
  EXPECT_TRUE(written.ok);
  EXPECT_EQ(written.busy, card->Timing().write_busy);
  EXPECT_EQ(ImageBytes(1024, 512), block);  // in the image at once
  EXPECT_EQ(StateOf(Status()), 7u);         // programming
  EXPECT_FALSE(Status() & cs::kReadyForData);
  clock.Advance(written.busy);
  EXPECT_EQ(Status(), (4u << 9) | cs::kReadyForData);

  // A single-block read returns to tran after its block, so a further ReadBlock has nothing to
  // send and fails.
  ASSERT_EQ(Cmd(17, 1024).kind, BusResponse::Kind::kShort);
  EXPECT_EQ(ReadData(512), block);
  EXPECT_EQ(StateOf(Status()), 4u);  // a single block ends by itself
  EXPECT_FALSE(card->ReadBlock(block.data(), 512).ok);

  // Multiple blocks follow one another until CMD12.
  ASSERT_EQ(Cmd(25, 2048).kind, BusResponse::Kind::kShort);
  // The consecutive blocks land at 2048, 2560 and 3072, filled with 0xA0, 0xA1 and 0xA2.
  for (int b = 0; b < 3; ++b) {
    std::vector<std::uint8_t> data(512, static_cast<std::uint8_t>(0xA0 + b));
    ASSERT_TRUE(card->WriteBlock(data.data(), 512).ok);
  }
  EXPECT_EQ(StateOf(Status()), 6u);
  // CMD12's answer shows the state it was taken in, rcv, and its busy covers the programming. The
  // card is back in tran only once the clock passes that busy.
  BusResponse stop = Cmd(12);
  ASSERT_EQ(stop.kind, BusResponse::Kind::kShort);
  EXPECT_EQ(StateOf(stop.payload), 6u);
  EXPECT_GT(stop.busy, 0u);
  EXPECT_EQ(StateOf(Status()), 7u);
  clock.Advance(stop.busy);
  EXPECT_EQ(StateOf(Status()), 4u);
  EXPECT_EQ(ImageBytes(2048 + 512, 1)[0], 0xA1);
  EXPECT_EQ(ImageBytes(2048 + 1024, 1)[0], 0xA2);

  // Four blocks from 0 cover the pattern-filled block 0, the block written at 1024 and an
  // unwritten block, and all must match the image.
  ASSERT_EQ(Cmd(18, 0).kind, BusResponse::Kind::kShort);
  for (std::uint64_t b = 0; b < 4; ++b) {
    auto got = ReadData(512);
    EXPECT_EQ(got, ImageBytes(b * 512, 512));
  }
  EXPECT_EQ(ImageBytes(0, 1)[0], CardImage::PatternByte(7, 0));
  // Stopping a read reports state 5 and no busy, since nothing is being programmed.
  BusResponse read_stop = Cmd(12);
  EXPECT_EQ(StateOf(read_stop.payload), 5u);
  EXPECT_EQ(read_stop.busy, 0u);
  EXPECT_EQ(StateOf(Status()), 4u);
}

TEST_F(SdCardTest, AddressErrorsAndRangeErrorsAreReportedWhereTheCardFindsThem) {
  // end is the first byte past the image, so it is the first address out of range.
  Select();
  const std::uint32_t end = static_cast<std::uint32_t>(card->Image().Size());
  struct Refused {
    std::uint8_t index;
    std::uint32_t address;
    std::uint32_t bit;
  };
  // Addresses off a 512-byte boundary give ADDRESS_ERROR. Addresses at or past the end, 0xFFFFFE00
  // included, give OUT_OF_RANGE.
  const Refused refused[] = {
      {17, 100, cs::kAddressError}, {18, 513, cs::kAddressError},      {24, 100, cs::kAddressError},
      {25, 2, cs::kAddressError},   {17, end, cs::kOutOfRange},        {18, end + 512, cs::kOutOfRange},
      {24, end, cs::kOutOfRange},   {25, 0xFFFFFE00, cs::kOutOfRange},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE("CMD" + std::to_string(r.index) + " at " + std::to_string(r.address));
    BusResponse response = Cmd(r.index, r.address);
    ASSERT_EQ(response.kind, BusResponse::Kind::kShort);
    // The upper half of the payload holds the error bits, and each refusal must show exactly its
    // own bit.
    EXPECT_EQ(response.payload & 0xFFFF0000u, r.bit);    // in the command's own response
    EXPECT_EQ(Status(), (4u << 9) | cs::kReadyForData);  // stays in tran, reported once
  }

  // Running off the end during a transfer: the card stops, and the stop
  // command's response reports it.
  ASSERT_EQ(Cmd(18, end - 512).kind, BusResponse::Kind::kShort);
  // The last block reads fine. The next would lie past the end, so ReadBlock fails and the error
  // is held until CMD12.
  ReadData(512);
  std::vector<std::uint8_t> buf(512);
  EXPECT_FALSE(card->ReadBlock(buf.data(), 512).ok);
  BusResponse stop = Cmd(12);
  EXPECT_TRUE(stop.payload & cs::kOutOfRange);
  EXPECT_FALSE(Status() & cs::kOutOfRange);

  // Writing behaves the same way: one block fits, the second fails, and CMD12 reports
  // OUT_OF_RANGE.
  ASSERT_EQ(Cmd(25, end - 512).kind, BusResponse::Kind::kShort);
  EXPECT_TRUE(card->WriteBlock(buf.data(), 512).ok);
  EXPECT_FALSE(card->WriteBlock(buf.data(), 512).ok);
  EXPECT_TRUE(Cmd(12).payload & cs::kOutOfRange);
}

TEST_F(SdCardTest, BlockLength) {
  Select();
  // Not settable to 0 or beyond the read block.
  EXPECT_TRUE(Cmd(16, 0).payload & cs::kBlockLenError);
  // 1024 is more than the card's 512-byte read block.
  EXPECT_TRUE(Cmd(16, 1024).payload & cs::kBlockLenError);
  EXPECT_EQ(card->BlockLength(), 512u);

  // Shorter blocks within a physical block; never across one.
  EXPECT_EQ(Cmd(16, 200).payload & 0xFFFF0000u, 0u);
  // 300 + 200 = 500 stays inside the block 0..511, so this read is allowed. At 400 the transfer
  // would end at 599, across the boundary, so both the read and the write there are refused with
  // ADDRESS_ERROR.
  ASSERT_EQ(Cmd(17, 300).kind, BusResponse::Kind::kShort);
  sim::BlockResult result;
  auto got = ReadData(200, &result);
  EXPECT_FALSE(result.crc_error);
  EXPECT_EQ(got, ImageBytes(300, 200));
  EXPECT_TRUE(Cmd(17, 400).payload & cs::kAddressError);
  EXPECT_TRUE(Cmd(24, 400).payload & cs::kAddressError);
  // The write at 300 must change bytes 300..499 only, so the expected bytes are the earlier image
  // with just that span filled.
  const auto before = ImageBytes(0, 1024);
  ASSERT_EQ(Cmd(24, 300).payload & 0xFFFF0000u, 0u);
  std::vector<std::uint8_t> data(200, 0x77);
  sim::BlockResult w = card->WriteBlock(data.data(), 200);
  EXPECT_TRUE(w.ok);
  EXPECT_FALSE(w.crc_error);
  auto expected = before;
  std::fill(expected.begin() + 300, expected.begin() + 500, 0x77);
  EXPECT_EQ(ImageBytes(0, 1024), expected);
  clock.Advance(w.busy);

  // A card without partial blocks in a direction refuses the shorter length
  // at the data command.
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    CardConfig config;
    (write ? config.write_bl_partial : config.read_bl_partial) = false;
    Make(config);
    Select();
    ASSERT_EQ(Cmd(16, 200).payload & 0xFFFF0000u, 0u);
    EXPECT_EQ(Cmd(write ? 24 : 17, 0).payload & 0xFFFF0000u, cs::kBlockLenError);
    EXPECT_EQ(Cmd(write ? 17 : 24, 0).payload & 0xFFFF0000u, 0u);  // the other direction works
  }
}

// Where the block length starts, after power-up and after CMD0: 512 bytes
// on an SD card, the card's own block on an MMC and on an SD card made as
// older ones were. Every block then moves at that length.
TEST(CardBlockLength, StartsWhereTheKindSays) {
  // Each case gives the block length a card should start at, by kind and CSD block size.
  // sd_starts_at_read_bl_len makes an SD card start at 1 << read_bl_len, as an MMC does.
  struct Case {
    const char* name;
    bool mmc;
    bool older_sd;
    unsigned read_bl_len;
    std::uint32_t start;
  };
  const Case cases[] = {
      {"Sd512", false, false, 9, 512},        {"Sd1024", false, false, 10, 512},      {"Sd2048", false, false, 11, 512},
      {"OlderSd1024", false, true, 10, 1024}, {"OlderSd2048", false, true, 11, 2048}, {"Mmc512", true, false, 9, 512},
      {"Mmc2048", true, false, 11, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::VirtualClock clock;
    CardConfig config;
    config.read_bl_len = c.read_bl_len;
    config.sd_starts_at_read_bl_len = c.older_sd;
    std::unique_ptr<sim::MemoryCard> card;
    // The card is built directly as its concrete kind, outside the fixture.
    if (c.mmc) {
      card = std::make_unique<sim::MmcCard>(clock, config, CardImage::Memory(8 * kMiB));
    } else {
      card = std::make_unique<sim::SdCard>(clock, config, CardImage::Memory(8 * kMiB));
    }
    card->PowerOn();
    EXPECT_EQ(card->BlockLength(), c.start);
    // CMD0 must put the length back to the same starting value.
    card->Command(0, 0);
    EXPECT_EQ(card->BlockLength(), c.start);
  }
}

TEST_F(SdCardTest, LargeBlockCardsMoveTheBlockLengthCmd16Set) {
  // With 1024- and 2048-byte CSD blocks, an SD card starts at 512 and accepts CMD16 up to the full
  // block size.
  for (unsigned bl : {10u, 11u}) {
    SCOPED_TRACE(bl);
    CardConfig config;
    config.read_bl_len = bl;
    Make(config, CardImage::Memory(8 * kMiB, CardImage::Fill::kPattern, 3));
    Select();
    const std::uint32_t size = 1u << bl;
    // 512-byte blocks from the start, at any 512-byte address.
    ASSERT_EQ(Cmd(17, 512).payload & 0xFFFF0000u, 0u);
    sim::BlockResult result;
    EXPECT_EQ(ReadData(512, &result), ImageBytes(512, 512));
    EXPECT_FALSE(result.crc_error);
    // Whole blocks once the host sets that length.
    ASSERT_EQ(Cmd(16, size).payload & 0xFFFF0000u, 0u);
    // Once the length is the full block, address 512 is refused with ADDRESS_ERROR for both sizes,
    // even for 2048, where 512..1535 stays inside one block.
    ASSERT_EQ(Cmd(17, size).payload & 0xFFFF0000u, 0u);
    EXPECT_EQ(ReadData(size, &result), ImageBytes(size, size));
    EXPECT_FALSE(result.crc_error);
    EXPECT_TRUE(Cmd(17, 512).payload & cs::kAddressError);
    // And back to 512-byte writes.
    ASSERT_EQ(Cmd(16, 512).payload & 0xFFFF0000u, 0u);
    ASSERT_EQ(Cmd(24, 512).payload & 0xFFFF0000u, 0u);
    std::vector<std::uint8_t> data(512, 0x42);
    EXPECT_TRUE(card->WriteBlock(data.data(), 512).ok);
    EXPECT_EQ(ImageBytes(512, 512), data);
  }
}

// A standard-capacity SD card of the 2 GB class moves no block above 512
// bytes, whatever its CSD's READ_BL_LEN: CMD16 above 512 is refused.
TEST_F(SdCardTest, TwoGigabyteCardRefusesBlocksAbove512) {
  // A 2 GiB card at 1024-byte blocks refuses CMD16 1024 and stays at 512, while 512 and 256 are
  // both accepted.
  CardConfig config;
  config.read_bl_len = 10;
  Make(config, CardImage::Memory(2048 * kMiB));
  Select();
  EXPECT_EQ(Cmd(16, 1024).payload & 0xFFFF0000u, cs::kBlockLenError);
  EXPECT_EQ(card->BlockLength(), 512u);
  EXPECT_EQ(Cmd(16, 512).payload & 0xFFFF0000u, 0u);
  EXPECT_EQ(Cmd(16, 256).payload & 0xFFFF0000u, 0u);
  EXPECT_EQ(card->BlockLength(), 256u);
}

// The named fault: a card that refuses every CMD16 keeps its length.
TEST_F(SdCardTest, CardRefusingCmd16KeepsItsBlockLength) {
  // The card starts at 2048 and refuses even CMD16 512, so its length stays at 2048.
  CardConfig config;
  config.read_bl_len = 11;
  config.sd_starts_at_read_bl_len = true;
  config.refuses_set_blocklen = true;
  Make(config, CardImage::Memory(8 * kMiB));
  Select();
  EXPECT_EQ(Cmd(16, 512).payload & 0xFFFF0000u, cs::kBlockLenError);
  EXPECT_EQ(card->BlockLength(), 2048u);
}

// A block the host clocks shorter than the block length is a partial block:
// the card's address still moves on by whole blocks. The cards here start at
// their own block length, as older SD cards do.
struct PartialCase {
  // Holds the CSD block-size exponent, the start address, the bytes the host clocks per short
  // block, and whether the transfer uses multiple blocks.
  unsigned read_bl_len;
  std::uint32_t address;
  std::uint32_t length;
  bool multiple;
};
// Each address is twice the block size, so it is aligned and the transfer stays well inside the 8
// MiB image.
const PartialCase kPartialCases[] = {
    {9, 1024, 4, false},  {9, 1024, 200, false},  {9, 1024, 511, false}, {9, 1024, 1, true},     {9, 1024, 200, true},
    {9, 1024, 511, true}, {10, 2048, 200, false}, {10, 2048, 512, true}, {11, 4096, 1000, true},
};

// Builds the trace label, for example "block 512, 200 bytes at 1024, single".
std::string Describe(const PartialCase& c) {
  return "block " + std::to_string(1u << c.read_bl_len) + ", " + std::to_string(c.length) + " bytes at " +
         std::to_string(c.address) + (c.multiple ? ", multiple" : ", single");
}

TEST_F(SdCardTest, PartialReadDeliversTheStartOfTheBlock) {
  for (const PartialCase& c : kPartialCases) {
    SCOPED_TRACE(Describe(c));
    CardConfig config;
    config.read_bl_len = c.read_bl_len;
    config.sd_starts_at_read_bl_len = true;
    Make(config, CardImage::Memory(8 * kMiB, CardImage::Fill::kPattern, 5));
    Select();
    const std::uint32_t size = 1u << c.read_bl_len;
    ASSERT_EQ(Cmd(c.multiple ? 18 : 17, c.address).payload & 0xFFFF0000u, 0u);
    sim::BlockResult result;
    // The short block holds the first length bytes found at the address.
    EXPECT_EQ(ReadData(c.length, &result), ImageBytes(c.address, c.length));
    EXPECT_FALSE(result.crc_error);
    // In a multiple transfer the next block starts one whole block on, at address + size, and the
    // third at address + 2 * size, even though the first was short. Example: block 512 with 200
    // bytes at 1024 reads 1024..1223, then 1536..2047, then 2048..2247.
    if (c.multiple) {
      EXPECT_EQ(ReadData(size, &result), ImageBytes(c.address + size, size));
      EXPECT_FALSE(result.crc_error);
      EXPECT_EQ(ReadData(c.length), ImageBytes(c.address + 2 * size, c.length));
      EXPECT_EQ(Cmd(12).payload & 0xFFFF0000u, 0u);
    }
    // Whatever the transfer, the card must end in tran, ready, with no error bit.
    EXPECT_EQ(Status(), (4u << 9) | cs::kReadyForData);
  }
}

TEST_F(SdCardTest, PartialWriteChangesOnlyTheBytesSent) {
  for (const PartialCase& c : kPartialCases) {
    SCOPED_TRACE(Describe(c));
    CardConfig config;
    config.read_bl_len = c.read_bl_len;
    config.sd_starts_at_read_bl_len = true;
    Make(config, CardImage::Memory(8 * kMiB, CardImage::Fill::kPattern, 5));
    Select();
    const std::uint32_t size = 1u << c.read_bl_len;
    // Takes the expected contents, up to the end of the third block, before anything is written.
    auto expected = ImageBytes(0, c.address + 3 * size);
    ASSERT_EQ(Cmd(c.multiple ? 25 : 24, c.address).payload & 0xFFFF0000u, 0u);
    std::vector<std::uint8_t> partial(c.length, 0x5A);
    sim::BlockResult w = card->WriteBlock(partial.data(), c.length);
    EXPECT_TRUE(w.ok);
    EXPECT_FALSE(w.crc_error);
    // A short write still takes the full write_busy.
    EXPECT_EQ(w.busy, card->Timing().write_busy);
    std::fill_n(expected.begin() + c.address, c.length, 0x5A);
    // In a multiple transfer a whole block follows at address + size and CMD12's busy is waited
    // out. A single write waits out its own busy.
    if (c.multiple) {
      std::vector<std::uint8_t> whole(size, 0xC3);
      EXPECT_TRUE(card->WriteBlock(whole.data(), size).ok);
      std::fill_n(expected.begin() + c.address + size, size, 0xC3);
      clock.Advance(Cmd(12).busy);
    } else {
      clock.Advance(w.busy);
    }
    // Only the bytes sent have changed; the rest of the partially written block keeps its fill.
    EXPECT_EQ(ImageBytes(0, expected.size()), expected);
    EXPECT_EQ(Status(), (4u << 9) | cs::kReadyForData);
  }
}

// Blocks that are not partial blocks still fail their CRC: longer than the
// card's block, or shorter when the CSD does not allow it. A refused write
// block leaves the image alone and ends the transfer.
TEST_F(SdCardTest, BlocksThatAreNotPartialFailTheirCrc) {
  // Each case sets which partial flags the CSD declares, the direction, and a length the card will
  // not accept.
  struct Refused {
    const char* what;
    bool read_bl_partial;
    bool write_bl_partial;
    bool write;
    std::uint32_t length;
  };
  const Refused refused[] = {
      {"short write without WRITE_BL_PARTIAL", true, false, true, 200},
      {"short read without READ_BL_PARTIAL", false, true, false, 200},
      {"longer read", true, true, false, 513},
      {"longer write", true, true, true, 513},
      {"longer write without partial blocks", false, false, true, 1024},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    CardConfig config;
    config.read_bl_partial = r.read_bl_partial;
    config.write_bl_partial = r.write_bl_partial;
    Make(config);
    Select();
    const auto before = ImageBytes(0, 2048);
    // Every case works at address 512 with the 512-byte block length.
    ASSERT_EQ(Cmd(r.write ? 24 : 17, 512).payload & 0xFFFF0000u, 0u);
    std::vector<std::uint8_t> data(r.length, 0x99);
    sim::BlockResult result =
        r.write ? card->WriteBlock(data.data(), r.length) : card->ReadBlock(data.data(), r.length);
    // A refused block still completes, with ok set, but reports a CRC error and takes no busy. It
    // leaves the image unchanged and returns the card to tran.
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.crc_error);
    EXPECT_EQ(result.busy, 0u);
    EXPECT_EQ(ImageBytes(0, 2048), before);
    EXPECT_EQ(Status(), (4u << 9) | cs::kReadyForData);
  }

  // Fixed-size blocks that are not user data have no partial form.
  Make();
  Select();
  ASSERT_EQ(Acmd(13, 0).kind, BusResponse::Kind::kShort);
  sim::BlockResult status;
  ReadData(32, &status);
  EXPECT_TRUE(status.crc_error);
  ASSERT_EQ(Acmd(45, 0).kind, BusResponse::Kind::kShort);
  std::vector<std::uint8_t> challenge(4, 1);
  EXPECT_TRUE(card->WriteBlock(challenge.data(), 4).crc_error);
}

TEST(CardRegisters, CsdDeclaresThePartialBlockFlags) {
  sim::VirtualClock clock;
  for (CardKind kind : {CardKind::kSd, CardKind::kMmc}) {
    // The default card serves as the reference CSD.
    const MemoryCard plain(kind, clock, CardConfig{}, CardImage::Memory(kMiB));
    for (auto [read, write] :
         {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}, std::pair{false, false}}) {
      SCOPED_TRACE(std::string(kind == CardKind::kSd ? "SD" : "MMC") + " read " + std::to_string(read) + " write " +
                   std::to_string(write));
      CardConfig config;
      config.read_bl_partial = read;
      config.write_bl_partial = write;
      const MemoryCard card(kind, clock, config, CardImage::Memory(kMiB));
      const auto& csd = card.Csd();
      EXPECT_EQ(Bits(csd, 79, 79), read ? 1u : 0u);   // READ_BL_PARTIAL
      EXPECT_EQ(Bits(csd, 21, 21), write ? 1u : 0u);  // WRITE_BL_PARTIAL
      EXPECT_EQ(csd[15], (Crc7Of(csd.data(), 15) << 1) | 1);
      EXPECT_EQ(card.DecodedCsd().read_bl_partial, read);
      EXPECT_EQ(card.DecodedCsd().write_bl_partial, write);
      // Nothing else differs from the default card's CSD.
      for (unsigned bit = 8; bit < 128; ++bit) {
        // The loop covers bits 8 and up, because bits 7..0 hold the CRC7 and end bit, which change
        // whenever the flags do.
        if (bit == 79 || bit == 21) continue;
        ASSERT_EQ(Bits(csd, bit, bit), Bits(plain.Csd(), bit, bit)) << "bit " << bit;
      }
    }
  }
}

TEST_F(SdCardTest, WriteProtection) {
  // The tab is for the slot: the card itself still writes.
  CardConfig tab;
  // WriteProtectTab reports the tab, yet a write at 0 is still accepted and completes.
  tab.write_protect_tab = true;
  Make(tab);
  EXPECT_TRUE(card->WriteProtectTab());
  Select();
  ASSERT_EQ(Cmd(24, 0).payload & 0xFFFF0000u, 0u);
  std::vector<std::uint8_t> data(512, 0x5C);
  EXPECT_TRUE(card->WriteBlock(data.data(), 512).ok);

  // The CSD's write-protect bits make the card refuse.
  for (bool permanent : {false, true}) {
    SCOPED_TRACE(permanent);
    CardConfig wp;
    // Temporary protection sets CSD bit 12 and permanent protection sets bit 13, so bits 13..12
    // read 1 or 2.
    wp.tmp_write_protect = !permanent;
    wp.perm_write_protect = permanent;
    Make(wp);
    EXPECT_EQ(Bits(card->Csd(), 13, 12), permanent ? 2u : 1u);
    Select();
    const auto before = ImageBytes(0, 512);
    // Single and multiple writes are both refused in their answer with WP_VIOLATION alone. They
    // take no data block and leave the card in tran.
    for (std::uint8_t index : {24, 25}) {
      BusResponse r = Cmd(index, 0);
      EXPECT_EQ(r.payload & 0xFFFF0000u, cs::kWpViolation);
      EXPECT_FALSE(card->WriteBlock(data.data(), 512).ok);
      EXPECT_EQ(StateOf(Status()), 4u);
    }
    EXPECT_EQ(ImageBytes(0, 512), before);
  }
}

// ---------------------------------------------------------------------------
// SD status and the protected area.

TEST_F(SdCardTest, SdStatusReportsBusWidthAndProtectedArea) {
  CardConfig config;
  // The protected-area size appears in bytes 4..7 of the SD status, most significant byte first,
  // so 0x00010203 gives 0x00, 0x01, 0x02 and 0x03.
  config.protected_area_units = 0x00010203;
  Make(config);
  Select();
  for (unsigned width : {1u, 4u}) {
    SCOPED_TRACE(width);
    // Argument 2 sets the 4-bit bus and 0 the 1-bit bus, so byte 0 of the status reads 0x80 or
    // 0x00.
    ASSERT_EQ(Acmd(6, width == 4 ? 2 : 0).kind, BusResponse::Kind::kShort);
    BusResponse r = Acmd(13, 0);
    ASSERT_EQ(r.kind, BusResponse::Kind::kShort);
    EXPECT_EQ(r.index, 13);
    // ACMD13 answers in tran with APP_CMD, then sends a 64-byte block in which every byte but 0
    // and 4..7 is zero.
    EXPECT_EQ(r.payload, (4u << 9) | cs::kReadyForData | cs::kAppCmd);
    sim::BlockResult result;
    auto status = ReadData(64, &result);
    EXPECT_FALSE(result.crc_error);
    std::vector<std::uint8_t> expected(64, 0);
    expected[0] = width == 4 ? 0x80 : 0x00;
    expected[5] = 0x01;
    expected[6] = 0x02;
    expected[7] = 0x03;
    EXPECT_EQ(status, expected);
    EXPECT_EQ(StateOf(Status()), 4u);
  }
}

TEST_F(SdCardTest, ProtectedAreaCommandsCarryData) {
  Select();
  // ACMD25 keeps what it is given; ACMD18 reads it back.
  ASSERT_EQ(Acmd(25, 0).payload & 0xFFFF0000u, 0u);
  // Two blocks go to protected offsets 0 and 512. After the stop's busy, ACMD18 at 512 reads back
  // the second.
  std::vector<std::uint8_t> a(512, 0x3C), b(512, 0xC3);
  ASSERT_TRUE(card->WriteBlock(a.data(), 512).ok);
  ASSERT_TRUE(card->WriteBlock(b.data(), 512).ok);
  clock.Advance(Cmd(12).busy);
  ASSERT_EQ(Acmd(18, 512).payload & 0xFFFF0000u, 0u);
  EXPECT_EQ(ReadData(512), b);
  Cmd(12);
  // The protected area is kept apart from the image: ProtectedArea shows a at 0 while the image's
  // first block differs from it.
  EXPECT_NE(ImageBytes(0, 512), a);  // the user area is untouched
  EXPECT_EQ(card->ProtectedArea(0, 512), a);
  // Protected addresses must sit on a 512-byte boundary too.
  EXPECT_TRUE(Acmd(18, 100).payload & cs::kAddressError);

  // ACMD43: the documented stream, 512 bytes a block.
  ASSERT_EQ(Acmd(43, 0x01020304).kind, BusResponse::Kind::kShort);
  ReadData(512);
  auto second = ReadData(512);
  for (std::uint64_t i = 0; i < 512; ++i) ASSERT_EQ(second[i], MemoryCard::MediaKeyBlockByte(0x01020304, 512 + i));
  Cmd(12);

  // ACMD44: the media id, 8 bytes from the CID.
  ASSERT_EQ(Acmd(44, 9).kind, BusResponse::Kind::kShort);
  const auto cid = card->DecodedCid();
  auto mid = ReadData(8);
  EXPECT_EQ(mid[0], cid.mid);
  EXPECT_EQ((std::uint32_t{mid[3]} << 24) | (mid[4] << 16) | (mid[5] << 8) | mid[6], cid.psn);

  // ACMD45/46 and ACMD47/48: an answer derived from the last challenge.
  const std::vector<std::uint8_t> rn1{1, 2, 3, 4, 5, 6, 7, 8}, res2{9, 8, 7, 6, 5, 4, 3, 2};
  // Each pair writes an 8-byte challenge with one command and reads the answer with the other;
  // every answer byte is the challenge byte xored with that pair's mask. The write busy must pass
  // first.
  for (auto [set, get, challenge, mask] :
       {std::tuple{45, 46, rn1, MemoryCard::kRn2Mask}, std::tuple{47, 48, res2, MemoryCard::kRes1Mask}}) {
    SCOPED_TRACE(set);
    ASSERT_EQ(Acmd(static_cast<std::uint8_t>(set), 0).kind, BusResponse::Kind::kShort);
    sim::BlockResult w = card->WriteBlock(challenge.data(), 8);
    ASSERT_TRUE(w.ok);
    clock.Advance(w.busy);
    ASSERT_EQ(Acmd(static_cast<std::uint8_t>(get), 0).kind, BusResponse::Kind::kShort);
    auto answer = ReadData(8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(answer[i], challenge[i] ^ mask);
    EXPECT_EQ(StateOf(Status()), 4u);
  }

  // An 8-byte command clocked as a 512-byte block fails its CRC.
  ASSERT_EQ(Acmd(46, 0).kind, BusResponse::Kind::kShort);
  sim::BlockResult wrong;
  ReadData(512, &wrong);
  EXPECT_TRUE(wrong.crc_error);

  // ACMD49 answers R1b and programs.
  BusResponse change = Acmd(49, 0);
  ASSERT_EQ(change.kind, BusResponse::Kind::kShort);
  EXPECT_EQ(change.index, 49);
  EXPECT_EQ(change.busy, card->Timing().write_busy);
  EXPECT_EQ(StateOf(Status()), 7u);
  clock.Advance(change.busy);
  EXPECT_EQ(StateOf(Status()), 4u);
}

TEST_F(MmcCardTest, HasNoSdStatus) {
  // After CMD55 on an MMC, CMD13 is the plain status command: its answer has no APP_CMD and no
  // data block follows.
  Select();
  EXPECT_TRUE(Cmd(55, Addr()).payload & cs::kAppCmd);
  BusResponse r = Cmd(13, Addr());  // the plain CMD13
  EXPECT_EQ(r.payload, (4u << 9) | cs::kReadyForData);
  std::vector<std::uint8_t> buf(64);
  EXPECT_FALSE(card->ReadBlock(buf.data(), 64).ok);
}

TEST_F(MmcCardTest, ReadsAndWritesAtByteAddresses) {
  // MMC reads and writes use byte addresses as well. 4000 is not a multiple of 512, so it gives
  // ADDRESS_ERROR.
  Select();
  std::vector<std::uint8_t> data(512, 0x6D);
  ASSERT_EQ(Cmd(25, 4096).payload & 0xFFFF0000u, 0u);
  ASSERT_TRUE(card->WriteBlock(data.data(), 512).ok);
  clock.Advance(Cmd(12).busy);
  ASSERT_EQ(Cmd(17, 4096).payload & 0xFFFF0000u, 0u);
  EXPECT_EQ(ReadData(512), data);
  EXPECT_TRUE(Cmd(18, 4000).payload & cs::kAddressError);
}

// ---------------------------------------------------------------------------
// Images.

TEST(CardImageTest, FileImagePersistsAcrossCards) {
  // The process id keeps parallel test runs from sharing one file, and any leftover file is
  // removed first.
  const auto path =
      (std::filesystem::temp_directory_path() / ("card_test_" + std::to_string(::getpid()) + ".img")).string();
  std::filesystem::remove(path);
  sim::VirtualClock clock;
  std::vector<std::uint8_t> data(512);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  {
    // The third ACMD41 must complete power-up. The card then takes its published address and
    // writes one block at 1536. The scope ends the card before the file is examined.
    sim::SdCard card(clock, {}, CardImage::File(path, 2 * kMiB));
    card.PowerOn();
    card.Command(0, 0);
    card.Command(55, 0);
    card.Command(41, kWindow);
    card.Command(55, 0);
    card.Command(41, kWindow);
    card.Command(55, 0);
    ASSERT_TRUE(card.Command(41, kWindow).payload & kBusy31);
    card.Command(2, 0);
    // R6 already holds the address in the upper half, where CMD7 expects it, so masking is all
    // that is needed.
    const std::uint32_t addr = card.Command(3, 0).payload & 0xFFFF0000u;
    card.Command(7, addr);
    ASSERT_EQ(card.Command(24, 3 * 512).payload & 0xFFFF0000u, 0u);
    ASSERT_TRUE(card.WriteBlock(data.data(), 512).ok);
  }
  EXPECT_EQ(std::filesystem::file_size(path), 2 * kMiB);
  // The bytes are in the file itself.
  {
    // Reads the file with plain system calls, without going through CardImage.
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> raw(512);
    EXPECT_EQ(::pread(fd, raw.data(), 512, 3 * 512), 512);
    ::close(fd);
    EXPECT_EQ(raw, data);
  }
  {
    // Opened without a size, the image takes the file's own size, and a read crossing the end
    // fails.
    CardImage again = CardImage::File(path);  // its own size
    EXPECT_EQ(again.Size(), 2 * kMiB);
    std::vector<std::uint8_t> back(512);
    ASSERT_TRUE(again.Read(3 * 512, back.data(), 512));
    EXPECT_EQ(back, data);
    EXPECT_FALSE(again.Read(2 * kMiB - 100, back.data(), 512));
  }
  // Opening the same file with a different size throws std::runtime_error.
  EXPECT_THROW(CardImage::File(path, 4 * kMiB), std::runtime_error);
  std::filesystem::remove(path);
}

// An image restored in place reads exactly as the one it was restored
// from, whichever chunks either had written; a chunk it dropped and takes
// again for a later write holds the fill around that write, not the bytes
// it held before.
TEST(CardImageTest, RestoredInPlaceReadsAsTheSavedImage) {
  // Sizes are counted in 64 KiB chunks, four per image.
  constexpr std::uint64_t kChunk = 64 * 1024;
  constexpr std::uint64_t kSize = 4 * kChunk;
  const auto all = [&](const CardImage& image) {
    std::vector<std::uint8_t> bytes(kSize);
    EXPECT_TRUE(image.Read(0, bytes.data(), bytes.size()));
    return bytes;
  };
  const auto write = [](CardImage& image, std::uint64_t at, std::uint8_t value, std::size_t length) {
    const std::vector<std::uint8_t> bytes(length, value);
    ASSERT_TRUE(image.Write(at, bytes.data(), bytes.size()));
  };
  for (const CardImage::Fill fill : {CardImage::Fill::kZero, CardImage::Fill::kPattern}) {
    SCOPED_TRACE(fill == CardImage::Fill::kZero ? "zero fill" : "pattern fill");
    // The saved image writes only in chunk 1. The live image writes all of chunk 0, another span
    // of chunk 1, and part of chunk 3.
    CardImage saved = CardImage::Memory(kSize, fill, 5);
    write(saved, kChunk + 10, 0x11, 600);
    CardImage live = CardImage::Memory(kSize, fill, 5);
    write(live, 0, 0x22, kChunk);           // a chunk the saved image never wrote
    write(live, kChunk + 300, 0x33, 4096);  // one both wrote, differently
    write(live, 3 * kChunk + 7, 0x44, 9);
    // After RestoreFrom, every byte of live reads as in saved, under either fill.
    live.RestoreFrom(saved);
    EXPECT_EQ(all(live), all(saved));
    // Writes after the restore take the dropped chunks again.
    write(live, 2 * kChunk + 100, 0x55, 16);
    write(live, 3 * kChunk + 200, 0x66, 8);
    CardImage fresh = CardImage::Memory(kSize, fill, 5);
    write(fresh, kChunk + 10, 0x11, 600);
    write(fresh, 2 * kChunk + 100, 0x55, 16);
    write(fresh, 3 * kChunk + 200, 0x66, 8);
    EXPECT_EQ(all(live), all(fresh));
  }
}

// Two images compared: the first byte that reads otherwise, whether either
// wrote it, whatever the fills; chunks neither wrote compare alike only
// under one fill.
TEST(CardImageTest, FirstDifferenceFindsTheFirstByteThatReadsOtherwise) {
  constexpr std::uint64_t kChunk = 64 * 1024;
  constexpr std::uint64_t kSize = 3 * kChunk;
  // Makes a fresh pattern image from a given seed.
  const auto pattern = [](std::uint64_t seed) { return CardImage::Memory(kSize, CardImage::Fill::kPattern, seed); };
  // Rewrites length bytes with only the last one xored by flip, so flip 0 writes back exactly what
  // was read.
  const auto rewrite = [](CardImage& image, std::uint64_t at, std::size_t length, std::uint8_t flip) {
    std::vector<std::uint8_t> bytes(length);
    ASSERT_TRUE(image.Read(at, bytes.data(), length));
    bytes.back() ^= flip;
    ASSERT_TRUE(image.Write(at, bytes.data(), length));
  };
  CardImage a = pattern(3);
  CardImage b = pattern(3);
  EXPECT_EQ(a.FirstDifference(b, 0, kSize), std::nullopt) << "two fresh images of one fill";
  EXPECT_NE(a.FirstDifference(pattern(4), 0, kSize), std::nullopt) << "fresh images of two seeds";
  // Compared with an all-zero image, the first difference is already at offset 0.
  EXPECT_EQ(a.FirstDifference(CardImage::Memory(kSize), 0, kSize), std::optional<std::uint64_t>{0});
  rewrite(a, kChunk + 10, 100, 0);  // written as it read
  EXPECT_EQ(a.FirstDifference(b, 0, kSize), std::nullopt) << "a chunk written with the fill's own bytes";
  // 200 bytes from 2 * kChunk + 4000 end at 2 * kChunk + 4199, the only byte changed.
  rewrite(b, 2 * kChunk + 4000, 200, 0x80);  // one byte changed, at 2 * kChunk + 4199
  EXPECT_EQ(a.FirstDifference(b, 0, kSize), std::optional<std::uint64_t>{2 * kChunk + 4199});
  EXPECT_EQ(b.FirstDifference(a, 0, kSize), std::optional<std::uint64_t>{2 * kChunk + 4199});
  // The range end is exclusive, so ending at 2 * kChunk + 4199 leaves the change out, as does
  // starting one byte after it.
  EXPECT_EQ(a.FirstDifference(b, 0, 2 * kChunk + 4199), std::nullopt) << "the range ends before it";
  EXPECT_EQ(a.FirstDifference(b, 2 * kChunk + 4200, kSize), std::nullopt) << "the range starts after it";
  // A copy compares equal to its source.
  const CardImage copy = b.Copy();
  EXPECT_EQ(copy.FirstDifference(b, 0, kSize), std::nullopt);
  // A range that starts at the end and ends before it finds nothing.
  EXPECT_EQ(a.FirstDifference(b, kSize, 1), std::nullopt) << "a range past the end";
}

TEST(CardImageTest, MemoryImagesAreDeterministic) {
  // Seed 11 used twice gives identical bytes, and both differ from the zero fill.
  CardImage zero = CardImage::Memory(1 * kMiB);
  CardImage a = CardImage::Memory(1 * kMiB, CardImage::Fill::kPattern, 11);
  CardImage b = CardImage::Memory(1 * kMiB, CardImage::Fill::kPattern, 11);
  std::vector<std::uint8_t> x(4096), y(4096), z(4096);
  ASSERT_TRUE(zero.Read(100000, z.data(), z.size()));
  EXPECT_EQ(z, std::vector<std::uint8_t>(4096, 0));
  ASSERT_TRUE(a.Read(100000, x.data(), x.size()));
  ASSERT_TRUE(b.Read(100000, y.data(), y.size()));
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  // A write across a chunk boundary keeps the pattern around it.
  std::vector<std::uint8_t> w(100, 0xAB);
  // The 100 bytes from 65486 end at 65585, crossing 65536. around reads 65485..65586, so entries
  // 1..100 are written while entries 0 and 101 keep the pattern.
  ASSERT_TRUE(a.Write(65536 - 50, w.data(), w.size()));
  std::vector<std::uint8_t> around(102);
  ASSERT_TRUE(a.Read(65536 - 51, around.data(), around.size()));
  EXPECT_EQ(around[0], CardImage::PatternByte(11, 65536 - 51));
  EXPECT_EQ(around[1], 0xAB);
  EXPECT_EQ(around[100], 0xAB);
  EXPECT_EQ(around[101], CardImage::PatternByte(11, 65536 + 50));
  // A write running past the 1 MiB end fails.
  EXPECT_FALSE(a.Write(1 * kMiB - 10, w.data(), w.size()));
  // A 2 GiB image costs nothing until written.
  CardImage big = CardImage::Memory(2048 * kMiB);
  // The last 512 bytes of a 2 GiB image still accept the write.
  ASSERT_TRUE(big.Write(2048 * kMiB - 512, w.data(), w.size()));
}

// ---------------------------------------------------------------------------
// Fault injection.

TEST_F(SdCardTest, SilencedCommandsAreLostOnTheLine) {
  Identify();
  // Counting starts from the next command: the first, CMD13, is answered and the second, CMD7, is
  // lost, so the card stays in stby.
  card->SilenceCommandNumber(2);
  EXPECT_EQ(Cmd(13, Addr()).kind, BusResponse::Kind::kShort);
  EXPECT_EQ(Cmd(7, Addr()).kind, BusResponse::Kind::kNone);  // lost: not acted on
  EXPECT_EQ(StateOf(Status()), 3u);

  // The next two CMD13 are lost and the third is answered. All five CMD13 sent in this test are
  // counted, lost or not.
  card->SilenceCommand(13, false, 2);
  EXPECT_EQ(Cmd(13, Addr()).kind, BusResponse::Kind::kNone);
  EXPECT_EQ(Cmd(13, Addr()).kind, BusResponse::Kind::kNone);
  EXPECT_EQ(Cmd(13, Addr()).kind, BusResponse::Kind::kShort);
  EXPECT_EQ(card->CommandCount(13), 5u);  // counted all the same
}

TEST_F(SdCardTest, SilencedApplicationCommandLeavesItsPrefixAnswered) {
  // Only ACMD41 is lost, and each CMD55 is still answered. Clearing the faults lets power-up
  // complete.
  card->SilenceCommand(41, true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Cmd(55, 0).kind, BusResponse::Kind::kShort);
    EXPECT_EQ(Cmd(41, kWindow).kind, BusResponse::Kind::kNone);
  }
  card->ClearFaults();
  EXPECT_GT(PowerUp(), 0);
}

TEST_F(SdCardTest, InjectedStatusBits) {
  Select();
  // CC_ERROR is added to the next response that carries status. CMD9 is illegal in tran and
  // carries none, so CMD13 reports both bits and the following status neither.
  card->InjectStatus(cs::kCcError);
  EXPECT_EQ(Cmd(9, Addr()).kind, BusResponse::Kind::kNone);  // tran: illegal, carries nothing
  BusResponse r = Cmd(13, Addr());
  EXPECT_TRUE(r.payload & cs::kCcError);
  EXPECT_TRUE(r.payload & cs::kIllegalCommand);
  EXPECT_FALSE(Status() & cs::kCcError);

  // The bit is tied to CMD13 only, for two responses: CMD55 and ACMD6 do not carry it, the next
  // two CMD13 do, and the third does not.
  card->InjectStatusOn(13, false, cs::kError, 2);
  EXPECT_FALSE(Cmd(55, Addr()).payload & cs::kError);
  EXPECT_FALSE(Cmd(6, 2).payload & cs::kError);
  EXPECT_TRUE(Status() & cs::kError);
  EXPECT_TRUE(Status() & cs::kError);
  EXPECT_FALSE(Status() & cs::kError);

  // With no count given, the bit shows in CMD18's own response.
  card->InjectStatusOn(18, false, cs::kCardEccFailed);
  EXPECT_TRUE(Cmd(18, 0).payload & cs::kCardEccFailed);
}

TEST_F(SdCardTest, CardThatNeverBecomesReadyAfterSelect) {
  // Select's busy is kNeverReadyBusy, and READY_FOR_DATA stays clear even after 10 s.
  card->SetNeverReadyAfterSelect(true);
  Identify();
  BusResponse select = Cmd(7, Addr());
  ASSERT_EQ(select.kind, BusResponse::Kind::kShort);
  EXPECT_EQ(select.busy, sim::kNeverReadyBusy);
  clock.Advance(10 * sim::kSecond);
  EXPECT_FALSE(Status() & cs::kReadyForData);
}

TEST_F(SdCardTest, UnmodelledCommandsAreReported) {
  Select();
  // CMD6 without a prefix and ACMD51 are not modelled. They go unanswered, record two violations
  // of kind kUnmodelled and set no ILLEGAL_COMMAND. Clearing the list keeps TearDown from failing.
  EXPECT_EQ(Cmd(6, 0).kind, BusResponse::Kind::kNone);
  EXPECT_EQ(Acmd(51, 0).kind, BusResponse::Kind::kNone);
  ASSERT_EQ(violations.List().size(), 2u);
  EXPECT_TRUE(violations.Has(sim::ViolationKind::kUnmodelled));
  EXPECT_FALSE(Status() & cs::kIllegalCommand);
  violations.Clear();
}

TEST_F(SdCardTest, TraceRecordsCommandsAsTaken) {
  // Each command is one entry, CMD55 included. The ACMD41 entry is marked app with its short
  // answer recorded, and CMD2 in idle shows no answer.
  card->SetTrace(true);
  Cmd(0);
  Cmd(55, 0);
  Cmd(41, 0);
  Cmd(2);
  ASSERT_EQ(card->Trace().size(), 4u);
  EXPECT_EQ(card->Trace()[2].index, 41);
  EXPECT_TRUE(card->Trace()[2].app);
  EXPECT_EQ(card->Trace()[2].response, BusResponse::Kind::kShort);
  EXPECT_EQ(card->Trace()[3].response, BusResponse::Kind::kNone);  // CMD2 in idle
}

}  // namespace
