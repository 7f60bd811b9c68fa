// sdctl's command line: the global options, the table of subcommands and
// the entry point that main() calls (and tests call with their own streams).
#ifndef TOOLS_SDCTL_CLI_H
#define TOOLS_SDCTL_CLI_H

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "tools/sdctl/exit_status.h"
#include "tools/sdctl/output.h"

namespace CLI {
class App;
}

namespace sdctl {

// Options every subcommand sees.
struct GlobalOptions {
  bool json = false;  // --json: one JSON document on stdout
  std::string image;  // --image PATH: card image file; empty for the embedded default card
};

// What a subcommand runs once the command line is parsed. Its own options
// live in state captured by the function.
using CommandFunction = std::function<ExitStatus(const GlobalOptions&, Output&)>;

struct Command {
  CLI::App* app;
  CommandFunction run;
};

// Each subcommand registers itself with one of these (one file per subcommand).
using CommandTable = std::vector<Command>;
void AddDemoCommand(CLI::App& app, CommandTable& table);

// Parses `args` (args[0] is the program name), runs the chosen subcommand
// and returns the process exit status.
int Main(std::span<const char* const> args, std::ostream& out, std::ostream& err);

}  // namespace sdctl

#endif  // TOOLS_SDCTL_CLI_H
