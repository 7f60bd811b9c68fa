// A hostile controller and card: the controller model and an SD or MMC
// card model do the work, but the input rewrites what the driver reads
// from the registers and what the card answers on the bus. The driver may
// fail every request; it may not crash, run out of any buffer, complete a
// request twice, call a port service wrongly or wait without bound (a
// hang shows as libFuzzer's time-out).
//
// Each process builds its benches once, and every input returns the one it
// ran on to a saved point, so that an input replays alone exactly as it
// ran. Mostly the saved point is the driver loaded with the card up, and the
// hardware turns hostile from the first request on (a bus reset brings the
// card up again under it); one input in eight starts from the bench before
// the driver's load, so that the load itself meets the hostile hardware.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sim/bench.h"
#include "sim/snapshot.h"

namespace {

constexpr std::uint64_t kCapacity = 128 * 1024;

// A busy time the input chooses. Mostly up to a few milliseconds, which
// the driver's bounded waits sit out; one in eight up to two seconds,
// mostly past them: the driver gives up after its bound's worth of polls
// (shortened in the fuzz build, 1.5 million in the shipped driver).
sim::Time Busy(FuzzedDataProvider& input) {
  constexpr std::uint32_t kShortMost = 4'000;     // microseconds
  constexpr std::uint32_t kLongMost = 2'000'000;  // microseconds
  const bool long_busy = input.ConsumeIntegralInRange<unsigned>(0, 7) == 0;
  return sim::Time{input.ConsumeIntegralInRange<std::uint32_t>(0, long_busy ? kLongMost : kShortMost)} *
         sim::kMicrosecond;
}

// Reads of the real controller, rewritten now and then as the input says.
// The input of the running test, or none (while a bench is built and saved).
struct InputSlot {
  FuzzedDataProvider* provider = nullptr;
  bool Empty() const { return provider == nullptr || provider->remaining_bytes() == 0; }
};

class HostileDevice : public sim::PciDevice {
 public:
  HostileDevice(sim::Controller& inner, InputSlot& input) : inner_(inner), slot_(input) {}
  std::uint32_t WindowLength() const override { return inner_.WindowLength(); }
  std::uint32_t ReadRegister(std::uint32_t offset, unsigned width) override {
    const std::uint32_t value = inner_.ReadRegister(offset, width);
    if (slot_.Empty()) return value;
    FuzzedDataProvider& input_ = *slot_.provider;
    const std::uint8_t mode = input_.ConsumeIntegral<std::uint8_t>();
    const std::uint32_t mask = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    if (mode < 192) return value;                                                     // as the controller has it
    if (mode < 224) return (value ^ input_.ConsumeIntegral<std::uint32_t>()) & mask;  // bits flipped
    if (mode < 240) return (value | input_.ConsumeIntegral<std::uint32_t>()) & mask;  // bits stuck at 1
    if (mode < 248) return input_.ConsumeIntegral<std::uint32_t>() & mask;            // any value
    if (mode < 252) return 0;
    return mask;  // gone: all ones
  }
  void WriteRegister(std::uint32_t offset, unsigned width, std::uint32_t value) override {
    inner_.WriteRegister(offset, width, value);
  }
  std::uint32_t ReadConfig(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length) override {
    return inner_.ReadConfig(offset, buffer, length);
  }
  std::uint32_t WriteConfig(std::uint32_t offset, const std::uint8_t* buffer, std::uint32_t length) override {
    return inner_.WriteConfig(offset, buffer, length);
  }
  bool InterruptLine() const override { return inner_.InterruptLine(); }

 private:
  sim::Controller& inner_;
  InputSlot& slot_;
};

// A card model whose answers and blocks the input rewrites now and then.
class HostileCard : public sim::BusCard {
 public:
  HostileCard(std::shared_ptr<sim::MemoryCard> inner, InputSlot& input) : inner_(std::move(inner)), slot_(input) {}
  void PowerOn() override { inner_->PowerOn(); }
  void PowerOff() override { inner_->PowerOff(); }
  sim::BusResponse Command(std::uint8_t index, std::uint32_t argument) override {
    sim::BusResponse response = inner_->Command(index, argument);
    if (slot_.Empty()) return response;
    FuzzedDataProvider& input_ = *slot_.provider;
    const std::uint8_t mode = input_.ConsumeIntegral<std::uint8_t>();
    if (mode < 176) return response;
    if (mode < 192) return sim::BusResponse{};  // silent
    if (mode < 216) {
      response.payload ^= input_.ConsumeIntegral<std::uint32_t>();
    } else if (mode < 228) {
      response.index = input_.ConsumeIntegral<std::uint8_t>();
    } else if (mode < 244) {
      for (auto& b : response.reg) b ^= input_.ConsumeIntegral<std::uint8_t>();
    } else if (mode < 250) {
      response.busy = Busy(input_);
    } else {
      response.kind = response.kind == sim::BusResponse::Kind::kLong ? sim::BusResponse::Kind::kShort
                                                                     : sim::BusResponse::Kind::kLong;
    }
    return response;
  }
  sim::BlockResult ReadBlock(std::uint8_t* out, std::uint32_t length) override {
    sim::BlockResult result = inner_->ReadBlock(out, length);
    return Perturb(result);
  }
  sim::BlockResult WriteBlock(const std::uint8_t* in, std::uint32_t length) override {
    return Perturb(inner_->WriteBlock(in, length));
  }
  unsigned BusWidth() const override { return inner_->BusWidth(); }
  bool WriteProtectTab() const override { return inner_->WriteProtectTab(); }
  const sim::CardTiming& Timing() const override { return inner_->Timing(); }

 private:
  sim::BlockResult Perturb(sim::BlockResult result) {
    if (slot_.Empty()) return result;
    FuzzedDataProvider& input_ = *slot_.provider;
    const std::uint8_t mode = input_.ConsumeIntegral<std::uint8_t>();
    if (mode < 200) return result;
    if (mode < 220)
      result.ok = false;
    else if (mode < 240)
      result.crc_error = true;
    else
      result.busy = Busy(input_);
    return result;
  }

  std::shared_ptr<sim::MemoryCard> inner_;
  InputSlot& slot_;
};

// The bench of this target: the parts of sim::Bench, with the hostile
// device between the port and the controller, and the point it returns to
// after every input: before the driver's load or after it.
struct HostileBench {
  HostileBench(bool mmc, bool loaded)
      : controller(clock, violations, Options()), device(controller, input), port(clock, device, violations) {
    sim::CardDescription wanted;
    wanted.kind = mmc ? sim::SlotCard::kMmc : sim::SlotCard::kSd;
    wanted.capacity = kCapacity;
    wanted.fill = sim::CardImage::Fill::kPattern;
    card = sim::MakeCard(clock, violations, wanted);
    controller.InsertCard(std::make_shared<HostileCard>(card, input));
    if (loaded) {
      port.Load();
      if (!port.Initialized() || !violations.Empty())
        sdfuzz::Finding("the driver did not load on a friendly bench", mmc ? "load (MMC)" : "load (SD)");
    }
    snapshot = std::make_unique<sim::BenchSnapshot>(clock, violations, controller, port, card.get());
  }
  static sim::ControllerOptions Options() {
    sim::ControllerOptions options;
    options.trace_limit = 0;  // nothing here looks at the trace
    return options;
  }
  InputSlot input;
  sim::VirtualClock clock;
  sim::Violations violations;
  sim::Controller controller;
  HostileDevice device;
  sim::SimPort port;
  std::shared_ptr<sim::MemoryCard> card;
  std::unique_ptr<sim::BenchSnapshot> snapshot;
};

// What the driver must never do, hardware or not. A storm, a data-port
// access with nothing to move and a request left to the port's deadline
// can follow from registers that lie; these cannot.
void CheckViolations(const sim::Violations& violations, const std::string& where) {
  for (const sim::Violation& v : violations.List()) {
    switch (v.kind) {
      case sim::ViolationKind::kInterruptStorm:
      case sim::ViolationKind::kEmptyDataPort:
      case sim::ViolationKind::kNeverCompleted:
      case sim::ViolationKind::kUnmodelled: break;
      default: sdfuzz::Finding(std::string(sim::ToString(v.kind)) + ": " + v.detail, where);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint8_t start = input.ConsumeIntegral<std::uint8_t>();
  const bool mmc = (start & 1) != 0;
  const bool loaded = (start >> 1 & 7) != 0;
  // The benches live as long as the process, built when first needed.
  static std::optional<HostileBench> benches[2][2];
  std::optional<HostileBench>& bench = benches[mmc ? 1 : 0][loaded ? 1 : 0];
  if (!bench) bench.emplace(mmc, loaded);
  const sdfuzz::RestoreAtEnd restore(*bench->snapshot);
  bench->input.provider = &input;
  struct Detach {
    InputSlot& slot;
    ~Detach() { slot.provider = nullptr; }
  } detach{bench->input};
  if (!loaded) {
    bench->port.Load();
    CheckViolations(bench->violations, "load");
    if (!bench->port.Initialized()) return 0;
  }
  const auto cdb10 = [](std::uint8_t opcode, std::uint32_t lba, std::uint8_t blocks) {
    return sim::MakeScsiRequest(
        {opcode, 0, 0, 0, static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba), 0, 0, blocks, 0},
        blocks * 512u);
  };
  const char* const kNames[] = {"TEST UNIT READY", "READ CAPACITY", "READ(10)", "WRITE(10)", "REQUEST SENSE"};
  for (int i = 0; i < 8 && input.remaining_bytes() > 0; ++i) {
    const unsigned which = input.ConsumeIntegralInRange<unsigned>(0, 4);
    sim::RequestPtr request;
    switch (which) {
      case 0: request = sim::MakeScsiRequest({0x00, 0, 0, 0, 0, 0}, 0); break;
      case 1: request = sim::MakeScsiRequest({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8); break;
      case 2:
        request = cdb10(0x28, input.ConsumeIntegralInRange<std::uint32_t>(0, 300),
                        input.ConsumeIntegralInRange<std::uint8_t>(1, 8));
        break;
      case 3:
        request = cdb10(0x2A, input.ConsumeIntegralInRange<std::uint32_t>(0, 300),
                        input.ConsumeIntegralInRange<std::uint8_t>(1, 8));
        request->srb.SrbFlags = SRB_FLAGS_DATA_OUT;
        break;
      default: request = sim::MakeScsiRequest({0x03, 0, 0, 0, 18, 0}, 18); break;
    }
    bench->port.Execute(request, 60 * sim::kSecond);
    const std::string where = std::string("request ") + std::to_string(i) + ": " + kNames[which];
    if (request->completions > 1) sdfuzz::Finding("completed twice", where);
    CheckViolations(bench->violations, where);
    if (input.ConsumeIntegralInRange<unsigned>(0, 15) == 0) {
      bench->port.ResetBus();
      bench->port.Run(60 * sim::kSecond);
      CheckViolations(bench->violations, where + ", then a bus reset");
    }
  }
  return 0;
}
