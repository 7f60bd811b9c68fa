// sdctl demo: loads the driver into the simulated port driver with the
// embedded default card (a 64 MiB SD card held in memory) and shows, step by
// step and in words, what happened.
#include <CLI/CLI.hpp>

#include "tools/sdctl/cli.h"

namespace sdctl {
namespace {

ExitStatus RunDemo(const GlobalOptions& /*options*/, Output& output) {
  // The bench that bundles the virtual clock, the controller model, the card
  // model and the simulated port driver is not available yet, so there is
  // nothing to load the driver into.
  output.Say("sdctl demo: the test bench is not wired into sdctl yet; nothing to show.");
  output.Document()["bench_ready"] = false;
  output.Document()["steps"] = nlohmann::json::array();
  return ExitStatus::kSuccess;
}

}  // namespace

void AddDemoCommand(CLI::App& app, CommandTable& table) {
  CLI::App* demo = app.add_subcommand(
      "demo", "Load the driver on the embedded default card and show what happens");
  table.push_back({demo, RunDemo});
}

}  // namespace sdctl
