/*
 * Builds the bench and drives SCSI requests through it. The constructor copies the shared cost
 * model into the controller and port options and builds the controller and port on the bench's
 * clock and violation list. It then makes the described card and puts it in the slot. Each request
 * helper fills in a request's CDB, length and data, passes it to port.Execute and returns it once
 * it has completed.
 */
#include "sim/bench.h"

#include <utility>

namespace sim {

std::shared_ptr<MemoryCard> MakeCard(const VirtualClock& clock, Violations& violations,
                                     const CardDescription& card_description) {
  if (card_description.kind == SlotCard::kNone) return nullptr;
  // An image path selects a file-backed image; without one the card's bytes live in memory, as
  // zeros or a seeded pattern until written.
  CardImage image = card_description.image_path.empty()
                        ? CardImage::Memory(card_description.capacity, card_description.fill,
                                            card_description.seed)
                        : CardImage::File(card_description.image_path, card_description.capacity,
                                          card_description.image_read_only);
  if (card_description.kind == SlotCard::kMmc)
    return std::make_shared<MmcCard>(clock, card_description.config, std::move(image), &violations);
  // kNone returned earlier and kMmc is handled above, so every other kind builds an SD card.
  return std::make_shared<SdCard>(clock, card_description.config, std::move(image), &violations);
}

namespace {
// Takes the options by value and overwrites the controller's and the port's own costs with
// options.costs, so one cost model governs the whole bench.
BenchOptions WithCosts(BenchOptions options) {
  options.controller.costs = options.costs;
  options.port.costs = options.costs;
  return options;
}
}  // namespace

// options_ is declared ahead of the public members, so it is set before controller and port read
// it; declaring it after them would hand them unset options.
Bench::Bench(BenchOptions options)
    : options_(WithCosts(std::move(options))),
      controller(clock, violations, options_.controller),
      port(clock, controller, violations, options_.port) {
  // The card is built after the controller and port exist, and inserted only when a card is
  // described.
  card = MakeCard(clock, violations, options_.card);
  if (card) controller.InsertCard(card);
}

Bench::~Bench() = default;

ULONG Bench::Load() { return port.Load(); }

std::shared_ptr<MemoryCard> Bench::NewCard(const CardDescription& card_description) {
  return MakeCard(clock, violations, card_description);
}

// Null when the slot is empty or holds a card that is not a MemoryCard.
MemoryCard* Bench::Card() const { return dynamic_cast<MemoryCard*>(controller.Card().get()); }

RequestPtr Bench::Scsi(std::initializer_list<std::uint8_t> cdb, std::uint32_t length,
                       std::vector<std::uint8_t> data) {
  RequestPtr request = MakeScsiRequest(cdb, length);
  if (!data.empty()) {
    // The data is cut or zero-padded to exactly length bytes, so 3 bytes with length 8 gain 5
    // zeros. With no data, request->data stays as MakeScsiRequest left it.
    data.resize(length);
    request->data = std::move(data);
  }
  return port.Execute(request);
}

// Fields are big-endian, as a 10-byte CDB lays them out: LBA 0x00012345 with 8 blocks gives bytes
// 2..5 = 00 01 23 45 and bytes 7..8 = 00 08.
std::vector<std::uint8_t> Cdb10(std::uint8_t opcode, std::uint32_t lba, std::uint16_t blocks) {
  return {opcode,
          0,
          static_cast<std::uint8_t>(lba >> 24),
          static_cast<std::uint8_t>(lba >> 16),
          static_cast<std::uint8_t>(lba >> 8),
          static_cast<std::uint8_t>(lba),
          0,
          static_cast<std::uint8_t>(blocks >> 8),
          static_cast<std::uint8_t>(blocks),
          0};
}

// Copies at most 16 bytes into Cdb and marks only a WRITE(10) CDB as data-out; other opcodes keep
// the flags MakeScsiRequest set.
static RequestPtr FromCdb(const std::vector<std::uint8_t>& cdb, std::uint32_t length) {
  RequestPtr request = MakeScsiRequest({}, length);
  request->srb.CdbLength = static_cast<UCHAR>(cdb.size());
  for (std::size_t i = 0; i < cdb.size() && i < sizeof(request->srb.Cdb); ++i)
    request->srb.Cdb[i] = cdb[i];
  constexpr std::uint8_t kWrite10 = 0x2A;
  if (!cdb.empty() && cdb[0] == kWrite10) request->srb.SrbFlags = SRB_FLAGS_DATA_OUT;
  return request;
}

RequestPtr Bench::Read10(std::uint32_t lba, std::uint32_t length) {
  // Opcode 0x28 is READ(10); the CDB's block count is 0, and the transfer size reaches the port
  // only as length.
  RequestPtr request = FromCdb(Cdb10(0x28, lba, 0), length);
  return port.Execute(request);
}

RequestPtr Bench::Write10(std::uint32_t lba, std::vector<std::uint8_t> data) {
  // The size of the data becomes the transfer length.
  RequestPtr request = FromCdb(Cdb10(0x2A, lba, 0), static_cast<std::uint32_t>(data.size()));
  request->data = std::move(data);
  return port.Execute(request);
}

RequestPtr Bench::ReadCapacity() { return Scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8); }
RequestPtr Bench::TestUnitReady() { return Scsi({0x00, 0, 0, 0, 0, 0}, 0); }
RequestPtr Bench::Inquiry(std::uint32_t length) {
  return Scsi({0x12, 0, 0, 0, static_cast<std::uint8_t>(length), 0}, length);
}
RequestPtr Bench::RequestSense(std::uint32_t length) {
  return Scsi({0x03, 0, 0, 0, static_cast<std::uint8_t>(length), 0}, length);
}

}  // namespace sim
