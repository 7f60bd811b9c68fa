#include "tools/sdctl/faults.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>

#include "tools/sdctl/exit_status.h"
#include "tools/sdctl/numbers.h"

namespace sdctl {
namespace {

constexpr const char* kHelp = R"(Faults (--fault FAULT, repeatable). Counts and times start when the fault is
armed: right after the driver has loaded, or before it loads for
never-powers-up, never-ready and any FAULT ending in @load (@run arms a
bring-up fault after the load instead). Virtual time moves only while
requests run (and in a session's `wait` step). COMMAND is CMDn or ACMDn;
BITS is a number or names joined with '+'.
  no-response:COMMAND[:TIMES]    the card ignores that command (every time, or TIMES times)
  no-response-nth:N              the card ignores the N-th command it receives
  card-status:COMMAND:BITS[:TIMES]  R1 error bits in that command's response
      (out-of-range address-error block-len-error erase-seq-error erase-param
       wp-violation card-is-locked lock-unlock-failed com-crc-error
       illegal-command card-ecc-failed cc-error error)
  error-at-command:N:BITS        controller error bits at the end of the N-th command
  error-on:COMMAND:BITS          controller error bits at the end of every such command
  error-at-block:K:BITS[:every]  controller error bits at block K (from 0) of the next
      data phase, or of every one
      (cmd-index cmd-crc data-crc response-timeout data-timeout end-bit buffer)
  never-powers-up                the card never finishes powering up
  never-ready                    the card stays busy after it is selected
  remove-at:TIME                 the card leaves the slot at TIME (5ms, 250us, 1s)
  insert-at:TIME                 the card (back) into the slot at TIME
  swap-at:TIME                   another card of the same kind and size, with other data
  gone                           the controller vanishes: every register reads all ones
)";

[[noreturn]] void Bad(const std::string& fault_text, const std::string& why) {
  throw Failure(ExitStatus::kUsage, fmt::format("--fault {}: {}", fault_text, why));
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == separator) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Decimal, or hex after 0x; a leading zero is not octal.
std::optional<std::uint64_t> Number(const std::string& text) {
  try {
    return ParseNumber(text, "number", UINT64_MAX, false);
  } catch (const Failure&) {
    return std::nullopt;
  }
}

struct CommandName {
  std::uint8_t index = 0;
  bool app = false;
};

CommandName ParseCommand(const std::string& fault_text, const std::string& text) {
  std::string t = Lower(text);
  CommandName name;
  if (t.rfind("acmd", 0) == 0) {
    name.app = true;
    t = t.substr(4);
  } else if (t.rfind("cmd", 0) == 0) {
    t = t.substr(3);
  }
  const auto index = Number(t);
  if (!index || *index > 63) Bad(fault_text, fmt::format("'{}' is not a command (CMD0..CMD63, ACMDn)", text));
  name.index = static_cast<std::uint8_t>(*index);
  return name;
}

struct BitName {
  const char* name;
  std::uint32_t bits;
};

constexpr BitName kCardStatusBits[] = {
    {"out-of-range", sim::card_status::kOutOfRange},
    {"address-error", sim::card_status::kAddressError},
    {"block-len-error", sim::card_status::kBlockLenError},
    {"erase-seq-error", sim::card_status::kEraseSeqError},
    {"erase-param", sim::card_status::kEraseParam},
    {"wp-violation", sim::card_status::kWpViolation},
    {"card-is-locked", sim::card_status::kCardIsLocked},
    {"lock-unlock-failed", sim::card_status::kLockUnlockFailed},
    {"com-crc-error", sim::card_status::kComCrcError},
    {"illegal-command", sim::card_status::kIllegalCommand},
    {"card-ecc-failed", sim::card_status::kCardEccFailed},
    {"cc-error", sim::card_status::kCcError},
    {"error", sim::card_status::kError},
};

constexpr BitName kControllerErrorBits[] = {
    {"cmd-index", sim::hc::kErrorCommandIndex},
    {"cmd-crc", sim::hc::kErrorCommandCrc},
    {"data-crc", sim::hc::kErrorDataCrc},
    {"response-timeout", sim::hc::kErrorResponseTimeout},
    {"data-timeout", sim::hc::kErrorDataTimeout},
    {"end-bit", sim::hc::kErrorDataEndBit},
    {"buffer", sim::hc::kErrorBuffer},
};

template <std::size_t N>
std::uint32_t ParseBits(const std::string& fault_text, const std::string& text, const BitName (&names)[N],
                        std::uint32_t allowed) {
  std::uint32_t bits = 0;
  for (const std::string& part : Split(Lower(text), '+')) {
    if (const auto value = Number(part)) {
      if (*value == 0 || (*value & ~std::uint64_t{allowed}) != 0)
        Bad(fault_text, fmt::format("bits {} outside 0x{:X}", part, allowed));
      bits |= static_cast<std::uint32_t>(*value);
      continue;
    }
    const auto found = std::find_if(std::begin(names), std::end(names),
                                     [&](const BitName& b) { return part == b.name; });
    if (found == std::end(names)) Bad(fault_text, fmt::format("unknown bit name '{}'", part));
    bits |= found->bits;
  }
  return bits;
}

std::uint64_t Count(const std::string& fault_text, const std::string& text, const char* what) {
  const auto value = Number(text);
  if (!value || *value == 0) Bad(fault_text, fmt::format("{} must be a positive number, not '{}'", what, text));
  return *value;
}

// The error bits of the card status: bits 31..13 and AKE_SEQ_ERROR.
constexpr std::uint32_t kCardErrorMask = 0xFFFFE000u | sim::card_status::kAkeSeqError;

// The card's commands since the fault was armed.
std::span<const sim::CommandRecord> CommandsSince(const ArmedFault& armed) {
  if (!armed.card) return {};
  const auto& trace = armed.card->Trace();
  if (armed.card_commands >= trace.size()) return {};
  return std::span<const sim::CommandRecord>(trace).subspan(armed.card_commands);
}

bool Received(const ArmedFault& armed, CommandName command) {
  for (const sim::CommandRecord& r : CommandsSince(armed))
    if (r.index == command.index && r.app == command.app) return true;
  return false;
}

// Commands that move data, whose data phase a block fault waits for.
constexpr CommandName kDataCommands[] = {{17, false}, {18, false}, {24, false}, {25, false}, {13, true},
                                         {18, true},  {25, true},  {43, true},  {44, true},  {45, true},
                                         {46, true},  {47, true},  {48, true},  {51, true}};

auto FiredAfter(sim::Time t) {
  return [t](const ArmedFault& armed, const sim::Bench& b) { return b.clock.Now() >= armed.at + t; };
}

sim::MemoryCard& NeedCard(sim::Bench& bench, const std::string& fault_text) {
  sim::MemoryCard* card = bench.Card();
  if (card == nullptr) throw Failure(ExitStatus::kUsage, fmt::format("--fault {}: there is no card in the slot", fault_text));
  return *card;
}

}  // namespace

std::vector<Fault> ParseFaults(const std::vector<std::string>& fault_texts) {
  std::vector<Fault> faults;
  for (const std::string& fault_text : fault_texts) {
    std::string body = fault_text;
    std::optional<bool> before;
    if (const auto at = body.rfind('@'); at != std::string::npos) {
      const std::string when = body.substr(at + 1);
      if (when == "load") before = true;
      else if (when == "run") before = false;
      else Bad(fault_text, "the moment after '@' is load or run");
      body = body.substr(0, at);
    }
    const std::vector<std::string> f = Split(body, ':');
    const std::string kind = Lower(f[0]);
    const std::size_t n = f.size();
    auto arity = [&](std::size_t least, std::size_t most) {
      if (n < least || n > most) Bad(fault_text, "wrong number of fields (see --help)");
    };
    Fault fault;
    fault.fault_text = fault_text;
    if (kind == "no-response") {
      arity(2, 3);
      const CommandName c = ParseCommand(fault_text, f[1]);
      const unsigned times = n == 3 ? static_cast<unsigned>(Count(fault_text, f[2], "TIMES"))
                                    : sim::MemoryCard::kAlways;
      fault.arm = [c, times, fault_text](sim::Bench& b) { NeedCard(b, fault_text).SilenceCommand(c.index, c.app, times); };
      fault.fired = [c](const ArmedFault& armed, const sim::Bench&) { return Received(armed, c); };
    } else if (kind == "no-response-nth") {
      arity(2, 2);
      const std::uint64_t nth = Count(fault_text, f[1], "N");
      fault.arm = [nth, fault_text](sim::Bench& b) { NeedCard(b, fault_text).SilenceCommandNumber(nth); };
      fault.fired = [nth](const ArmedFault& armed, const sim::Bench&) { return CommandsSince(armed).size() >= nth; };
    } else if (kind == "card-status") {
      arity(3, 4);
      const CommandName c = ParseCommand(fault_text, f[1]);
      const std::uint32_t bits = ParseBits(fault_text, f[2], kCardStatusBits, kCardErrorMask);
      const unsigned times = n == 4 ? static_cast<unsigned>(Count(fault_text, f[3], "TIMES")) : 1;
      fault.arm = [c, bits, times, fault_text](sim::Bench& b) {
        NeedCard(b, fault_text).InjectStatusOn(c.index, c.app, bits, times);
      };
      fault.fired = [c](const ArmedFault& armed, const sim::Bench&) { return Received(armed, c); };
    } else if (kind == "error-at-command") {
      arity(3, 3);
      const std::uint64_t nth = Count(fault_text, f[1], "N");
      const auto bits = static_cast<std::uint16_t>(ParseBits(fault_text, f[2], kControllerErrorBits, sim::hc::kErrorBits));
      fault.arm = [nth, bits](sim::Bench& b) {
        b.controller.ForceErrorsAtCommand(b.controller.CommandsIssued() + nth, bits);
      };
      fault.fired = [nth](const ArmedFault& armed, const sim::Bench& b) {
        return b.controller.CommandsIssued() >= armed.controller_commands + nth;
      };
    } else if (kind == "error-on") {
      arity(3, 3);
      const CommandName c = ParseCommand(fault_text, f[1]);
      if (c.app) Bad(fault_text, "the controller sees command indices only: use CMDn");
      const auto bits = static_cast<std::uint16_t>(ParseBits(fault_text, f[2], kControllerErrorBits, sim::hc::kErrorBits));
      fault.arm = [c, bits](sim::Bench& b) { b.controller.ForceErrorsOnIndex(c.index, bits); };
      fault.fired = [c](const ArmedFault& armed, const sim::Bench&) { return Received(armed, c); };
    } else if (kind == "error-at-block") {
      arity(3, 4);
      const auto block = Number(f[1]);
      if (!block || *block > 0xFFFFFFFFu) Bad(fault_text, "K must be a block number from 0");
      const auto bits = static_cast<std::uint16_t>(ParseBits(fault_text, f[2], kControllerErrorBits, sim::hc::kErrorBits));
      bool every = false;
      if (n == 4) {
        if (Lower(f[3]) != "every") Bad(fault_text, "the last field may only be 'every'");
        every = true;
      }
      const auto k = static_cast<std::uint32_t>(*block);
      fault.arm = [k, bits, every](sim::Bench& b) { b.controller.ForceErrorsAtBlock(k, bits, every); };
      // A data phase began; whether it reached block K the card does not say.
      fault.fired = [](const ArmedFault& armed, const sim::Bench&) {
        for (const CommandName& c : kDataCommands)
          if (Received(armed, c)) return true;
        return false;
      };
    } else if (kind == "never-powers-up") {
      arity(1, 1);
      fault.before_load = true;
      fault.arm = [fault_text](sim::Bench& b) { NeedCard(b, fault_text).SetNeverPowersUp(true); };
    } else if (kind == "never-ready") {
      arity(1, 1);
      fault.before_load = true;
      fault.arm = [fault_text](sim::Bench& b) { NeedCard(b, fault_text).SetNeverReadyAfterSelect(true); };
    } else if (kind == "remove-at") {
      arity(2, 2);
      const sim::Time t = ParseDuration(f[1], "--fault " + fault_text + ": TIME");
      fault.arm = [t](sim::Bench& b) { b.controller.RemoveCardAt(b.clock.Now() + t); };
      fault.fired = FiredAfter(t);
    } else if (kind == "insert-at") {
      arity(2, 2);
      const sim::Time t = ParseDuration(f[1], "--fault " + fault_text + ": TIME");
      fault.arm = [t, fault_text](sim::Bench& b) {
        if (!b.card) throw Failure(ExitStatus::kUsage, fmt::format("--fault {}: there is no card to insert", fault_text));
        b.controller.InsertCardAt(b.clock.Now() + t, b.card);
      };
      fault.fired = FiredAfter(t);
    } else if (kind == "swap-at") {
      arity(2, 2);
      const sim::Time t = ParseDuration(f[1], "--fault " + fault_text + ": TIME");
      fault.arm = [t, fault_text](sim::Bench& b) {
        sim::CardSpec other = b.Options().card;
        if (other.kind == sim::SlotCard::kNone)
          throw Failure(ExitStatus::kUsage, fmt::format("--fault {}: there is no card to swap", fault_text));
        other.image_path.clear();
        other.fill = sim::CardImage::Fill::kPattern;
        other.seed = 0x5EED;
        other.config.serial ^= 0x00FF00FFu;
        b.controller.SwapCardAt(b.clock.Now() + t, b.NewCard(other));
      };
      fault.fired = FiredAfter(t);
    } else if (kind == "gone") {
      arity(1, 1);
      fault.arm = [](sim::Bench& b) { b.controller.SetGone(true); };
    } else {
      Bad(fault_text, "unknown fault (see --help)");
    }
    if (before) fault.before_load = *before;
    faults.push_back(std::move(fault));
  }
  return faults;
}

ArmedFault ArmFault(const Fault& fault, sim::Bench& bench) {
  ArmedFault armed;
  armed.fault = &fault;
  armed.at = bench.clock.Now();
  armed.controller_commands = bench.controller.CommandsIssued();
  armed.card = bench.card;
  if (armed.card) armed.card_commands = armed.card->Trace().size();
  fault.arm(bench);
  return armed;
}

std::string FaultHelp() { return kHelp; }

}  // namespace sdctl
