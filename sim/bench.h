// The whole test bench in one object: virtual clock, violation list,
// controller model with a card in its slot, and the simulated port driver
// that loads the driver. Tests, the companion program and the benchmarks
// build on it.
#ifndef SIM_BENCH_H
#define SIM_BENCH_H

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "sim/cards.h"
#include "sim/clock.h"
#include "sim/controller.h"
#include "sim/port.h"
#include "sim/violations.h"

namespace sim {

enum class SlotCard { kNone, kSd, kMmc };

struct CardDescription {
  SlotCard kind = SlotCard::kSd;
  std::uint64_t capacity = 64ull << 20;
  CardConfig config;             // block length, timing, faults, ...
  std::string image_path;        // empty: the image is held in memory
  bool image_read_only = false;  // the image file is opened read-only
  CardImage::Fill fill = CardImage::Fill::kZero;
  std::uint64_t seed = 0;
};

struct BenchOptions {
  CardDescription card;
  ControllerOptions controller;
  PortOptions port;
  // The platform's costs, given to the controller (register and
  // configuration accesses) and to the port (interrupt latency, request
  // overhead) in place of their own. Free by default, so virtual time
  // moves only with the card, the bus and the driver's stalls;
  // CostModel::Pci() for the figures a real machine would show.
  CostModel costs = CostModel::Free();
};

// Builds a card on the bench's clock; nullptr for SlotCard::kNone.
std::shared_ptr<MemoryCard> MakeCard(const VirtualClock& clock, Violations& violations,
                                     const CardDescription& card_description);

class Bench {
 public:
  explicit Bench(BenchOptions options = {});
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // Loads the driver (DriverEntry, HwFindAdapter, HwInitialize).
  ULONG Load();

  // A card built on this bench, for swapping or inserting later.
  std::shared_ptr<MemoryCard> NewCard(const CardDescription& card_description);

  // Requests through the port driver; each runs to completion.
  RequestPtr Scsi(std::initializer_list<std::uint8_t> cdb, std::uint32_t length,
                  std::vector<std::uint8_t> data = {});
  RequestPtr Read10(std::uint32_t lba, std::uint32_t length);
  RequestPtr Write10(std::uint32_t lba, std::vector<std::uint8_t> data);
  RequestPtr ReadCapacity();
  RequestPtr TestUnitReady();
  RequestPtr Inquiry(std::uint32_t length = 36);
  RequestPtr RequestSense(std::uint32_t length = 18);

  // The driver's adapter context as the port driver holds it.
  void* Extension() { return port.Extension(); }
  // The card in the slot now (may be null).
  MemoryCard* Card() const;

  const BenchOptions& Options() const { return options_; }

 private:
  BenchOptions options_;

 public:
  VirtualClock clock;
  Violations violations;
  Controller controller;
  SimPort port;
  std::shared_ptr<MemoryCard> card;  // the card inserted at construction
};

// CDB helpers.
std::vector<std::uint8_t> Cdb10(std::uint8_t opcode, std::uint32_t lba, std::uint16_t blocks);

}  // namespace sim

#endif  // SIM_BENCH_H
