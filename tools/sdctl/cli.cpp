/*
 * The sdctl command line: a CLI11 parser of global card and request options plus a table of
 * subcommands, each pairing a CLI::App with its handler. Main looks up the subcommand first, then
 * parses, picks the parsed table entry and hands it to RunCommand, which builds a fresh bench
 * Session and turns exceptions, signals, violations and unfired faults into an exit status and a
 * JSON document. A session splits its leftover words into steps, gives each step its own parser
 * and parses every step before any of them runs. The same Parser also produces the help, the bash
 * completion, the roff manual and the Markdown reference, so all of them follow the command table.
 */
#include "tools/sdctl/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "tools/sdctl/faults.h"
#include "tools/sdctl/interrupt.h"
#include "tools/sdctl/numbers.h"
#include "tools/sdctl/reference_text.h"

namespace sdctl {
namespace {

// The parser's description, and also the DESCRIPTION prose of the manual and the reference, where
// its line breaks go through RoffProse and MarkdownProse.
constexpr const char* kDescription =
    "sdctl: the companion program of the SD host controller miniport driver.\n"
    "It loads the driver into the test bench (simulated port driver, controller\n"
    "and card) and talks to it as an application would: disk requests, and the\n"
    "vendor control interface over either path. Every invocation starts a fresh\n"
    "bench; `session` runs several steps on one.";

// Shown by --version, in the manual's .TH line and in the reference's title.
constexpr const char* kVersion = "sdctl 1.1.0";

// Goes into the help footer and into the Numbers sections; it has no two-space indented lines, so
// RoffProse and MarkdownProse keep all of it as running prose.
constexpr const char* kNumbersHelp = R"(Numbers: decimal, or hex after 0x (a leading zero is not octal). Sizes and
counts take K, M or G (powers of 1024: 4K is 4096); an LBA with a unit is a
byte offset (1M is the block that starts at byte 1048576). Durations are a
whole number with ns, us, ms or s. Anything that overflows is refused.
)";

// Starts with a newline that sets it apart in the footer; ManualPage and ReferenceMarkdown drop
// that first character with substr(1). Its example line is indented and so becomes literal text in
// the generated pages.
constexpr const char* kSessionHelp = R"(
Sessions: `sdctl [global options] session [--keep-going] STEP...` runs its
steps on one bench, in order, and stops at the first step that fails
(--keep-going runs them all). A step is a subcommand with its arguments and
options; a new step starts at the next subcommand name, or after a lone ','.
Steps may carry --path, --exclusive and --shared; the other global options
go before `session`. `wait DURATION` lets virtual time pass; `suspend` and
`resume [--swap | --remove]` put the machine in standby and back (the card
swapped or taken out meanwhile). Example:
  sdctl session lock pass-read 0 512 unlock
The card operations of the vendor interface go over the exclusive opcode
while sdctl holds the lock it took in the session, over the shared one
otherwise (--exclusive and --shared choose). Every invocation is a fresh
bench: the lock, a held unit and armed faults last only for the invocation
(or the session), never from one sdctl to the next.
)";

// Names of the subcommands a session may not run as steps.
constexpr const char* kNotInSession[] = {"demo", "session", "serve", "image", "completion", "manual", "reference"};

// The help group that holds the card options and the request options the main parser shares, so
// they are listed together.
constexpr const char* kSharedOptionsGroup = "Global options";

// Binds each option to a field of `options` by reference, so `options` must outlive `app`.
// IsGlobalOption also calls it with a throwaway app, only to ask whether a name is one of these
// options.
void AddCardOptions(CLI::App& app, GlobalOptions& options) {
  app.add_flag("--json", options.json, "Print one JSON document on stdout instead of text")->group(kSharedOptionsGroup);
  app.add_flag("--quiet", options.quiet, "No progress line on stderr during long transfers")
      ->group(kSharedOptionsGroup);
  // An empty path means the card is held in memory; Main rejects an --image that was given with an
  // empty value.
  app.add_option("--image", options.card.image,
                 "Card image file the card reads and writes in place; it must exist (`sdctl image create` or "
                 "--create makes one). Default: a 64 MiB SD card held in memory, gone at exit. Locked while sdctl runs")
      ->type_name("PATH")
      ->group(kSharedOptionsGroup);
  app.add_flag("--create", options.card.create,
               "Create the --image file when it does not exist (zeros; --size, or 64M)")
      ->group(kSharedOptionsGroup);
  app.add_flag("--read-only", options.card.read_only,
               "Open the image read-only (others may read it at the same time); commands that write are refused")
      ->group(kSharedOptionsGroup);
  app.add_option("--card", options.card.kind, "Card in the slot (default sd)")
      ->type_name("sd|mmc|none")
      ->group(kSharedOptionsGroup);
  app.add_option("--size", options.card.size,
                 "Card capacity: bytes, or with K, M or G, from 2K up to 2G (default 64M, or the image file's size); "
                 "above 1G the block length 1024 is chosen unless --block-length says otherwise")
      ->type_name("SIZE")
      ->group(kSharedOptionsGroup);
  app.add_option("--block-length", options.card.block_length,
                 "Card block length (READ_BL_LEN 9, 10 or 11); default: 512, or the smallest the size needs")
      ->type_name("512|1024|2048")
      ->group(kSharedOptionsGroup);
  app.add_flag("--write-protect", options.card.write_protect, "Slide the card's write-protect tab on")
      ->group(kSharedOptionsGroup);
  app.add_option("--read-access", options.card.read_access,
                 "The card's read access time, from a read command to its first block (default 100us)")
      ->type_name("TIME")
      ->group(kSharedOptionsGroup);
  app.add_option("--write-busy", options.card.write_busy,
                 "The card's programming time after each block written (default 250us)")
      ->type_name("TIME")
      ->group(kSharedOptionsGroup);
  app.add_option("--timeout", options.card.timeout,
                 "Seconds (1 to 3600) the port driver gives each request before it resets the bus (default 10)")
      ->type_name("SECONDS")
      ->group(kSharedOptionsGroup);
  app.add_flag("--cold", options.card.cold,
               "The bench exactly as it powers up: the disk still holds its power-on unit attention "
               "(by default sdctl first probes it as the operating system does)")
      ->group(kSharedOptionsGroup);
  // allow_extra_args(false) makes each --fault take exactly one value, so repeating the option
  // collects several faults and the words after it are not taken as more faults.
  app.add_option("--fault", options.card.faults, "Arm a fault on the bench (repeatable; see Faults below)")
      ->type_name("FAULT")
      ->allow_extra_args(false)
      ->group(kSharedOptionsGroup);
}

void AddWaitCommand(CLI::App& app, CommandTable& table) {
  // The string lives in a shared_ptr that both the option binding and the handler's lambda hold,
  // so it outlives this function for as long as the table entry exists.
  auto duration = std::make_shared<std::string>();
  CLI::App* wait = app.add_subcommand("wait", "Let virtual time pass (sessions only)");
  wait->add_option("DURATION", *duration, "How long: 5ms, 250us, 1s")->required();
  table.push_back({wait, [duration](Context& ctx) {
                     // The duration is parsed when the step runs, not at parse time, so a bad
                     // value fails this step (and is reported under "wait DURATION") instead of
                     // failing the whole session's parse.
                     const sim::Time t = ParseDuration(*duration, "wait DURATION");
                     ctx.session.Bench().port.RunFor(t);
                     ctx.out.Say("Waited {} of virtual time", *duration);
                     ctx.doc["waited_ns"] = t;
                     return ExitStatus::kSuccess;
                   }});
}

// The serial number and data seed a card swapped in at resume differs by
// from the session's own card.
constexpr std::uint32_t kSwappedSerialChange = 0x00F00F00;
// Both values are XORed into the session card's description on `resume --swap`, so the swapped
// card differs from the original in serial number and data but is the same on every run.
constexpr std::uint64_t kSwappedSeedChange = 0x5A5A;

void AddPowerCommands(CLI::App& app, CommandTable& table) {
  CLI::App* suspend = app.add_subcommand(
      "suspend", "Standby (sessions only): the driver stops the adapter, the controller and the card lose power");
  table.push_back({suspend, [](Context& ctx) {
                     // A second suspend is a usage error, and so is a resume without a suspend
                     // below, because both check AdapterStopped first.
                     if (ctx.session.Bench().port.AdapterStopped())
                       throw Failure(ExitStatus::kUsage, "suspend: the bench is suspended already");
                     // Read before Suspend, because the flag is cleared right after it and the
                     // message must still say whether a lock was lost.
                     const bool had_lock = ctx.session.LockHeld();
                     ctx.session.Bench().port.Suspend();
                     // The stop releases the exclusive lock.
                     ctx.session.SetLockHeld(false);
                     ctx.out.Say("Suspended: the adapter is stopped and the machine without power{}",
                                 had_lock ? " (the lock went with the stop)" : "");
                     ctx.doc["suspended"] = true;
                     ctx.doc["lock_held"] = false;
                     return ExitStatus::kSuccess;
                   }});

  struct ResumeOptions {
    bool swap = false;
    bool remove = false;
  };
  // A shared_ptr for the same reason as the wait duration: the flag bindings and the handler must
  // outlive this function.
  auto options = std::make_shared<ResumeOptions>();
  CLI::App* resume =
      app.add_subcommand("resume", "Power back on after suspend and restart the adapter (sessions only)");
  CLI::Option* swap =
      resume->add_flag("--swap", options->swap, "Another card (same size, other serial number and data) was put in");
  // CLI11 rejects the two flags together; DescribeParseError turns its ExcludesError into "cannot
  // be used together".
  resume->add_flag("--remove", options->remove, "The card was taken out")->excludes(swap);
  table.push_back({resume, [options](Context& ctx) {
                     sim::Bench& bench = ctx.session.Bench();
                     if (!bench.port.AdapterStopped())
                       throw Failure(ExitStatus::kUsage, "resume: the bench is not suspended (run suspend first)");
                     const char* slot = "the same card";
                     if (options->swap) {
                       // A copy of the bench's own card description. An empty slot becomes an SD
                       // card, so that a swap always inserts one; the image path is cleared, so
                       // the new card never opens the session's file; and it is filled with a
                       // pattern.
                       sim::CardDescription card = bench.Options().card;
                       if (card.kind == sim::SlotCard::kNone) card.kind = sim::SlotCard::kSd;
                       card.image_path.clear();
                       card.config.serial ^= kSwappedSerialChange;
                       card.seed ^= kSwappedSeedChange;
                       card.fill = sim::CardImage::Fill::kPattern;
                       bench.controller.InsertCard(bench.NewCard(card));
                       slot = "another card";
                     } else if (options->remove) {
                       bench.controller.RemoveCard();
                       slot = "an empty slot";
                     }
                     // Runs after the slot was changed, so the restarted adapter finds the new
                     // card or the empty slot.
                     bench.port.Resume();
                     ctx.out.Say("Resumed with {}: the adapter is restarted", slot);
                     ctx.doc["suspended"] = false;
                     // One of "swapped", "removed" or "same"; when neither flag is given, the card
                     // is left as it was.
                     ctx.doc["slot"] = options->swap ? "swapped" : options->remove ? "removed" : "same";
                     return ExitStatus::kSuccess;
                   }});
}

// The subcommands a step may run. The main parser, StepNames, RunSession and ParseStep all build
// them through this one function, so they agree on the names.
void AddStepCommands(CLI::App& app, CommandTable& table) {
  AddInfoCommand(app, table);
  AddDiskCommands(app, table);
  AddTransferCommands(app, table);
  AddRawCommands(app, table);
  AddVendorCommands(app, table);
  AddWaitCommand(app, table);
  AddPowerCommands(app, table);
}

// Built once, on the first call, from a throwaway parser and table; only the names are kept.
const std::vector<std::string>& StepNames() {
  static const std::vector<std::string> names = [] {
    CLI::App app;
    CommandTable table;
    AddStepCommands(app, table);
    std::vector<std::string> list;
    for (const Command& c : table) list.push_back(c.app->get_name());
    return list;
  }();
  return names;
}

// How far apart two words are: insertions, deletions, substitutions.
std::size_t Distance(const std::string& a, const std::string& b) {
  // Levenshtein distance with a single row: row[j] is the cost for the first j letters of b, and
  // `diagonal` holds the previous row's row[j-1]. Example: Distance("raed", "read") is 2, two
  // substitutions, since a swap of neighbours counts as two edits.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // In order: a deletion (the row above, plus one), an insertion (this row's left cell, plus
      // one), and a match or substitution (the diagonal, plus 0 or 1).
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

// Offers at most three names: any name that starts with `word` (when `word` has two or more
// letters) ranks as 0, and the others rank by their edit distance within `near`. stable_sort keeps
// the table order among equal ranks, and an empty result means no hint at all.
std::string Suggestions(const std::string& word, const std::vector<std::string>& names) {
  std::vector<std::pair<std::size_t, std::string>> close;
  for (const std::string& name : names) {
    const std::size_t d = Distance(word, name);
    const bool prefix = word.size() >= 2 && name.rfind(word, 0) == 0;
    // Short words are close at one edit, longer ones at two.
    const std::size_t near = word.size() <= 3 ? 1 : 2;
    // Example: "rea" is a prefix of "read" and ranks 0; "raed" has four letters, so near is 2, and
    // it is at distance 2 from "read", so it is kept.
    if (prefix || d <= near) close.emplace_back(prefix ? 0 : d, name);
  }
  std::stable_sort(close.begin(), close.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  if (close.empty()) return "";
  std::string text = "; did you mean ";
  for (std::size_t i = 0; i < close.size() && i < 3; ++i)
    text += (i == 0 ? "" : (i + 1 == std::min<std::size_t>(close.size(), 3) ? " or " : ", ")) + close[i].second;
  return text + "?";
}

namespace {

// "sdctl read LBA COUNT [options]".
std::string Usage(const CLI::App& command) {
  // Positionals are listed in declaration order, bracketed when optional, with "..." when they
  // take more than one item; " [options]" is added when there is any other option besides --help.
  std::string text = "sdctl " + command.get_name();
  bool options = false;
  for (const CLI::Option* opt : command.get_options()) {
    if (opt->get_positional()) {
      const bool required = opt->get_required();
      const std::string name = opt->get_name() + (opt->get_items_expected_max() > 1 ? "..." : "");
      text += " " + (required ? name : "[" + name + "]");
    } else if (opt->get_name() != "--help") {
      options = true;
    }
  }
  return text + (options ? " [options]" : "");
}

// The subcommand the parser was in, if any.
const CLI::App* ParsedCommand(const CLI::App& app) {
  // The last of the direct subcommands that was parsed, or null; an empty filter makes
  // get_subcommands return every one of them.
  const CLI::App* chosen = nullptr;
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->parsed()) chosen = sub;
  }
  return chosen;
}

// Cuts the text at CLI11's help hint and then at the first newline, so only the first line is
// left, then trims the trailing spaces.
std::string StripHelpHint(std::string text) {
  for (const char* hint : {"Run with --help for more information.", "\n"}) {
    const auto at = text.find(hint);
    if (at != std::string::npos) text.erase(at);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Words in the opposite order ("3 2" for "2 3").
std::string ReverseWords(const std::string& words) {
  // Splits at single spaces: "a b c" gives "c b a". An empty input gives an empty string.
  std::vector<std::string> list;
  std::size_t start = 0;
  while (start < words.size()) {
    const auto end = words.find(' ', start);
    list.push_back(words.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string text;
  for (auto it = list.rbegin(); it != list.rend(); ++it) text += (text.empty() ? "" : " ") + *it;
  return text;
}

// How often `name` (an option, also as name=value) stands among `words`.
std::size_t Occurrences(const std::vector<std::string>& words, const std::string& name) {
  // Counts both "--x" and "--x=value", which is how DescribeParseError tells an option given twice
  // from one that is missing its value.
  std::size_t count = 0;
  for (const std::string& word : words)
    if (word == name || word.rfind(name + "=", 0) == 0) ++count;
  return count;
}

// A parse error in words, with the usage of the subcommand it concerns.
// `words` are the command line's (to tell an option given twice); a step's
// parser sees them in reverse order, which `reversed` undoes.
std::string DescribeParseError(const CLI::ParseError& e, const CLI::App* command,
                               const std::vector<std::string>& words = {}, bool reversed = false) {
  // Rewrites CLI11's messages by their error kind and by the fixed wording of those messages, and
  // adds the subcommand's usage or a pointer to `sdctl help`.
  const std::string kind = e.get_name();
  std::string message = StripHelpHint(e.what());
  const std::string usage =
      command ? fmt::format(" (usage: {}; `sdctl {} --help` says more)", Usage(*command), command->get_name())
              : " (`sdctl help` lists the subcommands)";
  if (kind == "RequiredError") {
    // A RequiredError that concerns a subcommand, rather than a missing argument, reads as "no
    // subcommand given".
    if (message.rfind("A subcommand", 0) == 0) return "no subcommand given" + usage;
    const auto at = message.find(" is required");
    if (at != std::string::npos) message = message.substr(0, at) + " is missing";
    return message + usage;
  }
  // The extra words follow ": " in the message. A step's parser reports them last first, so for
  // `read 2 3` they come out as "3 2", and ReverseWords puts them back as "2 3".
  if (kind == "ExtrasError" || message.rfind("The following argument", 0) == 0) {
    const auto at = message.find(':');
    const std::string extras = at == std::string::npos ? message : message.substr(at + 2);
    const bool option = !extras.empty() && extras[0] == '-';
    const bool several = extras.find(' ') != std::string::npos;
    return fmt::format("{}{} {} not understood{}", option ? "option" : "argument", several ? "s" : "",
                       reversed ? ReverseWords(extras) : extras, usage);
  }
  if (kind == "ArgumentMismatch") {
    const auto at = message.find(':');
    const std::string name = at == std::string::npos ? message : message.substr(0, at);
    // Main passes the command-line words after the program name and a step passes its own words,
    // so a name that appears twice is reported as given twice instead of as missing a value.
    if (Occurrences(words, name) > 1) return fmt::format("{} is given twice: give it once{}", name, usage);
    return fmt::format("{} needs a value{}", name, usage);
  }
  if (kind == "ExcludesError") {
    // The ten characters of " excludes " are skipped to reach the second option's name.
    const auto at = message.find(" excludes ");
    if (at != std::string::npos)
      return fmt::format("{} and {} cannot be used together{}", message.substr(0, at), message.substr(at + 10), usage);
  }
  return message + usage;
}

// Whether `name` is an option of sdctl's own (before the subcommand), not a step's.
bool IsGlobalOption(const std::string& name) {
  // Checks only the card options. The request options (--path, --exclusive and the others) also
  // exist in every step's parser, so those never count as misplaced.
  CLI::App app;
  GlobalOptions options;
  AddCardOptions(app, options);
  return app.get_option_no_throw(name) != nullptr;
}

// Kept behind a unique_ptr: `command` points into `table`, and the table's entries point into
// `app`, so the Step must stay at one address while the vector of steps grows.
struct Step {
  std::vector<std::string> tokens;
  std::unique_ptr<CLI::App> app;
  CommandTable table;
  RequestOptions request;
  const Command* command = nullptr;
};

std::unique_ptr<Step> ParseStep(std::vector<std::string> tokens, const RequestOptions& defaults) {
  auto step = std::make_unique<Step>();
  step->tokens = tokens;
  // A step starts from the request options given before `session` and overrides only those it sets
  // itself.
  step->request = defaults;
  step->app = std::make_unique<CLI::App>("a session step", "step");
  AddRequestOptions(*step->app, step->request);
  // Lets request options written after the step's subcommand name reach this parser.
  step->app->fallthrough();
  step->app->require_subcommand(1);
  AddStepCommands(*step->app, step->table);
  // CLI11's vector overload of parse reads the words last first, hence the reversed copy; it is
  // also why extra words in error messages come out reversed.
  std::vector<std::string> reversed(tokens.rbegin(), tokens.rend());
  try {
    step->app->parse(reversed);
  } catch (const CLI::ParseError& e) {
    // A global option among a step's words belongs before `session`.
    for (const std::string& token : tokens) {
      // Strips "=value", so that "--json=x" is checked as "--json"; a misplaced global option gets
      // its own message instead of CLI11's.
      const std::string name = token.substr(0, token.find('='));
      if (name.rfind("--", 0) == 0 && step->app->get_option_no_throw(name) == nullptr && IsGlobalOption(name))
        throw Failure(
            ExitStatus::kUsage,
            fmt::format("{} is a global option: put it before `session` (sdctl {} ... session ...)", name, name));
    }
    throw Failure(ExitStatus::kUsage, DescribeParseError(e, ParsedCommand(*step->app), tokens, true));
  }
  // The last table entry that was parsed; require_subcommand(1) has already made sure there is
  // one.
  for (const Command& command : step->table)
    if (command.app->parsed()) step->command = &command;
  return step;
}

std::string Join(const std::vector<std::string>& tokens) {
  std::string text;
  for (const auto& token : tokens) text += (text.empty() ? "" : " ") + token;
  return text;
}

// "--out -" (or "--out=-") among a step's words.
bool WritesDataToStdout(const std::vector<std::string>& tokens) {
  // Recognises both "--out=-" and "--out -"; a "--out" as the last word does not count.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == "--out=-") return true;
    if (tokens[i] == "--out" && i + 1 < tokens.size() && tokens[i + 1] == "-") return true;
  }
  return false;
}

ExitStatus RunSession(Context& ctx, const std::vector<std::string>& tokens, bool keep_going) {
  // Which words start a step.
  CLI::App names_app;
  CommandTable names;
  AddStepCommands(names_app, names);
  auto is_command = [&](const std::string& token) {
    for (const Command& c : names)
      if (c.app->get_name() == token) return true;
    return false;
  };
  // A token that is a step name always starts a new step, even in the middle of another step's
  // arguments; a ',' makes the next token start one.
  std::vector<std::vector<std::string>> split;
  bool need_command = true;
  for (const std::string& token : tokens) {
    if (token == ",") {
      need_command = true;
      continue;
    }
    // The whole-program commands are only looked for where a step must start, so that they get a
    // message of their own instead of "does not start a step".
    if (need_command || is_command(token)) {
      for (const char* whole : kNotInSession)
        if (need_command && token == whole)
          throw Failure(ExitStatus::kUsage,
                        fmt::format("{} cannot run in a session: run `sdctl {}` on its own", token, token));
      if (!is_command(token))
        throw Failure(ExitStatus::kUsage,
                      fmt::format("'{}' does not start a step: a step starts with a subcommand name{}", token,
                                  Suggestions(token, StepNames())));
      split.emplace_back();
      need_command = false;
    }
    split.back().push_back(token);
  }
  if (split.empty())
    throw Failure(ExitStatus::kUsage,
                  "no steps given: sdctl session STEP... (for example: sdctl session lock card-info unlock)");

  // Every step is parsed before the first one runs.
  std::vector<std::unique_ptr<Step>> steps;
  // All steps are parsed before any runs, so a mistake in a later step stops the session before
  // the bench is touched; the message names the step, as in "step 2 (read 0): ...".
  for (std::size_t i = 0; i < split.size(); ++i) {
    try {
      steps.push_back(ParseStep(split[i], ctx.request));
    } catch (const Failure& f) {
      throw Failure(ExitStatus::kUsage, fmt::format("step {} ({}): {}", i + 1, Join(split[i]), f.what()));
    }
  }

  // Standard output carries only data when a step writes its data there:
  // every line for a person, step headers included, goes to stderr.
  for (const auto& step : steps)
    if (WritesDataToStdout(step->tokens)) ctx.out.SetTextToStderr(true);

  // Keeps the first failure; with --keep-going, later failures do not replace it.
  ExitStatus first_failure = ExitStatus::kSuccess;
  ctx.doc["steps"] = nlohmann::json::array();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Step& step = *steps[i];
    nlohmann::json doc = nlohmann::json::object();
    doc["step"] = i + 1;
    doc["command"] = step.command->app->get_name();
    doc["arguments"] = step.tokens;
    ctx.out.Say("[{}] {}", i + 1, Join(step.tokens));
    // Each step shares the session and the output but has its own request options and its own JSON
    // object, which is appended under "steps".
    Context step_ctx{ctx.session, step.request, ctx.out, doc};
    ExitStatus status;
    try {
      status = step.command->run(step_ctx);
    } catch (const Failure& f) {
      ctx.out.Warn("step {}: {}", i + 1, f.what());
      doc["error"] = f.what();
      status = f.Status();
    }
    doc["exit_status"] = ToInt(status);
    doc["exit_meaning"] = ExitStatusMeaning(status);
    ctx.doc["steps"].push_back(std::move(doc));
    // Checked after every step, successful or not: a caught signal always ends the session, even
    // with --keep-going, and its status is used only if no step failed before.
    if (CaughtSignal() != 0) {
      if (first_failure == ExitStatus::kSuccess) first_failure = StatusForSignal(CaughtSignal());
      ctx.out.Warn("session stopped after step {}: {}", i + 1, SignalName(CaughtSignal()));
      break;
    }
    if (status != ExitStatus::kSuccess) {
      if (first_failure == ExitStatus::kSuccess) first_failure = status;
      if (!keep_going) {
        ctx.out.Say("Session stopped at step {}: exit status {} ({})", i + 1, ToInt(status), ExitStatusMeaning(status));
        break;
      }
    }
  }
  return first_failure;
}

void AddSessionCommand(CLI::App& app, CommandTable& table) {
  struct State {
    bool keep_going = false;
  };
  auto state = std::make_shared<State>();
  CLI::App* session = app.add_subcommand("session", "Run several steps on one bench (see Sessions below)");
  session->add_flag("--keep-going", state->keep_going, "Run every step even after one fails");
  // prefix_command leaves every word after the session's own options unparsed in remaining(), and
  // fallthrough(false) keeps them from the main parser; RunSession then splits them into steps.
  session->prefix_command();
  session->allow_extras();
  session->fallthrough(false);
  table.push_back(
      {session, [state, session](Context& ctx) { return RunSession(ctx, session->remaining(), state->keep_going); }});
}

void AddDocumentCommands(CLI::App& app, CommandTable& table) {
  CLI::App* completion = app.add_subcommand("completion", "Print the bash completion script for sdctl");
  // These handlers take only the output and the document, with no Context, so they run without a
  // bench.
  table.push_back({completion, [](Output& out, nlohmann::json& doc) {
                     out.SayText(BashCompletion());
                     doc["script"] = BashCompletion();
                     return ExitStatus::kSuccess;
                   }});
  CLI::App* manual = app.add_subcommand("manual", "Print sdctl's manual page (roff)");
  table.push_back({manual, [](Output& out, nlohmann::json& doc) {
                     out.SayText(ManualPage());
                     doc["page"] = ManualPage();
                     return ExitStatus::kSuccess;
                   }});
  CLI::App* reference = app.add_subcommand("reference", "Print sdctl's reference in Markdown (docs/sdctl.md)");
  table.push_back({reference, [](Output& out, nlohmann::json& doc) {
                     out.SayText(ReferenceMarkdown());
                     doc["reference"] = ReferenceMarkdown();
                     return ExitStatus::kSuccess;
                   }});
}

// The order of registration is the order of the table, and so of the help, the completion, the
// manual and the reference.
void AddAllCommands(CLI::App& app, CommandTable& table) {
  AddDemoCommand(app, table);
  AddServeCommand(app, table);
  AddStepCommands(app, table);
  AddSessionCommand(app, table);
  AddImageCommands(app, table);
  AddDocumentCommands(app, table);
}

std::string ExitStatusHelp() {
  // Packs the " status meaning," items onto lines of at most 79 characters. pop_back removes the
  // last item's comma so that a full stop can follow.
  std::string text = "Exit status (sg3_utils' categories of the failed request's sense data):\n";
  std::string line = " ";
  for (const ExitStatusRow& row : ExitStatuses()) {
    const std::string item = fmt::format(" {} {},", ToInt(row.status), row.meaning);
    if (line.size() + item.size() > 79) {
      text += line + "\n";
      line = " ";
    }
    line += item;
  }
  line.pop_back();
  return text + line + ".\n" +
         "  26 also when another sdctl holds the card image; 15 also when the adapter cannot be opened.\n";
}

constexpr const char* kCardCommandsNoteForFooter =
    "The driver reads and writes the disk with CMD18 and CMD25 (multiple-block\n"
    "commands, also for one block); it never issues CMD17 or CMD24, so faults aimed\n"
    "at those never fire. sdctl reports every armed fault that did not fire.\n";

std::string Footer() {
  // The footer of the top-level help; the manual and the reference put the same pieces in sections
  // of their own.
  return std::string(kSessionHelp) + "\n" + FaultHelp() + "\n" + kCardCommandsNoteForFooter + "\n" + kNumbersHelp +
         "\n" + ExitStatusHelp();
}

// The parser with every global option and subcommand.
struct Parser {
  CLI::App app{kDescription, "sdctl"};
  GlobalOptions options;
  CommandTable table;
  // The options and the handlers keep references to `options` and to shared state, so a Parser is
  // used where it was built.
  Parser() {
    AddCardOptions(app, options);
    AddRequestOptions(app, options.request);
    // The request options were just added by AddRequestOptions, so get_option finds them; here
    // they are moved into the shared group.
    app.get_option("--path")->group(kSharedOptionsGroup);
    app.get_option("--exclusive")->group(kSharedOptionsGroup);
    app.get_option("--shared")->group(kSharedOptionsGroup);
    app.get_option("--ignore-change")->group(kSharedOptionsGroup);
    app.set_version_flag("--version", kVersion, "Print sdctl's version");
    app.footer(Footer());
    // Global options may also follow the subcommand.
    app.fallthrough();
    app.require_subcommand(1);
    AddAllCommands(app, table);
  }
};

// The first word of the command line that is not an option or an option's
// value: the subcommand.
std::optional<std::size_t> FirstWord(const CLI::App& app, std::span<const char* const> args) {
  // Starts after the program name. A known option that expects a value skips the next word; an
  // option written with "=" or not known at all is treated as one word. Example: in "sdctl --size
  // 16M image create F" the value 16M is skipped and the result is the index of "image", 3.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string token = args[i];
    // After "--", the next word is the subcommand, if there is one.
    if (token == "--") return i + 1 < args.size() ? std::optional<std::size_t>(i + 1) : std::nullopt;
    if (token.size() > 1 && token[0] == '-') {
      if (token.find('=') != std::string::npos) continue;
      const CLI::Option* opt = app.get_option_no_throw(token);
      if (opt != nullptr && opt->get_expected_min() > 0) ++i;  // its value
      continue;
    }
    return i;
  }
  return std::nullopt;
}

std::vector<std::string> CommandNames(const CommandTable& table) {
  std::vector<std::string> names;
  for (const Command& c : table) names.push_back(c.app->get_name());
  return names;
}

const Command* FindCommand(const CommandTable& table, const std::string& name) {
  for (const Command& c : table)
    if (c.app->get_name() == name) return &c;
  return nullptr;
}

std::string OptionName(const CLI::Option& opt) {
  // The name with its type name when the option takes a value, e.g. "--size SIZE"; positionals
  // stay bare.
  std::string name = opt.get_name(false, true);
  if (!opt.get_positional() && opt.get_expected_min() > 0) name += " " + opt.get_type_name();
  return name;
}

std::string OptionLine(const CLI::Option& opt) {
  std::string name = opt.get_name(false, true);
  if (!opt.get_positional() && opt.get_expected_min() > 0) name += " " + opt.get_type_name();
  // The name is padded to 24 columns so that the descriptions line up.
  return fmt::format("  {:<24} {}\n", name, opt.get_description());
}

}  // namespace

// The description, arguments and own options of a subcommand.
std::string CommandBody(const CLI::App& command) {
  // The first line is the description; CommandHelp relies on this when it skips that line.
  std::string text = command.get_description() + "\n";
  std::string positionals, options;
  for (const CLI::Option* opt : command.get_options()) {
    if (opt->get_positional())
      positionals += OptionLine(*opt);
    else
      options += OptionLine(*opt);
  }
  if (!positionals.empty()) text += "\nArguments:\n" + positionals;
  if (!options.empty()) text += "\nOptions:\n" + options;
  return text;
}

std::string CommandHelp(const CLI::App& command) {
  // Usage begins with "sdctl ", which substr(6) drops, so that "[global options]" can come between
  // the program name and the subcommand.
  std::string text =
      fmt::format("{}\nUsage: sdctl [global options] {}\n", command.get_description(), Usage(command).substr(6));
  const std::string body = CommandBody(command);
  text += body.substr(body.find('\n') + 1);
  text +=
      "\nGlobal options (--json, --quiet, --image, --read-only, --card, --size, --block-length,\n"
      "--fault, --cold, --path and more) may stand before or after the subcommand:\n"
      "`sdctl --help` describes them. Numbers: decimal or 0x hex; sizes and counts take K, M, G.\n";
  return text;
}

void AddRequestOptions(CLI::App& app, RequestOptions& options) {
  // The check lowercases the value in place before the callback runs, so "CDB" also selects the
  // CDB path; it lets only ioctl or cdb through, which is why the callback treats anything that is
  // not "cdb" as ioctl.
  app.add_option_function<std::string>(
         "--path", [&options](const std::string& value) { options.path = value == "cdb" ? Path::kCdb : Path::kIoctl; },
         "Path of vendor requests: an SRB_IO_CONTROL packet (ioctl, the default) or a vendor CDB (cdb)")
      ->check(CLI::Validator(
          [](std::string& value) {
            for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return value == "ioctl" || value == "cdb" ? std::string()
                                                      : "'" + value + "' is not a path: use ioctl or cdb";
          },
          "", "path"))
      ->type_name("ioctl|cdb");
  // Each flag sets the route only when it is given; otherwise the route from the defaults is kept.
  // excludes below forbids giving both.
  CLI::Option* exclusive = app.add_flag_callback(
      "--exclusive", [&options] { options.route = Route::kExclusive; },
      "Send card operations through the exclusive pass-through opcode (0xD0)");
  CLI::Option* shared = app.add_flag_callback(
      "--shared", [&options] { options.route = Route::kShared; },
      "Send card operations through the shared pass-through opcode (0xD3)");
  exclusive->excludes(shared);
  app.add_flag("--ignore-change", options.ignore_change,
               "read, write, verify and fill go on after the disk reports that the card has changed "
               "(by default they stop with exit status 6)");
}

namespace {

// Runs the chosen command and fills the document; returns the exit status.
ExitStatus RunCommand(const Command& chosen, GlobalOptions& options, Output& output, nlohmann::json& doc) {
  // The catch clauses go from the most specific to the least: sdctl's own Failure keeps its
  // status, and running out of memory and any other exception both become kOtherError.
  std::unique_ptr<Session> session;
  ExitStatus status = ExitStatus::kOtherError;
  try {
    // Commands that need no bench return at once, skipping the checks for signals, violations and
    // faults below.
    if (chosen.run_without_bench) return chosen.run_without_bench(output, doc);
    // Refused before a bench is built; inside a session each step checks.
    if (chosen.writes && options.card.read_only && !options.card.image.empty())
      throw Failure(ExitStatus::kDataProtect, ReadOnlyRefusal(chosen.app->get_name(), options.card.image));
    // `serve` waits for SIGINT and SIGTERM itself; every other command
    // notes them and stops between requests.
    std::optional<InterruptCatcher> catcher;
    // The catcher is set up before the bench is built, so a signal during the load is noted too;
    // it is released when the try block ends.
    if (chosen.app->get_name() != "serve") catcher.emplace();
    session = std::make_unique<Session>(options.card);
    session->Load();
    Context ctx{*session, options.request, output, doc};
    status = chosen.run(ctx);
  } catch (const Failure& f) {
    output.Warn("{}: {}", chosen.app->get_name(), f.what());
    doc["error"] = f.what();
    status = f.Status();
  } catch (const std::bad_alloc&) {
    output.Warn("{}: not enough memory", chosen.app->get_name());
    doc["error"] = "not enough memory";
    status = ExitStatus::kOtherError;
  } catch (const std::exception& e) {
    output.Warn("{}: {}", chosen.app->get_name(), e.what());
    doc["error"] = e.what();
    status = ExitStatus::kOtherError;
  }
  // A signal during a command that does not stop for it still ends the
  // program as interrupted.
  if (CaughtSignal() != 0 && chosen.app->get_name() != "serve" && status == ExitStatus::kSuccess) {
    // Only a successful status is replaced by the signal's; a failure already recorded stays.
    status = StatusForSignal(CaughtSignal());
    doc["interrupted"] = true;
    doc["signal"] = SignalName(CaughtSignal());
  }
  // Only when a bench was built: rule violations turn a success into kOtherError, while armed
  // faults that never fired are only warned about and listed.
  if (session) {
    const std::vector<std::string> violations = session->TakeViolations();
    for (const std::string& line : violations) output.Warn("{}", line);
    if (!violations.empty()) {
      doc["violations"] = violations;
      if (status == ExitStatus::kSuccess) status = ExitStatus::kOtherError;
    }
    const std::vector<std::string> unfired = session->UnfiredFaults();
    for (const std::string& fault : unfired) output.Warn("the fault {} was armed but never fired", fault);
    if (!unfired.empty()) doc["faults_not_fired"] = unfired;
  }
  return status;
}

// A usage error: the message on stderr, or the document with --json.
int UsageError(Output& output, const std::string& command, const std::string& message) {
  // Writes and finishes the document itself, so the caller only returns the exit status.
  nlohmann::json& doc = output.Document();
  if (!command.empty()) doc["command"] = command;
  output.Warn("{}{}", command.empty() ? "" : command + ": ", message);
  doc["error"] = message;
  doc["exit_status"] = ToInt(ExitStatus::kUsage);
  doc["exit_meaning"] = ExitStatusMeaning(ExitStatus::kUsage);
  output.Finish();
  return ToInt(ExitStatus::kUsage);
}

int Help(Output& output, const std::string& text) {
  // Help always ends with exit status 0, both as text and in the JSON document.
  output.SayText(text);
  output.Document()["help"] = text;
  output.Document()["exit_status"] = 0;
  output.Document()["exit_meaning"] = ExitStatusMeaning(ExitStatus::kSuccess);
  output.Finish();
  return 0;
}

bool Wants(std::span<const char* const> args, std::string_view flag) {
  // Only an exact match: "--json=true" is not seen, and the word may stand anywhere, even after
  // the subcommand.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == flag) return true;
  return false;
}

}  // namespace

// Words a subcommand's positional arguments take, for the completion.
struct CompletionWords {
  // Extra completion words for a subcommand's positional arguments, which its option list cannot
  // supply.
  const char* command;
  const char* words;
};
constexpr CompletionWords kPositionalWords[] = {
    {"image", "create info"},
    {"dump", "pci regs context"},
    {"prevent-allow", "prevent allow"},
};

std::string BashCompletion() {
  // Builds a complete parser only to read its option names, command names and fault names into the
  // script.
  Parser parser;
  std::string globals, commands, cases, steps, faults;
  for (const CLI::Option* opt : parser.app.get_options())
    for (const std::string& name : opt->get_lnames()) globals += " --" + name;
  for (const std::string& name : StepNames()) steps += " " + name;
  for (const std::string& name : FaultNames()) faults += " " + name;
  for (const Command& c : parser.table) {
    commands += " " + c.app->get_name();
    std::string own;
    for (const CLI::Option* opt : c.app->get_options())
      for (const std::string& name : opt->get_lnames()) own += " --" + name;
    for (const CompletionWords& w : kPositionalWords)
      if (c.app->get_name() == w.command) own += std::string(" ") + w.words;
    // One case line per subcommand, holding its own long options and its positional words.
    cases += fmt::format("    {}) words=\"{}\" ;;\n", c.app->get_name(), own.empty() ? "" : own.substr(1));
  }
  // The doubled braces are fmt escapes for the shell's own braces. The nine arguments fill the
  // placeholders in order: cases, help words, faults, the names that mark the subcommand (with
  // help), the top-level candidates (commands and globals), then the step names twice and the
  // globals.
  return fmt::format(R"(# bash completion for sdctl, made from its command table (sdctl completion)
_sdctl_words() {{
  case "$1" in
{}    help) words="{}" ;;
    *) words="" ;;
  esac
}}
_sdctl() {{
  local cur prev words command i
  cur="${{COMP_WORDS[COMP_CWORD]}}"
  prev="${{COMP_WORDS[COMP_CWORD-1]}}"
  case "$prev" in
    --image|--out|--in|--chap-secret-file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --card) COMPREPLY=($(compgen -W "sd mmc none" -- "$cur")); return ;;
    --path) COMPREPLY=($(compgen -W "ioctl cdb" -- "$cur")); return ;;
    --block-length) COMPREPLY=($(compgen -W "512 1024 2048" -- "$cur")); return ;;
    --pattern) COMPREPLY=($(compgen -W "zero random 0xff" -- "$cur")); return ;;
    --fault) COMPREPLY=($(compgen -W "{}" -- "$cur")); return ;;
  esac
  command=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    case " {} " in *" ${{COMP_WORDS[i]}} "*) command="${{COMP_WORDS[i]}}"; break ;; esac
  done
  if [[ -z "$command" ]]; then
    COMPREPLY=($(compgen -W "{}{} help" -- "$cur"))
    return
  fi
  if [[ "$command" == session ]]; then
    # The step being written: the last step name before the cursor.
    local step=""
    for ((i = i + 1; i < COMP_CWORD; i++)); do
      case " {} " in *" ${{COMP_WORDS[i]}} "*) step="${{COMP_WORDS[i]}}" ;; esac
    done
    words="--keep-going"
    if [[ -n "$step" ]]; then _sdctl_words "$step"; fi
    COMPREPLY=($(compgen -W "{} $words --path --exclusive --shared --ignore-change" -- "$cur"))
    return
  fi
  _sdctl_words "$command"
  COMPREPLY=($(compgen -W "$words{}" -- "$cur"))
  if [[ "$cur" != -* ]]; then COMPREPLY+=($(compgen -f -- "$cur")); fi
  return 0
}}
complete -F _sdctl sdctl
)",
                     cases, commands.substr(1), faults.substr(1), commands.substr(1) + " help", commands.substr(1),
                     globals, steps.substr(1), steps.substr(1), globals);
}

namespace {

// The same note as the footer's, for the Faults sections of the manual and the reference.
constexpr const char* kCardCommandsNote =
    "The driver reads and writes the disk with CMD18 and CMD25 (multiple-block\n"
    "commands, also for one block); it never issues CMD17 or CMD24, so faults aimed\n"
    "at those never fire. sdctl reports every armed fault that did not fire.\n";

// Text as roff: backslashes and dashes escaped, a line that would start with
// a control character guarded.
std::string Roff(const std::string& text) {
  // Escapes first, then guards lines: a line that starts with '.' or '\'' would be read by roff as
  // a request, and "\&" in front of it prevents that. Every line, the last included, ends in a
  // newline, so the next request starts on a line of its own.
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  std::string lines;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) line = "\\&" + line;
    lines += line + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Prose as roff paragraphs: empty lines start a new one, indented lines stand as they are.
std::string RoffProse(const std::string& text) {
  // A line indented by two spaces opens no-fill mode (.nf) until the next line that is not
  // indented (.fi); an empty line becomes .PP. A trailing .fi closes a literal block that ends the
  // text.
  std::string page;
  std::size_t start = 0;
  bool literal = false;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const bool indented = line.rfind("  ", 0) == 0;
    if (indented && !literal) page += ".nf\n";
    if (!indented && literal) page += ".fi\n";
    literal = indented;
    page += line.empty() ? ".PP\n" : Roff(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (literal) page += ".fi\n";
  return page;
}

// Prose as Markdown: indented lines become a code block.
std::string MarkdownProse(const std::string& text) {
  // A fence opens or closes each time the text switches between indented and not, and the
  // two-space indent is removed inside the block; a block still open at the end is closed.
  std::string page;
  std::size_t start = 0;
  bool literal = false;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const bool indented = line.rfind("  ", 0) == 0;
    if (indented != literal) page += "```\n";
    literal = indented;
    page += (indented ? line.substr(2) : line) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (literal) page += "```\n";
  return page;
}

std::string ExitStatusList(const char* item) {
  std::string text;
  // `item` is a runtime string with two placeholders, the status number and its meaning, hence
  // fmt::runtime.
  for (const ExitStatusRow& row : ExitStatuses())
    text += fmt::format(fmt::runtime(item), ToInt(row.status), row.meaning);
  return text;
}

}  // namespace

std::string ManualPage() {
  // Each piece goes through Roff or RoffProse, both of which end in a newline, so every request
  // that follows starts a line.
  Parser parser;
  std::string page = fmt::format(".TH SDCTL 1 \"\" \"{}\" \"User Commands\"\n", kVersion);
  page += ".SH NAME\nsdctl \\- the companion program of the SD host controller miniport driver\n";
  page += ".SH SYNOPSIS\n.B sdctl\n[\\fIglobal options\\fR] \\fISUBCOMMAND\\fR [\\fIarguments and options\\fR]\n";
  page += ".br\n.B sdctl\n[\\fIglobal options\\fR] \\fBsession\\fR [\\fB\\-\\-keep\\-going\\fR] \\fISTEP\\fR...\n";
  page += ".SH DESCRIPTION\n" + RoffProse(kDescription);
  page += ".SH GLOBAL OPTIONS\nThey may stand before or after the subcommand.\n";
  for (const CLI::Option* opt : parser.app.get_options()) {
    page += ".TP\n.B " + Roff(OptionName(*opt));
    page += Roff(opt->get_description());
  }
  page += ".SH SUBCOMMANDS\n";
  for (const Command& c : parser.table) {
    page += ".SS " + Roff(Usage(*c.app));
    page += ".nf\n" + Roff(CommandBody(*c.app)) + ".fi\n";
  }
  for (const ReferenceSection& section : kBehaviour) {
    page += ".SS " + Roff(section.title);
    page += RoffProse(section.text);
  }
  // substr(1) drops kSessionHelp's leading newline.
  page += ".SH SESSIONS\n.nf\n" + Roff(std::string(kSessionHelp).substr(1)) + ".fi\n";
  page += ".SH FAULTS\n.nf\n" + Roff(FaultHelp() + "\n" + kCardCommandsNote) + ".fi\n";
  page += ".SH NUMBERS\n" + RoffProse(kNumbersHelp);
  page += ".SH EXIT STATUS\nThe failed request's sense data decides, in sg3_utils' categories.\n";
  page += ExitStatusList(".TP\n.B {}\n{}\n");
  page += ".SH ENVIRONMENT\n";
  for (const ReferenceSection& variable : kEnvironment) page += ".TP\n.B " + Roff(variable.title) + Roff(variable.text);
  page += ".SH EXAMPLES\n.nf\n" + Roff(kExamples) + ".fi\n";
  page += ".SH SEE ALSO\n" + Roff(kSeeAlso);
  return page;
}

std::string ReferenceMarkdown() {
  Parser parser;
  // A newline would end the table row and a '|' would split the cell, so the first becomes a space
  // and the second is escaped.
  auto cell = [](std::string text) {
    std::string out;
    for (const char c : text) out += c == '|' ? std::string("\\|") : c == '\n' ? std::string(" ") : std::string(1, c);
    return out;
  };
  std::string page =
      "<!-- Made by `sdctl reference` from sdctl's command table; edit the program, then run\n"
      "     build/default/tools/sdctl/sdctl reference > docs/sdctl.md -->\n";
  page += fmt::format("# sdctl reference ({})\n\n", kVersion);
  page += MarkdownProse(kDescription) + "\n";
  page +=
      "```\nsdctl [global options] SUBCOMMAND [arguments and options]\n"
      "sdctl [global options] session [--keep-going] STEP...\nsdctl help [SUBCOMMAND]\n```\n\n";
  page += "## Global options\n\nThey may stand before or after the subcommand.\n\n| option | what |\n| --- | --- |\n";
  for (const CLI::Option* opt : parser.app.get_options())
    page += fmt::format("| `{}` | {} |\n", cell(OptionName(*opt)), cell(opt->get_description()));
  page += "\n## Subcommands\n\n";
  for (const Command& c : parser.table) {
    page += fmt::format("### `{}`\n\n", Usage(*c.app));
    page += "```\n" + CommandBody(*c.app) + "```\n\n";
  }
  for (const ReferenceSection& section : kBehaviour)
    page += fmt::format("## {}\n\n", section.title) + MarkdownProse(section.text) + "\n";
  page += "## Sessions\n\n```\n" + std::string(kSessionHelp).substr(1) + "```\n\n";
  page += "## Faults\n\n```\n" + FaultHelp() + "\n" + kCardCommandsNote + "```\n\n";
  page += "## Numbers\n\n" + MarkdownProse(kNumbersHelp) + "\n";
  page +=
      "## Exit status\n\nThe failed request's sense data decides, in sg3_utils' categories.\n\n"
      "| status | meaning |\n| --- | --- |\n" +
      ExitStatusList("| {} | {} |\n") + "\n";
  page += "## Environment\n\n";
  for (const ReferenceSection& variable : kEnvironment)
    page += fmt::format("- `{}`: {}", variable.title, variable.text);
  page += "\n## Examples\n\n" + MarkdownProse(kExamples);
  page += "\n## See also\n\n" + std::string(kSeeAlso);
  return page;
}

int Main(std::span<const char* const> args, std::ostream& out, std::ostream& err) {
  Parser parser;
  CLI::App& app = parser.app;
  // Looked for before parsing, so that even usage errors come out as a JSON document.
  const bool json = Wants(args, "--json");
  Output output(out, err, json);

  // The subcommand is looked up first, so that an unknown one is named and
  // `help` works like `--help`.
  const std::vector<std::string> names = CommandNames(parser.table);
  // Looked up before CLI11 parses, so that `help` and unknown names are handled with sdctl's own
  // messages and suggestions.
  const std::optional<std::size_t> word = FirstWord(app, args);
  if (word) {
    const std::string name = args[*word];
    // "help" is no table entry: `help NAME` prints that subcommand's help, and `help` on its own
    // prints the top-level help.
    if (name == "help") {
      if (*word + 1 < args.size()) {
        const Command* c = FindCommand(parser.table, args[*word + 1]);
        if (c == nullptr)
          return UsageError(
              output, "help",
              fmt::format("there is no subcommand '{}'{}", args[*word + 1], Suggestions(args[*word + 1], names)));
        return Help(output, CommandHelp(*c->app));
      }
      return Help(output, app.help());
    }
    // Any first word that is not a table entry is refused here with suggestions, before CLI11 sees
    // it.
    if (FindCommand(parser.table, name) == nullptr)
      return UsageError(
          output, "",
          fmt::format("'{}' is not a subcommand{} (`sdctl help` lists them)", name, Suggestions(name, names)));
  }

  try {
    // CLI11 reports help and version requests as exceptions; they are caught before ParseError so
    // that they print their text with status 0.
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::CallForHelp&) {
    const CLI::App* command = ParsedCommand(app);
    return Help(output, command ? CommandHelp(*command) : app.help());
  } catch (const CLI::CallForAllHelp&) {
    return Help(output, app.help());
  } catch (const CLI::CallForVersion&) {
    return Help(output, std::string(kVersion) + "\n");
  } catch (const CLI::ParseError& e) {
    const CLI::App* command = ParsedCommand(app);
    // The words after the program name, for DescribeParseError's check for an option given twice.
    const std::vector<std::string> words(args.begin() + 1, args.end());
    return UsageError(output, command ? command->get_name() : "", DescribeParseError(e, command, words));
  }

  const Command* chosen = nullptr;
  // The last table entry that was parsed; require_subcommand(1) makes a null result unlikely, but
  // it is still refused with a usage error.
  for (const Command& command : parser.table)
    if (command.app->parsed()) chosen = &command;
  if (chosen == nullptr) return UsageError(output, "", "no subcommand given (`sdctl help` lists them)");

  // `sdctl --size 16M image create F` means the same as `image create F --size 16M`.
  for (const char* shared : {"--size", "--block-length"}) {
    // Copies a global --size or --block-length into the subcommand's own option of the same name
    // when that one was not given, and runs its callback so that the bound value is set.
    CLI::Option* own = chosen->app->get_option_no_throw(shared);
    const CLI::Option* global = app.get_option(shared);
    if (own != nullptr && own->count() == 0 && global->count() > 0) {
      own->add_result(global->as<std::string>());
      own->run_callback();
    }
  }
  // The option was given but its value is empty, which would otherwise mean a card held in memory.
  if (app.get_option("--image")->count() > 0 && parser.options.card.image.empty())
    return UsageError(
        output, chosen->app->get_name(),
        "--image needs a file name (an empty one was given; leave --image out for a card held in memory)");

  // Quiet is set only now, after parsing; errors before this point are written regardless of
  // --quiet.
  output.SetQuiet(parser.options.quiet);
  nlohmann::json& doc = output.Document();
  doc["command"] = chosen->app->get_name();
  ExitStatus status = RunCommand(*chosen, parser.options, output, doc);
  doc["exit_status"] = ToInt(status);
  doc["exit_meaning"] = ExitStatusMeaning(status);
  // Finish returning false turns only a success into kFileError; an earlier failure keeps its own
  // status.
  if (!output.Finish() && status == ExitStatus::kSuccess) status = ExitStatus::kFileError;
  return ToInt(status);
}

}  // namespace sdctl
