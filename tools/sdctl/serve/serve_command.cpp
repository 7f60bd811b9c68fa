// `sdctl serve`: the driver's disk as LUN 0 of an iSCSI target.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "tools/sdctl/cli.h"
#include "tools/sdctl/serve/bench_backend.h"
#include "tools/sdctl/serve/server.h"

namespace sdctl {
namespace {

std::string ReadSecret(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw Failure(ExitStatus::kFileError, fmt::format("--chap-secret-file {}: cannot be read", path));
  std::string secret;
  std::getline(file, secret);
  return secret;
}

ExitStatus Serve(Context& ctx, ServeOptions options, const std::string& secret_file) {
  if (!secret_file.empty()) options.target.chap_secret = ReadSecret(secret_file);
  if (options.target.chap_user.empty() != options.target.chap_secret.empty())
    throw Failure(ExitStatus::kUsage, "CHAP needs both --chap-user and a secret (--chap-secret or --chap-secret-file)");
  const auto log = [](const std::string& line) { std::cerr << "sdctl serve: " << line << std::endl; };
  BenchBackend backend(ctx.session, options.verbose ? std::function<void(const std::string&)>(log) : nullptr);
  Server server(options, backend, log);
  server.Run(
      [&](const std::string& address) {
        ctx.out.Say("Serving {} on {} (LUN 0: the driver's disk{})", options.target.target_name, address,
                    options.target.ChapRequired() ? ", CHAP required" : "");
        ctx.doc["listening"] = address;
        std::cout.flush();
      },
      [&] { backend.SwapCard(); });
  ctx.out.Say("Stopped after {} connections and {} requests", server.Connections(), backend.Requests());
  ctx.doc["connections"] = server.Connections();
  ctx.doc["requests"] = backend.Requests();
  return ExitStatus::kSuccess;
}

}  // namespace

void AddServeCommand(CLI::App& app, CommandTable& table) {
  struct State {
    ServeOptions options;
    std::string secret_file;
  };
  auto state = std::make_shared<State>();
  CLI::App* serve = app.add_subcommand(
      "serve", "Serve the driver's disk as LUN 0 of an iSCSI target until SIGINT or SIGTERM (SIGUSR1 swaps the card)");
  serve->add_option("--listen", state->options.listen, "Address and port to listen on")
      ->type_name("ADDR:PORT")
      ->capture_default_str();
  serve->add_option("--target-name", state->options.target.target_name, "The target's iSCSI name")
      ->capture_default_str();
  serve->add_option("--chap-user", state->options.target.chap_user, "Refuse logins that do not pass CHAP as this user");
  serve->add_option("--chap-secret", state->options.target.chap_secret, "The CHAP secret");
  serve->add_option("--chap-secret-file", state->secret_file, "Read the CHAP secret from the first line of a file")
      ->type_name("PATH");
  serve->add_flag("-v,--verbose", state->options.verbose, "Log each CDB with its status and sense key to stderr");
  table.push_back({serve, [state](Context& ctx) { return Serve(ctx, state->options, state->secret_file); }});
}

}  // namespace sdctl
