// Memory cards on the SD bus: a standard-capacity SD memory card (CSD
// structure 1.0, SD physical layer version 1.10) and a MultiMediaCard (MMC
// system version 3.31, CSD structure 1.2). Both follow the card state machine
// of their standard: every command is first looked up in the card's table of
// which command is legal in which state; an illegal one gets no response and
// sets ILLEGAL_COMMAND in the next R1. These models are written from the card
// standards alone and know nothing of any host driver.
//
// Behaviour a host meets:
// - The SD card answers neither CMD1 nor CMD8 (both reserved at 1.10).
// - The MMC answers CMD55 (a class 8 command) but defines no application
//   command, so it never answers ACMD41; it takes the address CMD3 assigns,
//   0 included, and a card at address 0 cannot be selected.
// - Blocks on the DAT lines have the card's size for the command (the block
//   length for user data, 64 bytes of SD status, 512 or 8 bytes for the
//   protected-area commands); a host clocking another length sees a CRC error.
//   One exception: a user-data block the host clocks shorter than the block
//   length is a partial block when the CSD allows it (READ_BL_PARTIAL for
//   reads, WRITE_BL_PARTIAL for writes). A partial read delivers the first
//   bytes of the block, a partial write stores only the bytes sent; either
//   way the next block starts one whole block further on.
// - The write-protect tab is read by the slot, not by the card; the card
//   refuses writes (WP_VIOLATION) only when its CSD says it is protected.
#ifndef SIM_CARDS_H
#define SIM_CARDS_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/card.h"
#include "sim/card_image.h"
#include "sim/clock.h"
#include "sim/violations.h"

namespace sim {

// The 32-bit card status carried by R1 and R1b.
namespace card_status {
constexpr std::uint32_t kOutOfRange = 1u << 31;
constexpr std::uint32_t kAddressError = 1u << 30;
constexpr std::uint32_t kBlockLenError = 1u << 29;
constexpr std::uint32_t kEraseSeqError = 1u << 28;
constexpr std::uint32_t kEraseParam = 1u << 27;
constexpr std::uint32_t kWpViolation = 1u << 26;
constexpr std::uint32_t kCardIsLocked = 1u << 25;
constexpr std::uint32_t kLockUnlockFailed = 1u << 24;
constexpr std::uint32_t kComCrcError = 1u << 23;
constexpr std::uint32_t kIllegalCommand = 1u << 22;
constexpr std::uint32_t kCardEccFailed = 1u << 21;
constexpr std::uint32_t kCcError = 1u << 20;
constexpr std::uint32_t kError = 1u << 19;
constexpr std::uint32_t kCsdOverwrite = 1u << 16;
constexpr std::uint32_t kWpEraseSkip = 1u << 15;
constexpr std::uint32_t kCardEccDisabled = 1u << 14;
constexpr std::uint32_t kEraseReset = 1u << 13;
constexpr std::uint32_t kCurrentStateMask = 0xFu << 9;
constexpr unsigned kCurrentStateShift = 9;
constexpr std::uint32_t kReadyForData = 1u << 8;
constexpr std::uint32_t kAppCmd = 1u << 5;
constexpr std::uint32_t kAkeSeqError = 1u << 3;
}  // namespace card_status

// OCR bit 31: the card has finished powering up.
constexpr std::uint32_t kOcrPowerUpDone = 1u << 31;
// Index field of an R3 response.
constexpr std::uint8_t kR3Index = 0x3F;

// Card states; the values are those of CURRENT_STATE in the card status.
enum class CardState : std::uint8_t {
  kIdle = 0,
  kReady = 1,
  kIdent = 2,
  kStby = 3,
  kTran = 4,
  kData = 5,
  kRcv = 6,
  kPrg = 7,
  kDis = 8,
  kInactive = 15,  // never reported: an inactive card answers nothing
};
const char* ToString(CardState state);

enum class CardKind { kSd, kMmc };

// A 128-bit CID or CSD register, big-endian: byte 0 holds bits 127..120,
// byte 15 the CRC7 in bits 7..1 and the always-1 bit 0.
using CardRegister = std::array<std::uint8_t, 16>;

// Bits hi..lo of a register (hi - lo < 32).
std::uint32_t RegisterBits(const CardRegister& reg, unsigned hi, unsigned lo);
// CRC7 (x^7 + x^3 + 1) over `length` bytes.
std::uint8_t Crc7(const std::uint8_t* data, std::size_t length);

// The CSD fields of both layouts; fields a kind does not have stay 0.
struct CsdFields {
  unsigned csd_structure = 0;
  unsigned spec_vers = 0;  // MMC only
  unsigned taac = 0;
  unsigned nsac = 0;
  unsigned tran_speed = 0;
  unsigned ccc = 0;
  unsigned read_bl_len = 0;
  bool read_bl_partial = false;
  bool write_blk_misalign = false;
  bool read_blk_misalign = false;
  bool dsr_imp = false;
  unsigned c_size = 0;
  unsigned c_size_mult = 0;
  bool erase_blk_en = false;    // SD only
  unsigned sector_size = 0;     // SD only: erase sector in write blocks, minus 1
  unsigned erase_grp_size = 0;  // MMC only
  unsigned erase_grp_mult = 0;  // MMC only
  unsigned wp_grp_size = 0;
  bool wp_grp_enable = false;
  unsigned r2w_factor = 0;
  unsigned write_bl_len = 0;
  bool write_bl_partial = false;
  bool copy = false;
  bool perm_write_protect = false;
  bool tmp_write_protect = false;
  unsigned file_format = 0;
  unsigned crc = 0;
  // Derived: (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN.
  std::uint64_t capacity = 0;
};

struct CidFields {
  unsigned mid = 0;
  unsigned oid = 0;
  std::string pnm;
  unsigned prv = 0;
  std::uint32_t psn = 0;
  unsigned year = 0;  // calendar year
  unsigned month = 0;
  unsigned crc = 0;
};

CsdFields DecodeCsd(CardKind kind, const CardRegister& csd);
CidFields DecodeCid(CardKind kind, const CardRegister& cid);

// C_SIZE and C_SIZE_MULT for `capacity` bytes in blocks of 2^read_bl_len:
// the largest C_SIZE_MULT that divides the block count exactly (or `mult`
// when given). Nothing when the capacity cannot be expressed.
struct CapacityCode {
  unsigned c_size = 0;
  unsigned c_size_mult = 0;
};
std::optional<CapacityCode> EncodeCapacity(std::uint64_t capacity, unsigned read_bl_len,
                                           std::optional<unsigned> mult = std::nullopt);

// The largest capacity these cards take: byte addresses are 32 bits wide
// and standard-capacity cards stop at 2 GiB.
constexpr std::uint64_t kMaxCapacity = 2ull * 1024 * 1024 * 1024;

// Busy time of a card that never becomes ready: longer than any test runs.
constexpr Time kNeverReadyBusy = 1000000 * kSecond;

struct CardConfig {
  unsigned read_bl_len = 9;               // 9, 10 or 11; WRITE_BL_LEN is the same
  std::optional<unsigned> c_size_mult;    // forced C_SIZE_MULT; default: see EncodeCapacity
  unsigned sector_size = 0x7F;            // SD: the CSD's SECTOR_SIZE field (0..127)
  unsigned erase_grp_size = 0x1F;         // MMC: ERASE_GRP_SIZE (0..31)
  unsigned erase_grp_mult = 0x1F;         // MMC: ERASE_GRP_MULT (0..31)
  std::uint16_t rca = 0x4567;             // SD: the address the card picks at CMD3 (nonzero)
  std::uint32_t ocr_window = 0x00FF8000;  // voltage window, 2.7-3.6 V
  unsigned busy_polls = 2;                // initialising ACMD41/CMD1 answered busy before ready
  bool never_powers_up = false;           // the OCR busy bit never sets
  bool never_ready_after_select = false;  // CMD7 select leaves the card busy forever
  bool write_protect_tab = false;         // the slider; the card itself never sees it
  bool tmp_write_protect = false;         // CSD TMP_WRITE_PROTECT: the card refuses writes
  bool perm_write_protect = false;        // CSD PERM_WRITE_PROTECT: the card refuses writes
  bool read_bl_partial = true;            // CSD READ_BL_PARTIAL: shorter read blocks are taken
  bool write_bl_partial = true;           // CSD WRITE_BL_PARTIAL: shorter write blocks are taken
  // SD: the block length after power-up and CMD0 is 2^READ_BL_LEN, as on
  // older cards, instead of 512 bytes (an MMC always starts at 2^READ_BL_LEN).
  bool sd_starts_at_read_bl_len = false;
  // CMD16 is answered with BLOCK_LEN_ERROR whatever its argument: a card
  // that keeps the block length it starts with.
  bool refuses_set_blocklen = false;
  std::uint32_t protected_area_units = 1;  // SD status SIZE_OF_PROTECTED_AREA
  std::uint32_t serial = 0x00C0FFEE;       // CID PSN
  CardTiming timing{};
};

// One command as the card saw it (see SetTrace).
struct CommandRecord {
  Time at = 0;
  std::uint8_t index = 0;
  bool app = false;  // taken as an application command (ACMDn)
  std::uint32_t argument = 0;
  CardState state = CardState::kIdle;  // when the command arrived
  BusResponse::Kind response = BusResponse::Kind::kNone;
};

class MemoryCard : public BusCard {
 public:
  // `clock` is the bench's clock (programming and select busy run on it);
  // `violations` (may be null) receives kUnmodelled for commands the model
  // does not carry out. Throws std::invalid_argument when the image size
  // cannot be expressed in the CSD.
  MemoryCard(CardKind kind, const VirtualClock& clock, CardConfig config, CardImage image,
             Violations* violations = nullptr);

  // BusCard
  void PowerOn() override;
  void PowerOff() override;
  BusResponse Command(std::uint8_t index, std::uint32_t argument) override;
  BlockResult ReadBlock(std::uint8_t* out, std::uint32_t length) override;
  BlockResult WriteBlock(const std::uint8_t* in, std::uint32_t length) override;
  unsigned BusWidth() const override { return bus_width_; }
  bool WriteProtectTab() const override { return config_.write_protect_tab; }
  const CardTiming& Timing() const override { return config_.timing; }

  // What tests and tools may look at.
  CardKind Kind() const { return kind_; }
  bool Powered() const { return powered_; }
  CardState State() const;  // as a CMD13 would report it now
  std::uint16_t Rca() const { return rca_; }
  std::uint32_t BlockLength() const { return block_len_; }
  const CardRegister& Cid() const { return cid_; }
  const CardRegister& Csd() const { return csd_; }
  CidFields DecodedCid() const { return DecodeCid(kind_, cid_); }
  CsdFields DecodedCsd() const { return DecodeCsd(kind_, csd_); }
  const CardImage& Image() const { return image_; }
  CardImage& Image() { return image_; }
  const CardConfig& Config() const { return config_; }
  // Commands received while powered, by index, counted as the card took them.
  std::uint64_t CommandCount(std::uint8_t index, bool app = false) const;
  std::uint64_t CommandsReceived() const { return received_; }
  // Records every command from now on (up to kTraceLimit) when on.
  void SetTrace(bool on) { trace_on_ = on; }
  const std::vector<CommandRecord>& Trace() const { return trace_; }
  void ClearTrace() { trace_.clear(); }
  static constexpr std::size_t kTraceLimit = 100000;
  // The protected area (SD), as the secure write commands left it.
  std::vector<std::uint8_t> ProtectedArea(std::uint32_t offset, std::uint32_t length) const;

  // Fault injection. A silenced command is lost on the line: the card neither
  // answers nor acts on it (it is still counted).
  static constexpr unsigned kAlways = ~0u;
  void SilenceCommandNumber(std::uint64_t n);  // the n-th command from now (1 = the next)
  void SilenceCommand(std::uint8_t index, bool app = false, unsigned times = kAlways);
  void InjectStatus(std::uint32_t bits);  // OR-ed into the next R1 or R1b
  void InjectStatusOn(std::uint8_t index, bool app, std::uint32_t bits, unsigned times = 1);
  void SetNeverPowersUp(bool on) { config_.never_powers_up = on; }
  void SetRefusesSetBlockLen(bool on) { config_.refuses_set_blocklen = on; }
  void SetNeverReadyAfterSelect(bool on) { config_.never_ready_after_select = on; }
  void SetWriteProtectTab(bool on) { config_.write_protect_tab = on; }
  void ClearFaults();

  // The deterministic data of the protected-area transport (see cards_handlers.cpp).
  static std::uint8_t MediaKeyBlockByte(std::uint32_t argument, std::uint64_t offset);
  static constexpr std::uint8_t kRn2Mask = 0x5A;   // ACMD46 answers the ACMD45 challenge XOR this
  static constexpr std::uint8_t kRes1Mask = 0xA5;  // ACMD48 answers the ACMD47 challenge XOR this

 protected:
  // The whole model with a copy of its memory image, for a bench returned
  // to a saved point (sim/snapshot.h).
  MemoryCard(const MemoryCard&) = default;

 private:
  enum class Support : std::uint8_t { kReserved, kUnmodelled, kModelled };
  using Handler = BusResponse (MemoryCard::*)(std::uint32_t argument);
  struct CommandRule {
    Support support = Support::kReserved;
    std::uint16_t legal = 0;  // bit n: legal in CardState n
    Handler handler = nullptr;
    const char* name = "";
  };
  using CommandTable = std::array<CommandRule, 64>;
  static const CommandTable& SdCommands();
  static const CommandTable& SdAppCommands();
  static const CommandTable& MmcCommands();
  static const CommandTable& MmcAppCommands();

  // What a data command left for the DAT lines.
  enum class DataOp : std::uint8_t {
    kNone,
    kRead,           // CMD17/18
    kWrite,          // CMD24/25
    kSdStatus,       // ACMD13
    kSecureRead,     // ACMD18
    kSecureWrite,    // ACMD25
    kMediaKeyBlock,  // ACMD43
    kMediaId,        // ACMD44
    kChallenge1,     // ACMD45
    kResponse2,      // ACMD46
    kChallenge2,     // ACMD47
    kResponse1,      // ACMD48
  };
  struct Transfer {
    DataOp op = DataOp::kNone;
    bool multiple = false;
    std::uint64_t address = 0;   // next byte of the card (or protected area)
    std::uint32_t argument = 0;  // of the command
    std::uint64_t offset = 0;    // bytes moved so far
    bool discarded = false;      // a write block failed its CRC: the rest are ignored
  };

  void Reset();
  void Settle();
  bool Busy() const { return clock_.Now() < busy_until_; }
  bool IsRead(DataOp op) const;
  std::uint32_t TransferBlockSize() const;
  bool Addressed(std::uint32_t argument) const { return (argument >> 16) == rca_; }
  std::uint64_t ProtectedAreaSize() const;
  std::uint32_t PhysicalBlock() const { return 1u << config_.read_bl_len; }
  std::uint32_t DefaultBlockLength() const;
  bool CapsBlockLengthAt512() const;
  bool WriteLengthAllowed() const;
  bool PartialBlockAllowed(std::uint32_t length) const;
  std::uint32_t CheckRead(std::uint64_t address) const;
  std::uint32_t CheckWrite(std::uint64_t address) const;
  void BuildRegisters();
  void Unmodelled(const char* what);
  bool Silenced(std::uint8_t index, bool app);

  // Responses. Status-carrying ones report and clear the pending bits.
  std::uint32_t TakeStatus(std::uint32_t extra);
  BusResponse R1(std::uint32_t extra = 0);
  BusResponse R1b(Time busy, std::uint32_t extra = 0);
  BusResponse R2(const CardRegister& reg) const;
  BusResponse R3(std::uint32_t ocr) const;
  BusResponse R6();
  static BusResponse None() { return BusResponse{}; }

  // One handler per command.
  BusResponse GoIdle(std::uint32_t argument);
  BusResponse SendOpCond(std::uint32_t argument);  // CMD1 (MMC), ACMD41 (SD)
  BusResponse AllSendCid(std::uint32_t argument);
  BusResponse SendRelativeAddr(std::uint32_t argument);  // SD: card picks
  BusResponse SetRelativeAddr(std::uint32_t argument);   // MMC: host assigns
  BusResponse SelectDeselect(std::uint32_t argument);
  BusResponse SendCsd(std::uint32_t argument);
  BusResponse SendCid(std::uint32_t argument);
  BusResponse StopTransmission(std::uint32_t argument);
  BusResponse SendStatus(std::uint32_t argument);
  BusResponse GoInactive(std::uint32_t argument);
  BusResponse SetBlockLen(std::uint32_t argument);
  BusResponse ReadSingle(std::uint32_t argument);
  BusResponse ReadMultiple(std::uint32_t argument);
  BusResponse WriteSingle(std::uint32_t argument);
  BusResponse WriteMultiple(std::uint32_t argument);
  BusResponse AppCmd(std::uint32_t argument);
  BusResponse SetBusWidth(std::uint32_t argument);
  BusResponse SdStatus(std::uint32_t argument);
  BusResponse SecureRead(std::uint32_t argument);
  BusResponse SecureWrite(std::uint32_t argument);
  BusResponse GetMediaKeyBlock(std::uint32_t argument);
  BusResponse GetMediaId(std::uint32_t argument);
  BusResponse SetChallenge1(std::uint32_t argument);
  BusResponse GetResponse2(std::uint32_t argument);
  BusResponse SetChallenge2(std::uint32_t argument);
  BusResponse GetResponse1(std::uint32_t argument);
  BusResponse ChangeSecureArea(std::uint32_t argument);
  BusResponse StartRead(DataOp op, bool multiple, std::uint32_t argument);
  BusResponse StartWrite(DataOp op, bool multiple, std::uint32_t argument);

  bool ProduceBlock(std::uint8_t* block, std::uint32_t size);
  bool ConsumeBlock(const std::uint8_t* block, std::uint32_t stored, std::uint32_t size);
  std::array<std::uint8_t, 64> SdStatusBlock() const;

  const CardKind kind_;
  const VirtualClock& clock_;
  CardConfig config_;
  CardImage image_;
  Violations* violations_;
  CardRegister cid_{};
  CardRegister csd_{};

  bool powered_ = false;
  CardState state_ = CardState::kIdle;
  CardState state_at_command_ = CardState::kIdle;  // for the response's CURRENT_STATE
  bool app_next_ = false;     // CMD55 accepted: the next command is looked up as ACMD first
  bool app_current_ = false;  // the command being answered was taken as ACMD
  bool powered_up_ = false;   // OCR busy bit set
  unsigned op_cond_polls_ = 0;
  std::uint16_t rca_ = 0;
  std::uint16_t next_rca_ = 0;
  unsigned bus_width_ = 1;
  std::uint32_t block_len_ = 512;
  std::uint32_t pending_ = 0;  // error bits waiting for the next status-carrying response
  Time busy_until_ = 0;
  Transfer transfer_;
  std::map<std::uint64_t, std::array<std::uint8_t, 512>> protected_area_;
  std::array<std::uint8_t, 8> challenge1_{};
  std::array<std::uint8_t, 8> challenge2_{};

  std::uint64_t received_ = 0;
  std::array<std::array<std::uint64_t, 64>, 2> counts_{};
  bool trace_on_ = false;
  std::vector<CommandRecord> trace_;

  struct CommandFault {
    std::uint8_t index;
    bool app;
    std::uint32_t bits;  // 0: silence
    unsigned times;
  };
  std::set<std::uint64_t> silenced_numbers_;
  std::vector<CommandFault> command_faults_;
  std::uint32_t inject_next_ = 0;
  std::uint8_t current_index_ = 0;
};

class SdCard : public MemoryCard {
 public:
  SdCard(const VirtualClock& clock, CardConfig config, CardImage image,
         Violations* violations = nullptr)
      : MemoryCard(CardKind::kSd, clock, std::move(config), std::move(image), violations) {}
};

class MmcCard : public MemoryCard {
 public:
  MmcCard(const VirtualClock& clock, CardConfig config, CardImage image,
          Violations* violations = nullptr)
      : MemoryCard(CardKind::kMmc, clock, std::move(config), std::move(image), violations) {}
};

}  // namespace sim

#endif  // SIM_CARDS_H
