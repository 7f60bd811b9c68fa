#include "tools/sdctl/cli.h"

#include <CLI/CLI.hpp>
#include <exception>
#include <map>
#include <memory>

#include "tools/sdctl/faults.h"

namespace sdctl {
namespace {

constexpr const char* kDescription =
    "sdctl: the companion program of the SD host controller miniport driver.\n"
    "It loads the driver into the test bench (simulated port driver, controller\n"
    "and card) and talks to it as an application would: disk requests, and the\n"
    "vendor control interface over either path. Every invocation starts a fresh\n"
    "bench; `session` runs several steps on one.";

constexpr const char* kSessionHelp = R"(
Sessions: `sdctl [global options] session [--keep-going] STEP...` runs its
steps on one bench, in order, and stops at the first step that fails
(--keep-going runs them all). A step is a subcommand with its arguments and
options; a new step starts at the next subcommand name, or after a lone ','.
Steps may carry --path, --exclusive and --shared; the other global options
go before `session`. `wait DURATION` lets virtual time pass. Example:
  sdctl session lock pass-read 0 512 unlock
The card operations of the vendor interface go over the exclusive opcode
while sdctl holds the lock it took in the session, over the shared one
otherwise (--exclusive and --shared choose).
)";

// Names of the subcommands a session may not run as steps.
constexpr const char* kNotInSession[] = {"demo", "session"};

void AddCardOptions(CLI::App& app, GlobalOptions& options) {
  app.add_flag("--json", options.json, "Print one JSON document on stdout instead of text");
  app.add_option("--image", options.card.image,
                 "Card image file the card reads and writes in place (created when absent; default: "
                 "the embedded 64 MiB SD card held in memory)")
      ->type_name("PATH");
  app.add_option("--card", options.card.kind, "Card in the slot")
      ->check(CLI::IsMember({"sd", "mmc", "none"}))
      ->type_name("sd|mmc|none")
      ->capture_default_str();
  app.add_option("--size", options.card.size,
                 "Card capacity: bytes, or with K, M or G (default 64M, or the image file's size)")
      ->type_name("SIZE");
  app.add_option("--block-length", options.card.block_length, "Card block length (READ_BL_LEN 9, 10 or 11)")
      ->check(CLI::IsMember({512u, 1024u, 2048u}))
      ->type_name("512|1024|2048")
      ->capture_default_str();
  app.add_flag("--write-protect", options.card.write_protect, "Slide the card's write-protect tab on");
  app.add_option("--read-access", options.card.read_access,
                 "The card's read access time, from a read command to its first block (default 100us)")
      ->type_name("TIME");
  app.add_option("--write-busy", options.card.write_busy,
                 "The card's programming time after each block written (default 250us)")
      ->type_name("TIME");
  app.add_option("--timeout", options.card.timeout,
                 "Seconds the port driver gives each request before it resets the bus (default 10)")
      ->type_name("SECONDS")
      ->check(CLI::Range(1u, 3600u));
  app.add_option("--fault", options.card.faults, "Arm a fault on the bench (repeatable; see Faults below)")
      ->type_name("FAULT")
      ->allow_extra_args(false);
}

// A session step: its own parser, whose subcommands hold the step's options.
struct Step {
  std::vector<std::string> tokens;
  std::unique_ptr<CLI::App> app;
  CommandTable table;
  RequestOptions request;
  const Command* command = nullptr;
};

void AddWaitCommand(CLI::App& app, CommandTable& table) {
  auto duration = std::make_shared<std::string>();
  CLI::App* wait = app.add_subcommand("wait", "Let virtual time pass (sessions only)");
  wait->add_option("duration", *duration, "How long: 5ms, 250us, 1s")->required();
  table.push_back({wait, [duration](Context& ctx) {
                     const sim::Time t = ParseDuration(*duration);
                     ctx.session.Bench().port.RunFor(t);
                     ctx.out.Say("Waited {} of virtual time", *duration);
                     ctx.doc["waited_ns"] = t;
                     return ExitStatus::kSuccess;
                   }});
}

void AddStepCommands(CLI::App& app, CommandTable& table) {
  AddInfoCommand(app, table);
  AddDiskCommands(app, table);
  AddVendorCommands(app, table);
  AddWaitCommand(app, table);
}

std::unique_ptr<Step> ParseStep(std::vector<std::string> tokens, const RequestOptions& defaults) {
  auto step = std::make_unique<Step>();
  step->tokens = tokens;
  step->request = defaults;
  step->app = std::make_unique<CLI::App>("a session step", "step");
  AddRequestOptions(*step->app, step->request);
  step->app->fallthrough();
  step->app->require_subcommand(1);
  AddStepCommands(*step->app, step->table);
  std::vector<std::string> reversed(tokens.rbegin(), tokens.rend());
  step->app->parse(reversed);  // throws CLI::ParseError
  for (const Command& command : step->table)
    if (command.app->parsed()) step->command = &command;
  return step;
}

std::string Join(const std::vector<std::string>& tokens) {
  std::string text;
  for (const auto& token : tokens) text += (text.empty() ? "" : " ") + token;
  return text;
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
  std::vector<std::vector<std::string>> split;
  bool need_command = true;
  for (const std::string& token : tokens) {
    if (token == ",") {
      need_command = true;
      continue;
    }
    if (is_command(token) || need_command) {
      if (!is_command(token))
        throw Failure(ExitStatus::kUsage, fmt::format("session: '{}' is not a step (a subcommand name)", token));
      split.emplace_back();
      need_command = false;
    }
    split.back().push_back(token);
  }
  if (split.empty()) throw Failure(ExitStatus::kUsage, "session: no steps given");

  // Every step is parsed before the first one runs.
  std::vector<std::unique_ptr<Step>> steps;
  for (std::size_t i = 0; i < split.size(); ++i) {
    try {
      steps.push_back(ParseStep(split[i], ctx.request));
    } catch (const CLI::ParseError& e) {
      throw Failure(ExitStatus::kUsage, fmt::format("session step {} ({}): {}", i + 1, Join(split[i]), e.what()));
    }
  }

  ExitStatus first_failure = ExitStatus::kSuccess;
  ctx.doc["steps"] = nlohmann::json::array();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Step& step = *steps[i];
    nlohmann::json doc = nlohmann::json::object();
    doc["step"] = i + 1;
    doc["command"] = step.command->app->get_name();
    doc["arguments"] = step.tokens;
    ctx.out.Say("[{}] {}", i + 1, Join(step.tokens));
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
    if (status != ExitStatus::kSuccess) {
      if (first_failure == ExitStatus::kSuccess) first_failure = status;
      if (!keep_going) {
        ctx.out.Say("Session stopped at step {}: exit status {} ({})", i + 1, ToInt(status),
                    ExitStatusMeaning(status));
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
  session->prefix_command();
  session->allow_extras();
  session->fallthrough(false);
  table.push_back({session, [state, session](Context& ctx) {
                     return RunSession(ctx, session->remaining(), state->keep_going);
                   }});
}

}  // namespace

void AddRequestOptions(CLI::App& app, RequestOptions& options) {
  const std::map<std::string, Path> paths{{"ioctl", Path::kIoctl}, {"cdb", Path::kCdb}};
  app.add_option("--path", options.path,
                 "Path of vendor requests: an SRB_IO_CONTROL packet (ioctl) or a vendor CDB (cdb)")
      ->transform(CLI::CheckedTransformer(paths, CLI::ignore_case))
      ->type_name("ioctl|cdb")
      ->default_str("ioctl");
  CLI::Option* exclusive = app.add_flag_callback(
      "--exclusive", [&options] { options.route = Route::kExclusive; },
      "Send card operations through the exclusive pass-through opcode (0xD0)");
  CLI::Option* shared = app.add_flag_callback(
      "--shared", [&options] { options.route = Route::kShared; },
      "Send card operations through the shared pass-through opcode (0xD3)");
  exclusive->excludes(shared);
}

int Main(std::span<const char* const> args, std::ostream& out, std::ostream& err) {
  CLI::App app{kDescription, "sdctl"};
  GlobalOptions options;
  AddCardOptions(app, options);
  AddRequestOptions(app, options.request);
  app.footer(std::string(kSessionHelp) + "\n" + FaultHelp() +
             "\nExit status: 0 success, 1 usage error, 2 not ready, 3 medium or hardware error,\n"
             "5 illegal request, 6 unit attention, 7 data protect, 11 aborted command,\n"
             "14 miscompare, 15 a file (or the adapter) cannot be opened, 26 busy, 33 timeout,\n"
             "98 another sense key, 99 any other failure.");
  // Global options may also follow the subcommand.
  app.fallthrough();
  app.require_subcommand(1);

  CommandTable table;
  AddDemoCommand(app, table);
  AddServeCommand(app, table);
  AddStepCommands(app, table);
  AddSessionCommand(app, table);

  try {
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, out, err);
    return code == 0 ? ToInt(ExitStatus::kSuccess) : ToInt(ExitStatus::kUsage);
  }

  const Command* chosen = nullptr;
  for (const Command& command : table)
    if (command.app->parsed()) chosen = &command;
  if (chosen == nullptr) return ToInt(ExitStatus::kUsage);  // unreachable: a subcommand is required

  Output output(out, err, options.json);
  nlohmann::json& doc = output.Document();
  doc["command"] = chosen->app->get_name();
  ExitStatus status = ExitStatus::kOtherError;
  std::unique_ptr<Session> session;
  try {
    session = std::make_unique<Session>(options.card);
    session->Load();
    Context ctx{*session, options.request, output, doc};
    status = chosen->run(ctx);
  } catch (const Failure& f) {
    output.Warn("{}: {}", chosen->app->get_name(), f.what());
    doc["error"] = f.what();
    status = f.Status();
  } catch (const std::exception& e) {
    output.Warn("{}: {}", chosen->app->get_name(), e.what());
    doc["error"] = e.what();
    status = ExitStatus::kOtherError;
  }
  if (session) {
    const std::vector<std::string> violations = session->TakeViolations();
    for (const std::string& line : violations) output.Warn("{}", line);
    if (!violations.empty()) {
      doc["violations"] = violations;
      if (status == ExitStatus::kSuccess) status = ExitStatus::kOtherError;
    }
  }
  doc["exit_status"] = ToInt(status);
  doc["exit_meaning"] = ExitStatusMeaning(status);
  output.Finish();
  return ToInt(status);
}

}  // namespace sdctl
