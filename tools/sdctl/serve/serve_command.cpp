// `sdctl serve`: the driver's disk as LUN 0 of an iSCSI target.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "tools/sdctl/cli.h"
#include "tools/sdctl/serve/bench_backend.h"
#include "tools/sdctl/serve/server.h"

namespace sdctl {
namespace {

// Only the first line is kept, without its newline. An empty file yields an empty secret, which
// Serve rejects when --chap-user is set.
std::string ReadSecret(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw Failure(ExitStatus::kFileError, fmt::format("--chap-secret-file {}: cannot be read", path));
  std::string secret;
  std::getline(file, secret);
  return secret;
}

// iSCSI names: "iqn." with a date and a reversed domain name, "eui." with 16
// hex digits, or "naa." with 16 or 32; at most 223 bytes of lower-case
// letters, digits, '-', '.' and ':'.
constexpr std::size_t kMostNameLength = 223;
constexpr std::size_t kEuiDigits = 16;
constexpr std::size_t kNaaShortDigits = 16, kNaaLongDigits = 32;
// The shortest CHAP secret the iSCSI standard accepts, in bytes.
constexpr std::size_t kLeastSecretLength = 12;

// Empty text is not a run of hex digits.
bool HexDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Why `name` is not an iSCSI name, or "" when it is one.
std::string NameFault(const std::string& name) {
  // Length is checked first, then each character. An upper-case letter such as the 'O' in
  // "iqn.2024-01.Org" fails here, before the prefix rules are checked.
  if (name.size() > kMostNameLength) return fmt::format("it is longer than {} bytes", kMostNameLength);
  for (const char c : name)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' ||
          c == '.' || c == ':'))
      return fmt::format("'{}' is not allowed (lower-case letters, digits, '-', '.' and ':' are)", c);
  const std::string_view text(name);
  if (text.starts_with("iqn.")) {
    // iqn.YYYY-MM.reversed.domain[:anything]
    const std::string_view date = text.substr(4, 7);
    const bool dated = date.size() == 7 && date[4] == '-' &&
                       std::all_of(date.begin(), date.begin() + 4,
                                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
                       std::isdigit(static_cast<unsigned char>(date[5])) &&
                       std::isdigit(static_cast<unsigned char>(date[6]));
    // Thirteen bytes require at least one character after the dot at index 11, so "iqn.2024-01.o"
    // is the shortest name accepted.
    if (!dated || text.size() < 13 || text[11] != '.')
      return "an iqn. name goes on with a date and a reversed domain name (iqn.2024-01.org.example:disk)";
    return "";
  }
  if (text.starts_with("eui."))
    return text.size() == 4 + kEuiDigits && HexDigits(text.substr(4)) ? "" : "an eui. name has 16 hex digits";
  if (text.starts_with("naa.")) {
    const std::string_view digits = text.substr(4);
    return (digits.size() == kNaaShortDigits || digits.size() == kNaaLongDigits) && HexDigits(digits)
               ? ""
               : "a naa. name has 16 or 32 hex digits";
  }
  // A name made of allowed characters but with none of the three prefixes is refused.
  return "it starts with none of iqn., eui. and naa.";
}

// Checks run in order: the secret file, then pairing of the CHAP user with a secret, then the
// target name, then the secret's length. The first failure ends the command.
ExitStatus Serve(Context& ctx, ServeOptions options, const std::string& secret_file) {
  // A --chap-secret-file replaces any --chap-secret.
  if (!secret_file.empty()) options.target.chap_secret = ReadSecret(secret_file);
  if (options.target.chap_user.empty() != options.target.chap_secret.empty())
    throw Failure(ExitStatus::kUsage, "CHAP needs both --chap-user and a secret (--chap-secret or --chap-secret-file)");
  if (const std::string fault = NameFault(options.target.target_name); !fault.empty())
    throw Failure(ExitStatus::kUsage,
                  fmt::format("--target-name {} is not an iSCSI name: {}", options.target.target_name, fault));
  // Secret length is checked only when a secret is present, and must be at least 12 bytes.
  if (!options.target.chap_secret.empty() && options.target.chap_secret.size() < kLeastSecretLength)
    throw Failure(ExitStatus::kUsage, fmt::format("the CHAP secret has {} bytes: iSCSI asks for at least {} (RFC 7143)",
                                                  options.target.chap_secret.size(), kLeastSecretLength));
  const auto log = [](const std::string& line) { std::cerr << "sdctl serve: " << line << std::endl; };
  // The backend logs per-CDB lines only with --verbose. The server always receives `log`, so
  // signal lines appear either way.
  BenchBackend backend(ctx.session, options.verbose ? std::function<void(const std::string&)>(log) : nullptr);
  Server server(options, backend, log);
  // Blocks until SIGINT, SIGTERM or Stop. The first callback runs once the socket listens; the
  // second runs on every SIGUSR1.
  server.Run(
      [&](const std::string& address) {
        ctx.out.Say("Serving {} on {} (LUN 0: the driver's disk{})", options.target.target_name, address,
                    options.target.ChapRequired() ? ", CHAP required" : "");
        ctx.doc["listening"] = address;
        // Scripts connect as soon as the target listens: with --json the
        // address comes at once, as a line of its own before the document.
        if (ctx.out.Json()) ctx.out.Out() << nlohmann::json{{"listening", address}}.dump() << '\n';
        // Both streams are flushed before Run enters the event loop, so a script reading stdout
        // sees the address while the target is serving.
        ctx.out.Out().flush();
        std::cout.flush();
      },
      [&] {
        // With no card in the slot, SwapCard returns false and nothing is logged.
        if (!backend.SwapCard()) return;
        const std::string& image = ctx.session.Card().image;
        // The new card lives only in memory. The image file keeps the first card's data, so writes
        // made after a swap are lost at exit.
        log(image.empty()
                ? "SIGUSR1: card swapped for another held in memory; what clients write to it is gone at exit"
                : fmt::format("SIGUSR1: card swapped for another held in memory; what clients write to it is gone "
                              "at exit, and the image {} keeps the first card's data",
                              image));
      });
  // Run has returned at this point, so both counts are final.
  ctx.out.Say("Stopped after {} connections and {} requests", server.Connections(), backend.Requests());
  ctx.doc["connections"] = server.Connections();
  ctx.doc["requests"] = backend.Requests();
  return ExitStatus::kSuccess;
}

}  // namespace

void AddServeCommand(CLI::App& app, CommandTable& table) {
  // Parsed values land in a shared State owned by the command lambda, because CLI11 writes the
  // options during parsing and Serve reads them later.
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
  // Serve receives a copy of the options, so the secret read from a file does not change the
  // parsed state.
  table.push_back({serve, [state](Context& ctx) { return Serve(ctx, state->options, state->secret_file); }});
}

}  // namespace sdctl
