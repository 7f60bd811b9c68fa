// One bench with the driver loaded into it, and the requests sdctl sends
// through its port driver. Every sdctl invocation builds one session; the
// `session` subcommand runs several steps on the same one.
#ifndef TOOLS_SDCTL_SESSION_H
#define TOOLS_SDCTL_SESSION_H

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "tools/sdctl/exit_status.h"
#include "tools/sdctl/faults.h"
#include "tools/sdctl/files.h"
#include "tools/sdctl/sense_text.h"

namespace sdctl {

// The bench: which card, on which image, with which faults.
struct CardOptions {
  std::string image;                // --image: card image file; empty: held in memory
  std::string kind = "sd";          // --card: sd, mmc or none
  std::string size;                 // --size: bytes (K, M, G suffixes); empty: 64M or the file's size
  std::string block_length;         // --block-length: 512, 1024 or 2048; empty: the smallest the size allows
  bool write_protect = false;       // --write-protect: the slot's write-protect tab
  std::string read_access;          // --read-access: from a read command to its first block (5ms, 100us)
  std::string write_busy;           // --write-busy: the card's programming time after each block written
  std::vector<std::string> faults;  // --fault descriptions
  std::string timeout;              // --timeout: seconds each request may take; empty: the port's default (10 s)
  bool read_only = false;           // --read-only: the image is opened read-only, writing commands refused
  bool cold = false;                // --cold: the bench exactly as it powers up, no first probe
  bool create = false;              // --create: a missing image is made (zeros, --size or 64M)
};

// The card a size and block length make: the capacity in bytes and the
// block length, checked against what the card's CSD can describe.
struct CardShape {
  std::uint64_t capacity = 0;
  unsigned block_length = 0;
};
// Block lengths the card takes, and the largest card.
inline constexpr unsigned kBlockLengths[] = {512, 1024, 2048};
// Throws Failure(kUsage) with the sizes that would work. With no block
// length given, the smallest that can describe the size is chosen.
CardShape ChooseShape(std::uint64_t size, const std::string& block_length);
unsigned ParseBlockLength(const std::string& text);

// How vendor requests travel.
enum class Path { kIoctl, kCdb };
// Which pass-through opcode carries the card operations: the exclusive one
// while this session holds the lock, the shared one otherwise (kAuto).
enum class Route { kAuto, kExclusive, kShared };

struct RequestOptions {
  Path path = Path::kIoctl;
  Route route = Route::kAuto;
  // --ignore-change: a block command goes on after the disk reported that
  // the card in the slot has changed.
  bool ignore_change = false;
};

const char* PathName(Path path);

// "WHAT would write to the card, and the image PATH is open read-only".
std::string ReadOnlyRefusal(const std::string& what, const std::string& image);

// A request after completion, with what the caller needs to judge it.
struct RequestOutcome {
  sim::RequestPtr request;
  std::optional<SenseData> sense;  // after CHECK CONDITION
  ExitStatus status = ExitStatus::kOtherError;
  sim::Time virtual_time = 0;  // from start to completion

  bool Succeeded() const { return status == ExitStatus::kSuccess; }
  // "GOOD", "CHECK CONDITION (Not Ready: Medium not present)", "timed out", ...
  std::string Summary() const;
  nlohmann::json Json() const;
};

// What loading the driver did.
struct LoadReport {
  std::uint32_t entry_status = 0;            // what DriverEntry returned
  std::uint32_t find_adapter = 0;            // HwFindAdapter's result
  bool initialized = false;                  // HwInitialize returned TRUE
  sim::Time virtual_time = 0;                // the load's virtual time
  std::vector<sim::CommandRecord> commands;  // what the card received during the load
};

class Session {
 public:
  // Builds the bench. Throws Failure: kUsage for a card that cannot be
  // built as asked, kFileError for an image file that cannot be opened.
  explicit Session(const CardOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Loads the driver, arming the faults at their moments. Unless the
  // bench is cold, the disk is then probed once as the operating system
  // does when the adapter appears (TEST UNIT READY, and REQUEST SENSE
  // after its CHECK CONDITION), which takes the power-on unit attention.
  const LoadReport& Load();
  const LoadReport& Loaded() const { return load_; }

  sim::Bench& Bench() { return *bench_; }
  const CardOptions& Card() const { return options_; }

  // Runs a request to completion. After a CHECK CONDITION whose sense the
  // port did not fetch, asks for it with REQUEST SENSE.
  RequestOutcome Execute(const sim::RequestPtr& request);
  // A SCSI request at target 0, LUN 0; `out` is the data sent (resized to `length`).
  RequestOutcome Scsi(const std::vector<std::uint8_t>& cdb, std::uint32_t length, std::vector<std::uint8_t> out = {});

  // The vendor lock as this session last left it (taken and released
  // through sdctl's own lock and unlock).
  bool LockHeld() const { return lock_held_; }
  void SetLockHeld(bool held) { lock_held_ = held; }

  // Violations the bench saw since the last call, one line each.
  std::vector<std::string> TakeViolations();

  // The faults armed that have not fired (yet), as they were written.
  std::vector<std::string> UnfiredFaults() const;

  // Throws Failure(kUsage) when `path` (an input or output file named on
  // the command line; "-" for standard input or output) is the card image.
  void RefuseImage(const std::string& path, const char* role) const;
  // Throws Failure(kDataProtect) when the image is open read-only.
  void RefuseWrite(const std::string& what) const;
  bool ReadOnly() const { return options_.read_only && !options_.image.empty(); }

 private:
  void Probe();
  CardOptions options_;
  std::unique_ptr<ImageLock> image_lock_;
  std::vector<Fault> faults_;
  std::vector<ArmedFault> armed_;
  std::unique_ptr<sim::Bench> bench_;
  LoadReport load_;
  bool loaded_ = false;
  bool lock_held_ = false;
  std::size_t violations_seen_ = 0;
  ULONG timeout_seconds_ = 0;  // 0: the port's default
};

}  // namespace sdctl

#endif  // TOOLS_SDCTL_SESSION_H
