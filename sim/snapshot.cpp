#include "sim/snapshot.h"

#include <new>
#include <stdexcept>

namespace sim {

namespace {

// A copy of the card model with its own dynamic type.
std::unique_ptr<MemoryCard> CopyCard(const MemoryCard& card) {
  if (const auto* sd = dynamic_cast<const SdCard*>(&card)) return std::make_unique<SdCard>(*sd);
  if (const auto* mmc = dynamic_cast<const MmcCard*>(&card)) return std::make_unique<MmcCard>(*mmc);
  throw std::logic_error("a card model the snapshot does not know");
}

// The card model at `live` made again as `saved`, in place (both have the
// same dynamic type: `saved` was copied from it). The image's chunks are
// the live card's own, given the saved bytes: the model is copied while
// both images are set aside, so that no chunk is allocated anew.
void RestoreCard(MemoryCard* live, MemoryCard& saved) {
  CardImage kept = std::move(live->Image());
  CardImage saved_image = std::move(saved.Image());
  if (const auto* sd = dynamic_cast<const SdCard*>(&saved)) {
    static_cast<SdCard*>(live)->~SdCard();
    new (live) SdCard(*sd);
  } else {
    const auto& mmc = dynamic_cast<const MmcCard&>(saved);
    static_cast<MmcCard*>(live)->~MmcCard();
    new (live) MmcCard(mmc);
  }
  saved.Image() = std::move(saved_image);
  kept.RestoreFrom(saved.Image());
  live->Image() = std::move(kept);
}

}  // namespace

BenchSnapshot::BenchSnapshot(VirtualClock& clock, Violations& violations, Controller& controller,
                             SimPort& port, MemoryCard* card)
    : clock_(clock),
      violations_(violations),
      controller_(controller),
      port_(port),
      card_(card),
      saved_clock_(clock),
      saved_violations_(violations),
      saved_controller_(new Controller(controller)),
      saved_card_(card != nullptr ? CopyCard(*card) : nullptr),
      saved_port_(port.Save()) {}

BenchSnapshot::BenchSnapshot(Bench& bench)
    : BenchSnapshot(bench.clock, bench.violations, bench.controller, bench.port, bench.card.get()) {
}

BenchSnapshot::~BenchSnapshot() = default;

void BenchSnapshot::Restore() {
  port_.Restore(*saved_port_);
  // The controller's destructor cancels its pending events; the clock
  // comes back afterwards with the events as they were saved.
  controller_.~Controller();
  new (&controller_) Controller(*saved_controller_);
  if (card_ != nullptr) RestoreCard(card_, *saved_card_);
  clock_ = saved_clock_;
  violations_ = saved_violations_;
}

}  // namespace sim
