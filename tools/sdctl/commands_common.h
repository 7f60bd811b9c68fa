// Helpers the subcommands share: showing a request's outcome, files, the
// disk's capacity, and the pass-through opcode to use.
#ifndef TOOLS_SDCTL_COMMANDS_COMMON_H
#define TOOLS_SDCTL_COMMANDS_COMMON_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sdctl/cli.h"
#include "tools/sdctl/vendor_wire.h"

namespace sdctl {

// Prints "WHAT: GOOD" (or the failure with its sense data in words) and
// records the request under doc["request"].
void ShowRequest(Context& ctx, std::string_view what, const RequestOutcome& outcome);

// Prints the vendor request's path, status, ReturnCode and status block, and
// records them in the document.
void ShowVendor(Context& ctx, std::string_view what, const VendorOutcome& outcome);

// Whole files named on the command line ("-": standard input or output),
// refused when they are the card image. Throw Failure(kFileError) naming the
// file and the reason.
std::vector<std::uint8_t> ReadFile(Context& ctx, const std::string& path);
void WriteFile(Context& ctx, const std::string& path, std::span<const std::uint8_t> data);
// Before anything is shown: an output file that is the card image is
// refused, and with "-" the text for a person moves to stderr (refused with
// --json, whose document is stdout's).
void PrepareOutput(Context& ctx, const std::string& path);

// READ CAPACITY(10).
struct Capacity {
  std::uint32_t last_lba = 0;
  std::uint32_t block_length = 0;
  std::uint64_t Blocks() const { return std::uint64_t{last_lba} + 1; }
  std::uint64_t Bytes() const { return Blocks() * block_length; }
};
struct CapacityOutcome {
  RequestOutcome request;
  std::optional<Capacity> capacity;
};
CapacityOutcome ReadCapacity(Session& session);

// CDBs of the block commands: the bench builds them as the tests do.
using sim::Cdb10;
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;

// The disk's sector: what a byte offset on the command line counts in
// when no READ CAPACITY has said otherwise.
constexpr std::uint32_t kSectorLength = 512;

// The most a request may carry: the port configuration's maximum transfer length.
constexpr std::uint32_t kMaxTransfer = 64 * 1024;

// The pass-through opcode for a card operation.
std::uint8_t PassThroughOpcode(const Context& ctx);

// Runs a pass-through sub-operation with a data area of `area_length` bytes
// (initialised from `area`).
VendorOutcome PassThrough(Context& ctx, std::uint8_t sub_operation, std::uint32_t argument, std::uint32_t area_length,
                          std::vector<std::uint8_t> area = {});

// The adapter context as the driver holds it, from the diagnostic dump.
// Shows the failed request and sets `status` when there is none.
std::optional<AdapterContext> DumpAdapterContext(Context& ctx, ExitStatus& status);

// The largest data area a request on this path may carry.
std::uint32_t MaxDataArea(Path path);

// "64.0 MiB".
std::string MiB(std::uint64_t bytes);

}  // namespace sdctl

#endif  // TOOLS_SDCTL_COMMANDS_COMMON_H
