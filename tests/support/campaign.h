// A mixed workload on one bench with its oracle: disk requests, vendor
// requests on both paths, faults of every class the bench injects, card
// swaps, removals and insertions, bus resets, standbys. After each step it checks
// what must hold whatever went wrong, against a shadow copy of every card
// that has been in the slot:
//   - the request completed exactly once, and not by the port's time-out;
//   - the bench saw no protocol violation (a byte outside the caller's
//     buffer, an interrupt storm, a wrong register access, ...);
//   - a successful READ(10) returned what the card holds, a successful
//     WRITE(10) is on the card, a failed write changed no block outside its
//     range, and no other byte of the card changed;
//   - after a card change, no READ(10) or WRITE(10) succeeds until the
//     change has been reported (unit attention) or acknowledged.
// A card changed while the machine was in standby (a slot event armed for
// the time it is off) is told by its CID at the first request that brings
// it up, not by TEST UNIT READY, which answers without the card.
// Free of GoogleTest: the fault matrix, the fuzz targets and the soak
// benchmark share it, each reporting a failure its own way.
#ifndef TESTS_SUPPORT_CAMPAIGN_H
#define TESTS_SUPPORT_CAMPAIGN_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/bench.h"
#include "tests/support/vendor_requests.h"

namespace sdtest::campaign {

// Behaviour of the driver that the campaign checks only where the driver
// has it; each is named where a check depends on it (a skipped test says
// which is missing).
// A card change is reported as a unit attention before the disk touches the new card.
inline constexpr bool kReportsMediumChange = true;
// Every bring-up decodes the CSD, so a bring-up after a failed one serves again.
inline constexpr bool kRestoresBlockLengthAtBringUp = true;
// The disk counts in 512-byte sectors whatever the card's block length.
inline constexpr bool kCountsIn512ByteSectors = true;
// Controller events with no command in flight are acknowledged.
inline constexpr bool kAcknowledgesStrayEvents = true;
// A CSD with a READ_BL_LEN outside 9..11 is refused.
inline constexpr bool kRefusesUndecodableCsd = true;

// SCSI, as seen from outside the driver.
inline constexpr std::uint8_t kTestUnitReady = 0x00;
inline constexpr std::uint8_t kRequestSense = 0x03;
inline constexpr std::uint8_t kInquiry = 0x12;
inline constexpr std::uint8_t kReadCapacity = 0x25;
inline constexpr std::uint8_t kRead10 = 0x28;
inline constexpr std::uint8_t kWrite10 = 0x2A;
inline constexpr std::uint8_t kCheckCondition = 0x02;
inline constexpr std::size_t kSenseKeyByte = 2;
inline constexpr std::uint8_t kSenseKeyMask = 0x0F;
inline constexpr std::size_t kSenseAscByte = 12;
inline constexpr std::uint8_t kSenseIllegalRequest = 0x05;
inline constexpr std::uint8_t kSenseUnitAttention = 0x06;
inline constexpr std::uint8_t kAscMediumChanged = 0x28;

// The bench's sector and the adapter's largest transfer.
inline constexpr std::uint32_t kSector = 512;
inline constexpr std::uint32_t kMaxTransfer = 64 * 1024;

// SD bus commands faults aim at.
inline constexpr std::uint8_t kCmdSelect = 7;
inline constexpr std::uint8_t kCmdSendCsd = 9;
inline constexpr std::uint8_t kCmdStop = 12;
inline constexpr std::uint8_t kCmdStatus = 13;
inline constexpr std::uint8_t kCmdBlockLength = 16;
inline constexpr std::uint8_t kCmdReadMultiple = 18;
inline constexpr std::uint8_t kCmdWriteMultiple = 25;
inline constexpr std::uint8_t kCmdAppCommand = 55;

// Vendor sub-operations the workload uses.
inline constexpr std::uint8_t kSubLock = 0;
inline constexpr std::uint8_t kSubUnlock = 1;
inline constexpr std::uint8_t kSubCardInformation = 2;
inline constexpr std::uint8_t kSubSdStatus = 3;
inline constexpr std::uint8_t kSubHold = 4;
inline constexpr std::uint8_t kSubBlockRead = 18;
inline constexpr std::uint8_t kSubBlockWrite = 25;

enum class OpKind : std::uint8_t {
  kRead,   // READ(10): lba, count blocks (count 0: one block's worth less than a block)
  kWrite,  // WRITE(10)
  kTestUnitReady,
  kReadCapacity,
  kRequestSense,
  kInquiry,
  kPassRead,   // vendor block read: lba, count blocks, path, exclusive
  kPassWrite,  // vendor block write
  kLock,
  kUnlock,
  kCardInformation,
  kSdStatus,
  kDeviceInformation,
  kHold,
  kWait,      // virtual time passes: `wait`
  kBusReset,  // the port resets the bus between requests
  kSuspend,   // standby between requests: the adapter stopped, the machine off, restarted
  kCount,
};

enum class FaultKind : std::uint8_t {
  kNone,
  kSilence,         // the card ignores command `index` (`app`) once
  kSilenceNth,      // the card ignores the n-th command from now
  kCardStatus,      // R1 error `bits` on command `index` once
  kErrorAtCommand,  // controller error `bits` at the n-th command from now
  kErrorAtBlock,    // controller error `bits` at block n of the next data phase
  kRemove,          // the card leaves the slot `at` after the request starts
  kInsert,          // a new card enters the (empty or occupied) slot `at`
  kSwap,            // another card replaces it `at`
  kNeverReady,      // the card stays busy after selection (until cleared)
  kBusResetDuring,  // the port resets the bus `at` into the request
  kGone,            // every register reads all ones for this request
  kCount,
};

struct CardChoice {
  bool mmc = false;
  unsigned read_bl_len = 9;
  std::uint32_t sectors = 1024;  // capacity in 512-byte sectors
  std::uint64_t seed = 1;
};

struct Step {
  OpKind op = OpKind::kTestUnitReady;
  std::uint32_t lba = 0;
  std::uint32_t count = 1;
  bool ioctl = true;       // vendor path
  bool exclusive = false;  // 0xD0 rather than 0xD3
  sim::Time wait = 0;
  std::uint64_t data_seed = 0;
  FaultKind fault = FaultKind::kNone;
  std::uint8_t index = 0;
  bool app = false;
  std::uint32_t bits = 0;
  std::uint32_t n = 1;
  sim::Time at = 0;
  CardChoice card;  // for kInsert and kSwap
};

std::string Describe(const Step& step);

class Workload {
 public:
  // `bench` is loaded; its card (if any) is taken as the first card.
  explicit Workload(sim::Bench& bench) : bench_(bench) {
    if (bench_.card) Track(bench_.card);
    present_ = bench_.card.get();
  }

  // Runs one step and checks it; "" when everything held, else what did not.
  std::string Run(const Step& step);

  // The whole image of the card in the slot against its shadow.
  std::string CheckWholeImage();

  // Clears every fault, puts a card in an empty slot and checks that the
  // adapter serves a READ(10) and a WRITE(10) again (after acknowledging a
  // pending change).
  std::string CheckStillServes();

  // Puts a fresh card in the slot in place of one a fault left unusable.
  void ReplaceCard() {
    bench_.controller.InsertCard(NewCard(CardChoice{false, 9, 512, 0xFE55}));
    bench_.port.RunFor(sim::kMillisecond);
  }

  // A card built on the bench, tracked by the oracle.
  std::shared_ptr<sim::MemoryCard> NewCard(const CardChoice& choice);

  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t changes = 0;  // card changes seen
  // The last request's status and sense (key, additional code), to follow a
  // finding; `sensed` false when no sense was fetched.
  struct Outcome {
    bool made = false;
    int status = 0;
    bool sensed = false;
    int key = 0;
    int asc = 0;
  } last_outcome;

  // What may hold only with behaviour not everywhere yet: the medium-change
  // report of a card change.
  bool expect_change_reported = true;

  // Hardware faults whose consequences the bench reports as violations
  // (a controller reading all ones holds a line no acknowledgement drops)
  // or that only the port's deadline can end (an event the controller
  // never raises): the fault matrix names them per fault.
  std::vector<sim::ViolationKind> tolerated;
  bool tolerate_timeout = false;

  // A long run: the whole card is compared only when asked (CheckWholeImage),
  // and at most `most_cards` cards are tracked, the oldest one not in the
  // slot given up for a new one, so that the workload's own memory stays flat.
  bool whole_image_checks = true;
  std::size_t most_cards = ~std::size_t{0};

  // The bench's violations not tolerated, described; clears the list.
  std::string TakeViolations() {
    std::string text;
    for (const sim::Violation& v : bench_.violations.List()) {
      if (std::find(tolerated.begin(), tolerated.end(), v.kind) != tolerated.end()) continue;
      if (tolerate_timeout && v.kind == sim::ViolationKind::kNeverCompleted) continue;
      text += std::string(sim::ToString(v.kind)) + " at " + std::to_string(v.at) + ": " + v.detail + "; ";
    }
    bench_.violations.Clear();
    return text.empty() ? text : "violations: " + text;
  }

  // The checks of a request the workload did not make itself.
  std::string CheckForeign(const sim::Request& request) {
    std::string failure = TakeViolations();
    if (request.completions != 1) failure += "completed " + std::to_string(request.completions) + " times; ";
    if (request.timed_out && !tolerate_timeout) failure += "only the port's time-out ended the request; ";
    if (Present() != present_) NoteChange();
    return failure + CheckWholeImage();
  }

 private:
  // What a card should hold: a sparse image like the card's own, so that
  // a fresh card's shadow costs nothing until the host writes to it.
  struct Shadow {
    explicit Shadow(sim::CardImage from) : image(std::move(from)) {}
    Shadow(const Shadow& other) : image(other.image.Copy()) {}
    Shadow(Shadow&&) = default;
    Shadow& operator=(Shadow&&) = default;
    Shadow& operator=(const Shadow& other) {
      image = other.image.Copy();
      return *this;
    }
    sim::CardImage image;
  };

  void Track(const std::shared_ptr<sim::MemoryCard>& card);
  sim::MemoryCard* Present() const { return bench_.Card(); }
  void Arm(const Step& step);
  sim::RequestPtr MakeRequest(const Step& step);
  std::string Check(const Step& step, const sim::Request& request, const std::vector<std::uint8_t>& sent,
                    sim::MemoryCard* before);
  std::string CompareImage(sim::MemoryCard* card, std::uint64_t from, std::uint64_t length);
  void Resync(sim::MemoryCard* card, std::uint64_t from, std::uint64_t length);
  // Blocks of a failed write may still change later (a card that was
  // programming them when the request ended): they are taken from the
  // image before every comparison.
  void Unsettled(sim::MemoryCard* card, std::uint64_t from, std::uint64_t length) {
    Resync(card, from, length);
    unsettled_.push_back({card, from, length});
  }
  void Settle() {
    for (const UnsettledRange& r : unsettled_) Resync(r.card, r.from, r.length);
  }
  struct UnsettledRange {
    sim::MemoryCard* card;
    std::uint64_t from;
    std::uint64_t length;
  };
  std::vector<UnsettledRange> unsettled_;

  sim::Bench& bench_;
  std::map<const sim::MemoryCard*, Shadow> shadows_;
  std::vector<std::shared_ptr<sim::MemoryCard>> keep_;  // cards the oracle tracks
  const sim::MemoryCard* present_ = nullptr;            // the card last seen in the slot
  std::uint32_t cards_made_ = 0;                        // numbers the serials of the cards made
  bool change_pending_ = false;                         // a change not yet reported to the disk path
  // A change was reported and acknowledged, and nothing of any card (data
  // or geometry) has reached the disk's host since: the host holds
  // nothing a further change could make stale, so that change needs no
  // report of its own (the driver may still give one).
  bool report_unserved_ = false;
  // The logical block the disk's host addresses in, as READ CAPACITY last
  // told it; unknown after a change (the driver reports a change of
  // geometry on the same card as a change too) until READ CAPACITY answers
  // again. The host asks it before its next READ(10) or WRITE(10), as a
  // disk class driver re-reads the capacity of a changed medium, once per
  // change (one that fails is left to the READ CAPACITY steps).
  std::uint32_t block_length_ = kSector;
  bool geometry_known_ = true;
  bool geometry_asked_ = false;
  void ForgetGeometry() {
    geometry_known_ = false;
    geometry_asked_ = false;
  }
  // The block the step's data requests address in, or 0 when the oracle
  // cannot tell (a card that may count in its own blocks, and no READ
  // CAPACITY since it came): then what they move is not checked byte for byte.
  std::uint32_t BlockLengthFor(const sim::MemoryCard* card) const {
    if (geometry_known_) return block_length_;
    if (card != nullptr && card->Config().read_bl_len == 9) return kSector;
    return 0;
  }
  void LearnGeometry(const sim::Request& request) {
    if (request.data.size() < 8) return;
    const std::uint32_t length = std::uint32_t{request.data[4]} << 24 | std::uint32_t{request.data[5]} << 16 |
                                 std::uint32_t{request.data[6]} << 8 | request.data[7];
    if (length == 0) return;
    block_length_ = length;
    geometry_known_ = true;
  }

  // A card other than the one last seen is in the slot (or none is).
  void NoteChange() {
    ++changes;
    ForgetGeometry();
    if (!report_unserved_) change_pending_ = true;
    present_ = Present();
  }
  // The host was told of the change.
  void Acknowledged() {
    if (change_pending_) report_unserved_ = true;
    change_pending_ = false;
    told_by_cid_ = false;
  }
  // Data or geometry of the card in the slot reached the disk's host.
  void Served() {
    change_pending_ = false;
    report_unserved_ = false;
    told_by_cid_ = false;
  }
  // The pending change happened while the machine was off: only the card's
  // CID, read at its next bring-up, tells of it.
  bool told_by_cid_ = false;
};

// ---------------------------------------------------------------------------

inline const char* Name(OpKind op) {
  static const char* const kNames[] = {"READ(10)",  "WRITE(10)", "TEST UNIT READY", "READ CAPACITY", "REQUEST SENSE",
                                       "INQUIRY",   "pass-read", "pass-write",      "lock",          "unlock",
                                       "card-info", "sd-status", "device-info",     "hold",          "wait",
                                       "bus reset", "suspend"};
  return static_cast<std::size_t>(op) < sizeof kNames / sizeof kNames[0] ? kNames[static_cast<std::size_t>(op)] : "?";
}

inline const char* Name(FaultKind fault) {
  static const char* const kNames[] = {
      "none",   "silence", "silence n-th", "card status", "error at command", "error at block",
      "remove", "insert",  "swap",         "never ready", "bus reset during", "gone"};
  return static_cast<std::size_t>(fault) < sizeof kNames / sizeof kNames[0] ? kNames[static_cast<std::size_t>(fault)]
                                                                            : "?";
}

inline std::string Describe(const Step& step) {
  std::string text =
      std::string(Name(step.op)) + " lba " + std::to_string(step.lba) + " count " + std::to_string(step.count);
  if (step.op == OpKind::kPassRead || step.op == OpKind::kPassWrite || step.op == OpKind::kLock ||
      step.op == OpKind::kUnlock || step.op == OpKind::kCardInformation || step.op == OpKind::kSdStatus ||
      step.op == OpKind::kHold)
    text += std::string(step.ioctl ? " ioctl" : " cdb") + (step.exclusive ? " 0xD0" : " 0xD3");
  if (step.op == OpKind::kWait) text += " wait " + std::to_string(step.wait) + " ns";
  if (step.fault != FaultKind::kNone)
    text += std::string(", fault ") + Name(step.fault) + " index " + std::to_string(step.index) +
            (step.app ? " (app)" : "") + " bits 0x" + std::to_string(step.bits) + " n " + std::to_string(step.n) +
            " at " + std::to_string(step.at) + " ns";
  return text;
}

inline std::shared_ptr<sim::MemoryCard> Workload::NewCard(const CardChoice& choice) {
  sim::CardDescription wanted;
  wanted.kind = choice.mmc ? sim::SlotCard::kMmc : sim::SlotCard::kSd;
  wanted.config.read_bl_len = choice.read_bl_len;
  const std::uint64_t block = std::uint64_t{1} << choice.read_bl_len;
  // A power of two the CSD can express, at least 64 of the card's blocks.
  std::uint64_t capacity = 64 * block;
  while (capacity * 2 <= std::uint64_t{choice.sectors} * kSector) capacity *= 2;
  wanted.capacity = capacity;
  wanted.fill = sim::CardImage::Fill::kPattern;
  wanted.seed = choice.seed;
  // Every card made is another card, so it has a CID of its own, as real
  // cards do: the serial differs even between two cards of one choice.
  // (A soft reset of the controller clears the card events it latched; a
  // card changed just before one can then be told only by its CID.)
  ++cards_made_;
  wanted.config.serial = static_cast<std::uint32_t>(choice.seed * 2654435761u + cards_made_ * 0x9E3779B9u);
  std::shared_ptr<sim::MemoryCard> card = bench_.NewCard(wanted);
  Track(card);
  return card;
}

inline void Workload::Track(const std::shared_ptr<sim::MemoryCard>& card) {
  if (keep_.size() >= most_cards) {
    for (auto it = keep_.begin(); it != keep_.end(); ++it) {
      if (it->get() == Present()) continue;
      const sim::MemoryCard* dropped = it->get();
      shadows_.erase(dropped);
      std::erase_if(unsettled_, [&](const UnsettledRange& r) { return r.card == dropped; });
      keep_.erase(it);
      break;
    }
  }
  const sim::CardImage& image = card->Image();
  if (image.IsFile()) {
    // A file is not copied: its bytes are, once.
    Shadow shadow(sim::CardImage::Memory(image.Size()));
    shadows_.insert_or_assign(card.get(), std::move(shadow));
    Resync(card.get(), 0, image.Size());
  } else {
    shadows_.insert_or_assign(card.get(), Shadow(image.Copy()));
  }
  keep_.push_back(card);
}

inline void Workload::Resync(sim::MemoryCard* card, std::uint64_t from, std::uint64_t length) {
  auto it = shadows_.find(card);
  if (it == shadows_.end()) return;
  sim::CardImage& shadow = it->second.image;
  if (from >= shadow.Size()) return;
  length = std::min<std::uint64_t>(length, shadow.Size() - from);
  std::uint8_t piece[4096];
  for (std::uint64_t at = from; at < from + length; at += sizeof piece) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, from + length - at));
    card->Image().Read(at, piece, size);
    shadow.Write(at, piece, size);
  }
}

inline std::string Workload::CompareImage(sim::MemoryCard* card, std::uint64_t from, std::uint64_t length) {
  Settle();
  auto it = shadows_.find(card);
  if (it == shadows_.end()) return {};
  const sim::CardImage& shadow = it->second.image;
  const std::optional<std::uint64_t> differs = card->Image().FirstDifference(shadow, from, length);
  if (!differs) return {};
  std::uint8_t held = 0;
  std::uint8_t expected = 0;
  card->Image().Read(*differs, &held, 1);
  shadow.Read(*differs, &expected, 1);
  return "card byte " + std::to_string(*differs) + " is " + std::to_string(held) + ", the shadow says " +
         std::to_string(expected);
}

inline std::string Workload::CheckWholeImage() {
  sim::MemoryCard* card = Present();
  if (card == nullptr) return {};
  return CompareImage(card, 0, card->Image().Size());
}

inline void Workload::Arm(const Step& step) {
  sim::MemoryCard* card = Present();
  sim::Controller& controller = bench_.controller;
  const sim::Time now = bench_.clock.Now();
  switch (step.fault) {
    case FaultKind::kNone:
    case FaultKind::kBusResetDuring:
    case FaultKind::kCount: break;
    case FaultKind::kSilence:
      if (card) card->SilenceCommand(step.index, step.app, 1);
      break;
    case FaultKind::kSilenceNth:
      if (card) card->SilenceCommandNumber(std::max<std::uint32_t>(step.n, 1));
      break;
    case FaultKind::kCardStatus:
      if (card) card->InjectStatusOn(step.index, step.app, step.bits, 1);
      break;
    case FaultKind::kErrorAtCommand:
      controller.ForceErrorsAtCommand(controller.CommandsIssued() + std::max<std::uint32_t>(step.n, 1),
                                      static_cast<std::uint16_t>(step.bits & sim::hc::kErrorBits));
      break;
    case FaultKind::kErrorAtBlock:
      controller.ForceErrorsAtBlock(step.n, static_cast<std::uint16_t>(step.bits & sim::hc::kErrorBits));
      break;
    case FaultKind::kRemove: controller.RemoveCardAt(now + step.at); break;
    case FaultKind::kInsert: controller.InsertCardAt(now + step.at, NewCard(step.card)); break;
    case FaultKind::kSwap: controller.SwapCardAt(now + step.at, NewCard(step.card)); break;
    case FaultKind::kNeverReady:
      if (card) card->SetNeverReadyAfterSelect(true);
      break;
    case FaultKind::kGone: controller.SetGone(true); break;
  }
}

inline sim::RequestPtr Workload::MakeRequest(const Step& step) {
  using namespace sdtest::vendor;
  const Path path = step.ioctl ? Path::kIoctl : Path::kCdb;
  const std::uint8_t opcode = step.exclusive ? kOpExclusive : kOpShared;
  const auto byte = [](std::uint32_t value, unsigned shift) { return static_cast<std::uint8_t>(value >> shift); };
  const auto fill = [&](std::vector<std::uint8_t>& data, std::size_t from) {
    std::uint64_t state = step.data_seed | 1;
    for (std::size_t i = from; i < data.size(); ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      data[i] = static_cast<std::uint8_t>(state >> 32);
    }
  };
  // The host addresses in the block it knows of.
  const std::uint32_t known = BlockLengthFor(Present());
  const std::uint32_t unit = known != 0 ? known : block_length_;
  switch (step.op) {
    case OpKind::kRead:
    case OpKind::kWrite: {
      const bool write = step.op == OpKind::kWrite;
      const std::uint32_t length = step.count == 0 ? unit / 2 : step.count * unit;
      const std::uint32_t blocks = step.count == 0 ? 1 : step.count;
      sim::RequestPtr request =
          sim::MakeScsiRequest({write ? kWrite10 : kRead10, 0, byte(step.lba, 24), byte(step.lba, 16),
                                byte(step.lba, 8), byte(step.lba, 0), 0, byte(blocks, 8), byte(blocks, 0), 0},
                               length);
      if (write) {
        request->srb.SrbFlags = SRB_FLAGS_DATA_OUT;
        fill(request->data, 0);
      } else {
        std::fill(request->data.begin(), request->data.end(), std::uint8_t{0xEE});
      }
      return request;
    }
    case OpKind::kTestUnitReady: return sim::MakeScsiRequest({kTestUnitReady, 0, 0, 0, 0, 0}, 0);
    case OpKind::kReadCapacity: return sim::MakeScsiRequest({kReadCapacity, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    case OpKind::kRequestSense: return sim::MakeScsiRequest({kRequestSense, 0, 0, 0, 18, 0}, 18);
    case OpKind::kInquiry: return sim::MakeScsiRequest({kInquiry, 0, 0, 0, 36, 0}, 36);
    case OpKind::kPassRead:
    case OpKind::kPassWrite: {
      const bool write = step.op == OpKind::kPassWrite;
      const std::uint32_t area = step.count == 0 ? unit / 2 : step.count * unit;
      sim::RequestPtr request = PassThrough(path, opcode, write ? kSubBlockWrite : kSubBlockRead, step.lba, area);
      if (write) fill(request->data, DataOffset(path));
      return request;
    }
    case OpKind::kLock: return PassThrough(path, kOpExclusive, kSubLock, 0, 0);
    case OpKind::kUnlock: return PassThrough(path, kOpExclusive, kSubUnlock, 0, 0);
    case OpKind::kCardInformation: return PassThrough(path, opcode, kSubCardInformation, 0, 68);
    case OpKind::kSdStatus: return PassThrough(path, opcode, kSubSdStatus, 0, 64);
    case OpKind::kDeviceInformation: return OutputRequest(path, kOpInformation, 0, 12);
    case OpKind::kHold: return PassThrough(path, opcode, kSubHold, 0, 0);
    case OpKind::kWait:
    case OpKind::kBusReset:
    case OpKind::kSuspend:
    case OpKind::kCount: break;
  }
  return nullptr;
}

inline std::string Workload::Run(const Step& step) {
  std::string failure;
  if ((step.op == OpKind::kRead || step.op == OpKind::kWrite) && !geometry_known_ && !geometry_asked_) {
    geometry_asked_ = true;
    // The host reads the capacity of a changed medium before it addresses a block.
    Step capacity;
    capacity.op = OpKind::kReadCapacity;
    failure = Run(capacity);
  }
  last_outcome = {};
  // The card in the slot lives at least as long as the step, even when a
  // removal frees the controller's hold on it.
  const std::shared_ptr<sim::BusCard> hold = bench_.controller.Card();
  sim::MemoryCard* before = Present();
  Arm(step);
  sim::RequestPtr request = MakeRequest(step);
  std::vector<std::uint8_t> sent;
  if (request) {
    sent = request->data;
    bench_.port.Submit(request);
    if (step.fault == FaultKind::kBusResetDuring) {
      bench_.port.RunFor(step.at);
      bench_.port.ResetBus();
    }
    const bool idle = bench_.port.Run(120 * sim::kSecond);
    if (step.fault == FaultKind::kGone) {
      // The controller comes back; what it left behind settles.
      bench_.controller.SetGone(false);
      if (!bench_.port.Run(120 * sim::kSecond)) failure = "the port did not go idle";
    } else if (!idle) {
      failure = "the port did not go idle";
    }
  } else if (step.op == OpKind::kWait) {
    bench_.port.RunFor(step.wait);
  } else if (step.op == OpKind::kSuspend) {
    // Slot events armed for the next few milliseconds happen while the
    // machine is off.
    bench_.port.Standby();
    if (step.fault == FaultKind::kGone) bench_.controller.SetGone(false);
    if (Present() != present_) {
      NoteChange();
      told_by_cid_ = true;
    }
  } else if (step.op == OpKind::kBusReset) {
    bench_.port.ResetBus();
    const bool idle = bench_.port.Run(120 * sim::kSecond);
    if (step.fault == FaultKind::kGone) bench_.controller.SetGone(false);
    if (!(idle || bench_.port.Run(120 * sim::kSecond))) failure = "the port did not go idle after a reset";
  }
  // Slot events armed for later still count from their own time; the rest
  // of the faults end with the step.
  if (step.fault != FaultKind::kRemove && step.fault != FaultKind::kInsert && step.fault != FaultKind::kSwap) {
    bench_.controller.ClearFaults();
    if (sim::MemoryCard* card = Present()) card->ClearFaults();
    if (before && before != Present()) before->ClearFaults();
  }
  if (step.fault == FaultKind::kGone) {
    // A controller reading all ones looks like anything: interrupts that
    // are never the driver's, a data port full of words; only the port's
    // deadline ends the request.
    const auto saved = tolerated;
    const bool saved_timeout = tolerate_timeout;
    tolerated.push_back(sim::ViolationKind::kInterruptStorm);
    tolerated.push_back(sim::ViolationKind::kEmptyDataPort);
    tolerate_timeout = true;
    failure += TakeViolations();
    const std::string checked = request ? Check(step, *request, sent, before) : std::string();
    if (!checked.empty()) failure += (failure.empty() ? "" : "; ") + checked;
    tolerated = saved;
    tolerate_timeout = saved_timeout;
    bench_.controller.ClearTrace();
    return failure;
  }
  failure += TakeViolations();
  bench_.controller.ClearTrace();
  if (request) {
    const std::string checked = Check(step, *request, sent, before);
    if (!checked.empty()) failure += (failure.empty() ? "" : "; ") + checked;
  } else if (Present() != present_) {
    NoteChange();
  }
  return failure;
}

inline std::string Workload::Check(const Step& step, const sim::Request& request, const std::vector<std::uint8_t>& sent,
                                   sim::MemoryCard* before) {
  using namespace sdtest::vendor;
  if (request.completions != 1) return "completed " + std::to_string(request.completions) + " times";
  if (request.timed_out && !tolerate_timeout) return "only the port's time-out ended the request";
  sim::MemoryCard* after = Present();
  const bool changed_during = before != after;
  const bool pending_before = change_pending_;
  if (after != present_) NoteChange();
  const UCHAR status = request.SrbStatus();
  const bool success = status == SRB_STATUS_SUCCESS;
  const bool sense_ua = !success && request.sense_fetched && request.sense.size() > kSenseAscByte &&
                        (request.sense[kSenseKeyByte] & kSenseKeyMask) == kSenseUnitAttention;
  success ? ++succeeded : ++failed;
  last_outcome = {};
  last_outcome.made = true;
  last_outcome.status = status;
  last_outcome.sensed = request.sense_fetched && request.sense.size() > kSenseAscByte;
  if (last_outcome.sensed) {
    last_outcome.key = request.sense[kSenseKeyByte] & kSenseKeyMask;
    last_outcome.asc = request.sense[kSenseAscByte];
  }
  // A reported change (another card, or the same card's geometry settled
  // otherwise) leaves the host's geometry stale.
  const auto reports_change = [](const std::vector<std::uint8_t>& sense) {
    return sense.size() > kSenseAscByte && (sense[kSenseKeyByte] & kSenseKeyMask) == kSenseUnitAttention &&
           sense[kSenseAscByte] == kAscMediumChanged;
  };
  if (request.sense_fetched && reports_change(request.sense)) ForgetGeometry();
  if (step.op == OpKind::kRequestSense && success && reports_change(request.data)) ForgetGeometry();

  switch (step.op) {
    case OpKind::kRequestSense:
      if (success) Acknowledged();
      break;
    case OpKind::kReadCapacity:
      // Acknowledges a reported change, and describes the card (the one
      // that answered: not one that came after the answer).
      if (success) Served();
      if (success && !changed_during) LearnGeometry(request);
      break;
    case OpKind::kTestUnitReady:
      // It answers at once, without the card: a change while the step ran
      // (a card event timed for later, a bus reset's re-identification)
      // may have come after the answer, and is left for the next request.
      if (sense_ua && !changed_during) Acknowledged();
      // A controller reading all ones shows a card present and no card
      // event, whatever the slot holds: nothing there tells of a change.
      if (success && pending_before && expect_change_reported && step.fault != FaultKind::kGone && !told_by_cid_)
        return "TEST UNIT READY answered GOOD after a card change no request reported";
      break;
    default: break;
  }

  const bool disk = step.op == OpKind::kRead || step.op == OpKind::kWrite;
  const bool vendor = step.op == OpKind::kPassRead || step.op == OpKind::kPassWrite;
  if (!disk && !vendor) return {};
  const bool write = step.op == OpKind::kWrite || step.op == OpKind::kPassWrite;
  const std::size_t data_offset = disk ? 0 : DataOffset(step.ioctl ? Path::kIoctl : Path::kCdb);
  const std::uint32_t unit = BlockLengthFor(after);
  const std::uint64_t length = sent.size() - data_offset;
  if (disk && sense_ua) Acknowledged();

  // A vendor request reports its card result in the status block, not in
  // the request's status.
  bool card_success = success;
  if (vendor) {
    const StatusBlock block = ReadStatus(request, step.ioctl ? Path::kIoctl : Path::kCdb);
    card_success =
        success && block.sense_key == 0 && block.asc == 0 && (!step.ioctl || ReturnCode(request) == kReturnAccepted);
  }

  if (changed_during || after == nullptr) {
    // The card changed under the request: which card holds what is not
    // known byte for byte; take both images as they are now.
    if (before) Resync(before, 0, before->Image().Size());
    if (after) Resync(after, 0, after->Image().Size());
    return {};
  }
  if (disk && success && change_pending_ && expect_change_reported)
    return "succeeded on a changed card before the change was reported";
  if (disk && success) Served();
  // The blocks it may have addressed. A vendor request is held up by no
  // change report: it may already count in a block length a bring-up of
  // the same card settled and the disk has not reported yet, 512 bytes or
  // the card's own block (when the card refused CMD16).
  std::vector<std::uint32_t> units;
  const unsigned own = after->Config().read_bl_len;
  if (vendor)
    units = own == 9 ? std::vector<std::uint32_t>{kSector} : std::vector<std::uint32_t>{kSector, 1u << own};
  else if (unit != 0)
    units = {unit};
  if (units.empty()) {
    // The blocks it addressed are not known (see BlockLengthFor).
    Resync(after, 0, after->Image().Size());
    return {};
  }

  auto it = shadows_.find(after);
  if (it == shadows_.end()) return {};
  Settle();
  sim::CardImage& shadow = it->second.image;
  const auto fits = [&](std::uint32_t u) { return std::uint64_t{step.lba} * u + length <= shadow.Size(); };
  if (card_success && disk && !fits(units.front())) return "succeeded on blocks past the end of the card";
  if (card_success) {
    // It moved the bytes at one of the addresses it may have meant.
    std::vector<std::uint8_t> held(static_cast<std::size_t>(length));
    const std::uint8_t* moved = write ? sent.data() + data_offset : request.data.data() + data_offset;
    const auto holds = [&](const sim::CardImage& image, std::uint64_t at) {
      image.Read(at, held.data(), held.size());
      return std::equal(held.begin(), held.end(), moved);
    };
    bool tried = false;
    bool found = false;
    // A write: where the card holds the bytes now and the shadow did not,
    // the card changed, and that is where the write went. The card may
    // hold them at another of the addresses from before (the same bytes
    // written there earlier), which tells nothing; two places changed is a
    // write that landed twice.
    std::vector<std::uint64_t> changed;
    for (const std::uint32_t u : units) {
      if (!fits(u)) continue;
      tried = true;
      const std::uint64_t at = std::uint64_t{step.lba} * u;
      if (!write) {
        found = holds(shadow, at);
        if (found) break;
        continue;
      }
      if (!holds(after->Image(), at)) continue;
      found = true;
      // Block 0 is at address 0 in any block length.
      if (!holds(shadow, at) && std::find(changed.begin(), changed.end(), at) == changed.end()) changed.push_back(at);
    }
    if (tried && !found)
      return write ? "a successful write is not on the card"
                   : "a successful read returned bytes the card does not hold";
    if (changed.size() > 1) return "a successful write changed the card at two addresses";
    if (!changed.empty()) shadow.Write(changed.front(), moved, held.size());
  } else if (write) {
    // A failed write may have changed the blocks it addressed (those on the
    // card, when it ran past the end), and only those.
    for (const std::uint32_t u : units) Unsettled(after, std::uint64_t{step.lba} * u, (length + u - 1) / u * u);
  }
  if (!whole_image_checks) return {};
  if (write || step.fault != FaultKind::kNone) return CompareImage(after, 0, shadow.Size());
  return {};
}

inline std::string Workload::CheckStillServes() {
  tolerated.clear();
  tolerate_timeout = false;
  bench_.controller.ClearFaults();
  bench_.controller.SetGone(false);
  for (const auto& card : keep_) card->ClearFaults();
  // Let armed slot events happen before the last look.
  bench_.port.RunFor(2 * sim::kSecond);
  if (Present() == nullptr) {
    bench_.controller.InsertCard(NewCard(CardChoice{false, 9, 512, 0x5EED}));
    bench_.port.RunFor(sim::kMillisecond);
  }
  std::string failure;
  // A lock a request may have left, and the change report a card change owes.
  Step step;
  step.op = OpKind::kUnlock;
  failure += Run(step);
  step.op = OpKind::kRequestSense;
  failure += Run(step);
  step.op = OpKind::kReadCapacity;
  failure += Run(step);
  // A WRITE(10) and a READ(10) of it, each succeeding itself (a READ
  // CAPACITY the host makes first is not counted).
  const auto write_and_read = [&] {
    Step data;
    data.lba = 3;
    data.count = 2;
    data.data_seed = 0x1234;
    bool served = true;
    for (const OpKind op : {OpKind::kWrite, OpKind::kRead}) {
      data.op = op;
      failure += Run(data);
      served = served && last_outcome.status == SRB_STATUS_SUCCESS;
    }
    return served;
  };
  if (!write_and_read()) {
    // A bus reset is what the port does with an adapter that keeps failing.
    bench_.port.ResetBus();
    bench_.port.Run();
    step.op = OpKind::kRequestSense;
    failure += Run(step);
    if (!write_and_read()) failure += "the adapter no longer serves READ(10) and WRITE(10)";
  }
  return failure + CheckWholeImage();
}

// A step drawn from `source` (anything with `std::uint32_t Below(std::uint32_t n)`
// answering 0..n-1): mostly disk requests, vendor requests now and then, a
// fault in about `fault_percent` of the steps. Card choices span both kinds,
// the block lengths `max_read_bl_len` allows and a few sizes.
template <typename Source>
Step DrawStep(Source& source, std::uint32_t sectors, unsigned fault_percent, unsigned max_read_bl_len = 11) {
  Step step;
  const std::uint32_t shape = source.Below(100);
  if (shape < 30)
    step.op = OpKind::kRead;
  else if (shape < 60)
    step.op = OpKind::kWrite;
  else if (shape < 64)
    step.op = OpKind::kTestUnitReady;
  else if (shape < 67)
    step.op = OpKind::kReadCapacity;
  else if (shape < 70)
    step.op = OpKind::kRequestSense;
  else if (shape < 71)
    step.op = OpKind::kInquiry;
  else if (shape < 77)
    step.op = OpKind::kPassRead;
  else if (shape < 83)
    step.op = OpKind::kPassWrite;
  else if (shape < 85)
    step.op = OpKind::kLock;
  else if (shape < 88)
    step.op = OpKind::kUnlock;
  else if (shape < 90)
    step.op = OpKind::kCardInformation;
  else if (shape < 92)
    step.op = OpKind::kSdStatus;
  else if (shape < 94)
    step.op = OpKind::kDeviceInformation;
  else if (shape < 95)
    step.op = OpKind::kHold;
  else if (shape < 98)
    step.op = OpKind::kWait;
  else if (shape < 99)
    step.op = OpKind::kBusReset;
  else
    step.op = OpKind::kSuspend;
  // Counts up to the largest transfer, a few past it and past the card's end.
  const std::uint32_t size = source.Below(20);
  step.count = size == 0   ? 0
               : size < 14 ? 1 + source.Below(4)
               : size < 18 ? 1 + source.Below(16)
               : size < 19 ? 1 + source.Below(128)
                           : 129 + source.Below(4);
  step.lba = source.Below(16) == 0 ? sectors - source.Below(8) : source.Below(sectors);
  step.ioctl = source.Below(2) == 0;
  step.exclusive = source.Below(3) == 0;
  step.wait = sim::Time{source.Below(2000)} * sim::kMicrosecond;
  step.data_seed = source.Below(0xFFFF) + 1;
  if (source.Below(100) >= fault_percent) return step;
  step.fault = static_cast<FaultKind>(1 + source.Below(static_cast<std::uint32_t>(FaultKind::kCount) - 1));
  static constexpr std::uint8_t kIndices[] = {kCmdSelect,
                                              kCmdSendCsd,
                                              kCmdStop,
                                              kCmdStatus,
                                              kCmdBlockLength,
                                              kCmdReadMultiple,
                                              kCmdWriteMultiple,
                                              kCmdAppCommand,
                                              0,
                                              2,
                                              3,
                                              41,
                                              6,
                                              13};
  const std::uint32_t which = source.Below(sizeof kIndices);
  step.index = kIndices[which];
  step.app = which >= sizeof kIndices - 3;
  static constexpr std::uint32_t kCardBits[] = {1u << 31, 1u << 30, 1u << 29, 1u << 26, 1u << 23,
                                                1u << 22, 1u << 21, 1u << 20, 1u << 19};
  step.bits =
      step.fault == FaultKind::kCardStatus ? kCardBits[source.Below(sizeof kCardBits / 4)] : 1u << source.Below(7);
  step.n = 1 + source.Below(24);
  step.at = sim::Time{source.Below(4000)} * sim::kMicrosecond;
  step.card.mmc = source.Below(3) == 0;
  step.card.read_bl_len = 9 + source.Below(max_read_bl_len - 8);
  step.card.sectors = sectors / 2 + source.Below(sectors);
  step.card.seed = source.Below(0xFFFFFF) + 7;
  return step;
}

}  // namespace sdtest::campaign

#endif  // TESTS_SUPPORT_CAMPAIGN_H
