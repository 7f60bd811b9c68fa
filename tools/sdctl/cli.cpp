#include "tools/sdctl/cli.h"

#include <CLI/CLI.hpp>
#include <exception>

namespace sdctl {
namespace {

constexpr const char* kDescription =
    "sdctl: the companion program of the SD host controller miniport driver.\n"
    "It runs the driver in the test bench (simulated port driver, controller\n"
    "and card) and talks to it as an application would.";

}  // namespace

int Main(std::span<const char* const> args, std::ostream& out, std::ostream& err) {
  CLI::App app{kDescription, "sdctl"};
  GlobalOptions options;
  app.add_flag("--json", options.json, "Print one JSON document on stdout instead of text");
  app.add_option("--image", options.image,
                 "Card image file the card reads and writes in place (default: an embedded "
                 "64 MiB SD card held in memory)")
      ->type_name("PATH");
  // Global options may also follow the subcommand.
  app.fallthrough();
  app.require_subcommand(1);

  CommandTable table;
  AddDemoCommand(app, table);

  try {
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e, out, err);
    return code == 0 ? ToInt(ExitStatus::kSuccess) : ToInt(ExitStatus::kUsage);
  }

  Output output(out, err, options.json);
  for (const Command& command : table) {
    if (!command.app->parsed()) continue;
    ExitStatus status = ExitStatus::kOtherError;
    try {
      status = command.run(options, output);
    } catch (const std::exception& e) {
      output.Warn("{}: {}", command.app->get_name(), e.what());
      status = ExitStatus::kOtherError;
    }
    output.Finish();
    return ToInt(status);
  }
  return ToInt(ExitStatus::kUsage);  // unreachable: a subcommand is required
}

}  // namespace sdctl
