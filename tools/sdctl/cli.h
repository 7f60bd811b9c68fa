// sdctl's command line: the global options, the table of subcommands and
// the entry point that main() calls (and tests call with their own streams).
#ifndef TOOLS_SDCTL_CLI_H
#define TOOLS_SDCTL_CLI_H

#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "tools/sdctl/exit_status.h"
#include "tools/sdctl/output.h"
#include "tools/sdctl/session.h"

namespace CLI {
class App;
}

namespace sdctl {

// Options every subcommand sees.
struct GlobalOptions {
  bool json = false;       // --json: one JSON document on stdout
  bool quiet = false;      // --quiet: no progress line
  CardOptions card;        // the bench: card kind, size, image, faults
  RequestOptions request;  // how vendor requests travel
};

// What a subcommand works with: the session (a bench with the driver
// loaded), how vendor requests travel, where text goes and the JSON object
// that describes this command.
struct Context {
  Session& session;
  const RequestOptions& request;
  Output& out;
  nlohmann::json& doc;
};

// What a subcommand runs once the command line is parsed. Its own options
// live in state captured by the function.
using CommandFunction = std::function<ExitStatus(Context&)>;

struct Command {
  using FilesFunction = std::function<ExitStatus(Output&, nlohmann::json&)>;
  Command(CLI::App* command, CommandFunction function, bool writing = false)
      : app(command), run(std::move(function)), writes(writing) {}
  Command(CLI::App* command, FilesFunction function) : app(command), run_without_bench(std::move(function)) {}

  CLI::App* app;
  CommandFunction run;
  // A command that only works on files (image create, image info) runs
  // without a bench, through this instead of `run`.
  FilesFunction run_without_bench;
  // Sends something that may write to the card (refused on a read-only image).
  bool writes = false;
};

// Each group of subcommands registers itself with one of these.
using CommandTable = std::vector<Command>;
void AddDemoCommand(CLI::App& app, CommandTable& table);
void AddInfoCommand(CLI::App& app, CommandTable& table);
void AddDiskCommands(CLI::App& app, CommandTable& table);
void AddTransferCommands(CLI::App& app, CommandTable& table);
void AddRawCommands(CLI::App& app, CommandTable& table);
void AddVendorCommands(CLI::App& app, CommandTable& table);
void AddImageCommands(CLI::App& app, CommandTable& table);
void AddServeCommand(CLI::App& app, CommandTable& table);

// The options that choose how vendor requests travel (global, and again
// on each step of a session).
void AddRequestOptions(CLI::App& app, RequestOptions& options);

// The help of one subcommand: its usage, arguments and own options, and a
// pointer to the shared ones.
std::string CommandHelp(const CLI::App& command);
// The bash completion script and the manual page, made from the command table.
std::string BashCompletion();
std::string ManualPage();
// The reference in Markdown (docs/sdctl.md), made from the same table.
std::string ReferenceMarkdown();

// Parses `args` (args[0] is the program name), runs the chosen subcommand
// and returns the process exit status.
int Main(std::span<const char* const> args, std::ostream& out, std::ostream& err);

}  // namespace sdctl

#endif  // TOOLS_SDCTL_CLI_H
