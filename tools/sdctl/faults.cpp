/*
 * Parses each --fault description into a Fault that holds two things: how to arm the fault on the
 * simulated bench, and how to tell later whether it has fired. A description is split at ':'. An
 * optional "@load"/"@run" suffix is removed first, the kind is looked up in kFaultKinds, its field
 * count is checked, and the kind's parser fills in the arm and fired callbacks. ArmFault records
 * the clock, the controller's command count and the length of the card's trace before it calls
 * arm, and the fired tests measure from that record. The same kFaultKinds table also drives --help
 * and the completion names.
 */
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

constexpr const char* kHelpIntro = R"(Faults (--fault FAULT, repeatable). Counts and times start when the fault is
armed: right after the driver has loaded, or before it loads for
never-powers-up, never-ready and any FAULT ending in @load (@run arms a
bring-up fault after the load instead). Virtual time moves only while
requests run (and in a session's `wait` step). COMMAND is CMDn or ACMDn;
BITS is a number or names joined with '+'.
)";

// The help's layout: a fault's usage in a column of this width, its lines
// after the first and its list of bit names indented, names wrapped at the
// line's width.
constexpr std::size_t kUsageColumn = 31;
// If a usage is too long to reach the column, at least this many spaces still follow it.
constexpr std::size_t kUsageGap = 2;
constexpr const char* kMoreIndent = "      ";
constexpr std::size_t kHelpWidth = 80;

// Every parse error surfaces as a usage failure that quotes the whole description.
[[noreturn]] void Bad(const std::string& fault_text, const std::string& why) {
  throw Failure(ExitStatus::kUsage, fmt::format("--fault {}: {}", fault_text, why));
}

// Empty parts are kept: "a::b" gives {"a", "", "b"}, and an empty text gives {""}. This is why
// field[0] always exists in ParseFault.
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
  // Any Failure from ParseNumber becomes "not a number", so callers can go on to try a bit name or
  // print their own message.
  try {
    return ParseNumber(text, "number", UINT64_MAX, false);
  } catch (const Failure&) {
    return std::nullopt;
  }
}

// A command index together with whether it was sent as an application command; CMD13 and ACMD13
// differ only in app.
struct CommandName {
  std::uint8_t index = 0;
  bool app = false;
};

constexpr std::uint64_t kLastCommandIndex = 63;

// The prefix tests are case-insensitive and the prefix may be left out. "ACMD41" gives index 41
// with app set, and "17" alone is read as CMD17. Anything above 63 is rejected.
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
  if (!index || *index > kLastCommandIndex)
    Bad(fault_text, fmt::format("'{}' is not a command (CMD0..CMD63, ACMDn)", text));
  name.index = static_cast<std::uint8_t>(*index);
  return name;
}

struct BitName {
  const char* name;
  std::uint32_t bits;
};

// Names accepted for card-status BITS and listed under its help. Each value comes from the
// simulator's card status constants.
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

// The error bits of the card status: bits 31..13 and AKE_SEQ_ERROR.
constexpr std::uint32_t kCardErrorMask = 0xFFFFE000u | sim::card_status::kAkeSeqError;

// Each '+' part is tried first as a number, which must be non-zero and lie within allowed, and
// otherwise as a name from names. All parts are ORed together. Names come from the table and are
// not checked against allowed.
std::uint32_t ParseBits(const std::string& fault_text, const std::string& text, std::span<const BitName> names,
                        std::uint32_t allowed) {
  std::uint32_t bits = 0;
  for (const std::string& part : Split(Lower(text), '+')) {
    if (const auto value = Number(part)) {
      if (*value == 0 || (*value & ~std::uint64_t{allowed}) != 0)
        Bad(fault_text, fmt::format("bits {} outside 0x{:X}", part, allowed));
      bits |= static_cast<std::uint32_t>(*value);
      continue;
    }
    const auto found = std::find_if(names.begin(), names.end(), [&](const BitName& b) { return part == b.name; });
    if (found == names.end()) Bad(fault_text, fmt::format("unknown bit name '{}'", part));
    bits |= found->bits;
  }
  return bits;
}

// Rejects zero as well as text that does not parse, so N and TIMES always start at 1.
std::uint64_t Count(const std::string& fault_text, const std::string& text, const char* what) {
  const auto value = Number(text);
  if (!value || *value == 0) Bad(fault_text, fmt::format("{} must be a positive number, not '{}'", what, text));
  return *value;
}

// The card's commands since the fault was armed.
std::span<const sim::CommandRecord> CommandsSince(const ArmedFault& armed) {
  // With no card recorded, or a trace no longer than it was when the fault was armed, there is
  // nothing since arming.
  if (!armed.card) return {};
  const auto& trace = armed.card->Trace();
  if (armed.card_commands >= trace.size()) return {};
  return std::span<const sim::CommandRecord>(trace).subspan(armed.card_commands);
}

// A match needs both the index and the app flag, so a fault on CMD18 is not fired by ACMD18.
bool Received(const ArmedFault& armed, CommandName command) {
  for (const sim::CommandRecord& r : CommandsSince(armed))
    if (r.index == command.index && r.app == command.app) return true;
  return false;
}

// Commands that move data, whose data phase a block fault waits for.
constexpr CommandName kDataCommands[] = {{17, false}, {18, false}, {24, false}, {25, false}, {13, true},
                                         {18, true},  {25, true},  {43, true},  {44, true},  {45, true},
                                         {46, true},  {47, true},  {48, true},  {51, true}};

// Fires once the virtual clock has moved t past the arming moment. For example, armed at 1000 with
// t = 5000, it fires when Now() reaches 6000.
auto FiredAfter(sim::Time t) {
  return [t](const ArmedFault& armed, const sim::Bench& b) { return b.clock.Now() >= armed.at + t; };
}

auto FiredOnReceipt(CommandName c) {
  return [c](const ArmedFault& armed, const sim::Bench&) { return Received(armed, c); };
}

// The bench's Card() can be null when the slot is empty; faults that act on the card refuse to arm
// then.
sim::MemoryCard& NeedCard(sim::Bench& bench, const std::string& fault_text) {
  sim::MemoryCard* card = bench.Card();
  if (card == nullptr)
    throw Failure(ExitStatus::kUsage, fmt::format("--fault {}: there is no card in the slot", fault_text));
  return *card;
}

// ---------------------------------------------------------------------------
// One parser per fault kind. Each gets the description's fields (the kind's
// name first; their number already checked against the table) and fills in
// how the fault is armed and how it is seen to have fired.

struct Fields {
  // Both members are references to ParseFault's locals. That is why every arm lambda below copies
  // text instead of keeping the Fields.
  const std::string& text;                // the whole description, for messages
  const std::vector<std::string>& field;  // split at ':'
  std::size_t Count() const { return field.size(); }
  const std::string& operator[](std::size_t i) const { return field[i]; }
};

std::uint16_t ControllerBits(const Fields& f, std::size_t at) {
  return static_cast<std::uint16_t>(ParseBits(f.text, f[at], kControllerErrorBits, sim::hc::kErrorBits));
}

sim::Time FaultTime(const Fields& f) { return ParseDuration(f[1], "--fault " + f.text + ": TIME"); }

void NoResponse(const Fields& f, Fault& fault) {
  const CommandName c = ParseCommand(f.text, f[1]);
  const unsigned times =
      f.Count() == 3 ? static_cast<unsigned>(Count(f.text, f[2], "TIMES")) : sim::MemoryCard::kAlways;
  // Without TIMES the card ignores the command every time (kAlways), whereas card-status defaults
  // to a single time.
  fault.arm = [c, times, text = f.text](sim::Bench& b) { NeedCard(b, text).SilenceCommand(c.index, c.app, times); };
  fault.fired = FiredOnReceipt(c);
}

void NoResponseNth(const Fields& f, Fault& fault) {
  const std::uint64_t nth = Count(f.text, f[1], "N");
  fault.arm = [nth, text = f.text](sim::Bench& b) { NeedCard(b, text).SilenceCommandNumber(nth); };
  // Fires once at least N card commands have been logged since arming, of any kind.
  fault.fired = [nth](const ArmedFault& armed, const sim::Bench&) { return CommandsSince(armed).size() >= nth; };
}

void CardStatus(const Fields& f, Fault& fault) {
  const CommandName c = ParseCommand(f.text, f[1]);
  const std::uint32_t bits = ParseBits(f.text, f[2], kCardStatusBits, kCardErrorMask);
  const unsigned times = f.Count() == 4 ? static_cast<unsigned>(Count(f.text, f[3], "TIMES")) : 1;
  fault.arm = [c, bits, times, text = f.text](sim::Bench& b) {
    NeedCard(b, text).InjectStatusOn(c.index, c.app, bits, times);
  };
  fault.fired = FiredOnReceipt(c);
}

void ErrorAtCommand(const Fields& f, Fault& fault) {
  const std::uint64_t nth = Count(f.text, f[1], "N");
  const std::uint16_t bits = ControllerBits(f, 2);
  // The target is absolute: with 40 commands already issued and N = 3, the forced error falls on
  // command 43. Because ArmFault records controller_commands just before calling arm, the fired
  // test below counts from the same 40.
  fault.arm = [nth, bits](sim::Bench& b) {
    b.controller.ForceErrorsAtCommand(b.controller.CommandsIssued() + nth, bits);
  };
  fault.fired = [nth](const ArmedFault& armed, const sim::Bench& b) {
    return b.controller.CommandsIssued() >= armed.controller_commands + nth;
  };
}

void ErrorOn(const Fields& f, Fault& fault) {
  const CommandName c = ParseCommand(f.text, f[1]);
  // Application commands are refused because the controller matches on the bare index only, which
  // would also hit the plain command of the same number.
  if (c.app) Bad(f.text, "the controller sees command indices only: use CMDn");
  const std::uint16_t bits = ControllerBits(f, 2);
  fault.arm = [c, bits](sim::Bench& b) { b.controller.ForceErrorsOnIndex(c.index, bits); };
  fault.fired = FiredOnReceipt(c);
}

void ErrorAtBlock(const Fields& f, Fault& fault) {
  const auto block = Number(f[1]);
  // K must fit in 32 bits; the only optional fourth field is "every", in any case.
  if (!block || *block > 0xFFFFFFFFu) Bad(f.text, "K must be a block number from 0");
  const std::uint16_t bits = ControllerBits(f, 2);
  bool every = false;
  if (f.Count() == 4) {
    if (Lower(f[3]) != "every") Bad(f.text, "the last field may only be 'every'");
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
}

void NeverPowersUp(const Fields& f, Fault& fault) {
  // These fault kinds set no fired test, so ArmedFault::Fired reports them as fired from the
  // moment they are armed.
  fault.arm = [text = f.text](sim::Bench& b) { NeedCard(b, text).SetNeverPowersUp(true); };
}

void NeverReady(const Fields& f, Fault& fault) {
  fault.arm = [text = f.text](sim::Bench& b) { NeedCard(b, text).SetNeverReadyAfterSelect(true); };
}

void RemoveAt(const Fields& f, Fault& fault) {
  const sim::Time t = FaultTime(f);
  // The removal is scheduled at an absolute virtual time, arming time plus t, which matches what
  // FiredAfter checks.
  fault.arm = [t](sim::Bench& b) { b.controller.RemoveCardAt(b.clock.Now() + t); };
  fault.fired = FiredAfter(t);
}

void InsertAt(const Fields& f, Fault& fault) {
  const sim::Time t = FaultTime(f);
  fault.arm = [t, text = f.text](sim::Bench& b) {
    // Inserting needs a card object to put back; b.card being empty means the bench has none to
    // insert.
    if (!b.card) throw Failure(ExitStatus::kUsage, fmt::format("--fault {}: there is no card to insert", text));
    b.controller.InsertCardAt(b.clock.Now() + t, b.card);
  };
  fault.fired = FiredAfter(t);
}

// The card swapped in: of the same kind and size, with other data and
// another serial number.
constexpr std::uint64_t kSwappedSeed = 0x5EED;
constexpr std::uint32_t kSwappedSerialFlip = 0x00FF00FFu;

void SwapAt(const Fields& f, Fault& fault) {
  const sim::Time t = FaultTime(f);
  fault.arm = [t, text = f.text](sim::Bench& b) {
    // Starts from the bench's own card description, so kind and size match. It then drops any
    // image file, fills from a fixed pattern seed and flips serial bits, so the data and serial
    // number differ from the original card.
    sim::CardDescription other = b.Options().card;
    if (other.kind == sim::SlotCard::kNone)
      throw Failure(ExitStatus::kUsage, fmt::format("--fault {}: there is no card to swap", text));
    other.image_path.clear();
    other.fill = sim::CardImage::Fill::kPattern;
    other.seed = kSwappedSeed;
    other.config.serial ^= kSwappedSerialFlip;
    b.controller.SwapCardAt(b.clock.Now() + t, b.NewCard(other));
  };
  fault.fired = FiredAfter(t);
}

// Acts at once with no fired test, and needs no card.
void Gone(const Fields&, Fault& fault) {
  fault.arm = [](sim::Bench& b) { b.controller.SetGone(true); };
}

// ---------------------------------------------------------------------------
// The fault kinds: what --fault accepts, and what --help says of it.

struct FaultKind {
  const char* name;
  // Counts from ParseFault's split, where the kind's name is field 0. A description with a TIMES
  // suffix therefore has one more field than one without.
  std::size_t least_fields;  // the name included
  std::size_t most_fields;
  // Only never-powers-up and never-ready default to true; a "@load" or "@run" suffix overrides
  // whatever the table says.
  bool before_load;  // armed before the driver loads unless @run says otherwise
  void (*parse)(const Fields&, Fault&);
  const char* usage;
  const char* help;                    // lines after the first are indented under the usage
  std::span<const BitName> bit_names;  // listed under the help, when not empty
};

// One row a fault kind, as --help lists them.
// clang-format off
constexpr FaultKind kFaultKinds[] = {
    {"no-response", 2, 3, false, NoResponse, "no-response:COMMAND[:TIMES]",
     "the card ignores that command (every time, or TIMES times)", {}},
    {"no-response-nth", 2, 2, false, NoResponseNth, "no-response-nth:N",
     "the card ignores the N-th command it receives", {}},
    {"card-status", 3, 4, false, CardStatus, "card-status:COMMAND:BITS[:TIMES]",
     "R1 error bits in that command's response", kCardStatusBits},
    {"error-at-command", 3, 3, false, ErrorAtCommand, "error-at-command:N:BITS",
     "controller error bits at the end of the N-th command", {}},
    {"error-on", 3, 3, false, ErrorOn, "error-on:COMMAND:BITS",
     "controller error bits at the end of every such command", {}},
    {"error-at-block", 3, 4, false, ErrorAtBlock, "error-at-block:K:BITS[:every]",
     "controller error bits at block K (from 0) of the next\ndata phase, or of every one", kControllerErrorBits},
    {"never-powers-up", 1, 1, true, NeverPowersUp, "never-powers-up", "the card never finishes powering up", {}},
    {"never-ready", 1, 1, true, NeverReady, "never-ready", "the card stays busy after it is selected", {}},
    {"remove-at", 2, 2, false, RemoveAt, "remove-at:TIME", "the card leaves the slot at TIME (5ms, 250us, 1s)", {}},
    {"insert-at", 2, 2, false, InsertAt, "insert-at:TIME", "the card (back) into the slot at TIME", {}},
    {"swap-at", 2, 2, false, SwapAt, "swap-at:TIME", "another card of the same kind and size, with other data", {}},
    {"gone", 1, 1, false, Gone, "gone", "the controller vanishes: every register reads all ones", {}},
};
// clang-format on

const FaultKind* FindKind(const std::string& name) {
  // Exact match against the lowered name, so "No-Response" is found and "no-resp" is not.
  for (const FaultKind& kind : kFaultKinds)
    if (name == kind.name) return &kind;
  return nullptr;
}

// "@load" or "@run" at the end moves the fault before or after the load.
std::optional<bool> TakeMoment(const std::string& fault_text, std::string& body) {
  // Only the last '@' counts. The suffix is cut from body so it cannot end up inside the final
  // field, and anything other than load or run is a usage error, so every path returns or throws.
  const auto at = body.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  const std::string when = body.substr(at + 1);
  body = body.substr(0, at);
  if (when == "load") return true;
  if (when == "run") return false;
  Bad(fault_text, "the moment after '@' is load or run");
}

// The moment is parsed before the fields are split, and applied after kind->parse, so an explicit
// "@run" or "@load" wins over the kind's default.
Fault ParseFault(const std::string& fault_text) {
  std::string body = fault_text;
  const std::optional<bool> before = TakeMoment(fault_text, body);
  const std::vector<std::string> field = Split(body, ':');
  const FaultKind* kind = FindKind(Lower(field[0]));
  if (kind == nullptr) Bad(fault_text, "unknown fault (see --help)");
  if (field.size() < kind->least_fields || field.size() > kind->most_fields)
    Bad(fault_text, "wrong number of fields (see --help)");
  Fault fault;
  fault.fault_text = fault_text;
  fault.before_load = kind->before_load;
  kind->parse(Fields{fault_text, field}, fault);
  if (before) fault.before_load = *before;
  return fault;
}

// "(a b c)" wrapped at the help's width, under the usage.
std::string BitNameLines(std::span<const BitName> names) {
  std::string text;
  std::string line = std::string(kMoreIndent) + "(";
  bool first_on_line = true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string word = std::string(names[i].name) + (i + 1 == names.size() ? ")" : "");
    if (!first_on_line && line.size() + 1 + word.size() > kHelpWidth) {
      text += line + "\n";
      line = std::string(kMoreIndent) + " ";
      first_on_line = true;
    }
    line += (first_on_line ? "" : " ") + word;
    first_on_line = false;
  }
  return text + line + "\n";
}

std::string KindHelp(const FaultKind& kind) {
  const std::string usage = kind.usage;
  // Pads the usage out to column 31 when it fits. "no-response:COMMAND[:TIMES]" is 27 characters,
  // so it gets 4 spaces. "card-status:COMMAND:BITS[:TIMES]" is 32 characters, which passes the
  // column, so it gets the 2-space minimum.
  const std::size_t gap = usage.size() + kUsageGap > kUsageColumn ? kUsageGap : kUsageColumn - usage.size();
  std::string text = "  " + usage + std::string(gap, ' ');
  const std::vector<std::string> lines = Split(kind.help, '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : kMoreIndent) + lines[i] + "\n";
  if (!kind.bit_names.empty()) text += BitNameLines(kind.bit_names);
  return text;
}

}  // namespace

// Stops at the first description that fails to parse; that Failure propagates and no partial list
// is returned.
std::vector<Fault> ParseFaults(const std::vector<std::string>& fault_texts) {
  std::vector<Fault> faults;
  for (const std::string& fault_text : fault_texts) faults.push_back(ParseFault(fault_text));
  return faults;
}

// The snapshot is taken before arm runs, so the counts and times checked by fired start at this
// moment. armed.fault points at the caller's Fault, which must outlive the returned record.
ArmedFault ArmFault(const Fault& fault, sim::Bench& bench) {
  ArmedFault armed;
  armed.fault = &fault;
  armed.at = bench.clock.Now();
  armed.controller_commands = bench.controller.CommandsIssued();
  armed.card = bench.card;
  // Trace length at arming: CommandsSince slices the trace from here, so earlier commands never
  // fire the fault.
  if (armed.card) armed.card_commands = armed.card->Trace().size();
  fault.arm(bench);
  return armed;
}

// Names come out in table order, the same order the help lists them.
std::vector<std::string> FaultNames() {
  std::vector<std::string> names;
  for (const FaultKind& kind : kFaultKinds) names.emplace_back(kind.name);
  return names;
}

std::string FaultHelp() {
  std::string text = kHelpIntro;
  for (const FaultKind& kind : kFaultKinds) text += KindHelp(kind);
  return text;
}

}  // namespace sdctl
