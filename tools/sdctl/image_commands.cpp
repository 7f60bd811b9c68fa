// Card image files: create one of a size a card can have, and tell what a
// file would make as a card. Neither needs a bench.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

#include "sim/cards.h"
#include "tools/sdctl/cli.h"
#include "tools/sdctl/commands_common.h"
#include "tools/sdctl/numbers.h"

namespace sdctl {
namespace {

// Used when --size is empty; ParseSize reads it as 64 MiB.
constexpr const char* kDefaultSize = "64M";

// CLI11 fills these strings at parse time, and the command reads them later; an empty string means
// the option was not given.
struct ImageOptions {
  std::string action;
  std::string file;
  std::string size;
  std::string block_length;
};

// Returns the smallest n with 2^n at least block_length: 512 gives 9, 1024 gives 10 and 2048 gives
// 11. Lengths that are not powers of two round up, so 600 gives 10.
unsigned ReadBlLenOf(unsigned block_length) {
  unsigned bits = 0;
  while ((1u << bits) < block_length) ++bits;
  return bits;
}

// Prints and returns one entry for each length in kBlockLengths, in that order, for which
// EncodeCapacity finds a C_SIZE and C_SIZE_MULT and the size is within kMaxCapacity. An empty
// array means no card has this size.
nlohmann::json Describe(Output& out, std::uint64_t size) {
  nlohmann::json lengths = nlohmann::json::array();
  for (const unsigned length : kBlockLengths) {
    const auto code = sim::EncodeCapacity(size, ReadBlLenOf(length));
    if (!code || size > sim::kMaxCapacity) continue;
    out.Say(" With {}-byte blocks: {} blocks, C_SIZE {}, C_SIZE_MULT {}", length, size / length, code->c_size,
            code->c_size_mult);
    lengths.push_back({{"block_length", length},
                       {"blocks", size / length},
                       {"c_size", code->c_size},
                       {"c_size_mult", code->c_size_mult}});
  }
  return lengths;
}

ExitStatus Create(Output& out, nlohmann::json& doc, const ImageOptions& o) {
  // The size is checked against kMaxCapacity, and ChooseShape settles the block length, before the
  // file is touched.
  const std::uint64_t size = ParseSize(o.size.empty() ? kDefaultSize : o.size, "--size", sim::kMaxCapacity);
  const CardShape shape = ChooseShape(size, o.block_length);
  // O_EXCL refuses an existing path, so an image is never truncated or overwritten.
  const int fd = ::open(o.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST)
      throw Failure(ExitStatus::kFileError,
                    fmt::format("{} exists already: sdctl creates only new images (remove it first)", o.file));
    throw Failure(ExitStatus::kFileError, fmt::format("cannot create {}: {}", o.file, std::strerror(errno)));
  }
  // Extends the empty file to the full capacity, and the new bytes read as zeros. errno is
  // captured before close can change it.
  const bool sized = ::ftruncate(fd, static_cast<off_t>(shape.capacity)) == 0;
  const int error = errno;
  const bool closed = ::close(fd) == 0;
  // If either step fails, the half-made file is removed. The message uses ftruncate's saved error
  // when sizing failed, and close's error otherwise.
  if (!sized || !closed) {
    ::unlink(o.file.c_str());
    throw Failure(ExitStatus::kFileError,
                  fmt::format("cannot size {}: {}", o.file, std::strerror(sized ? errno : error)));
  }
  out.Say("Created {}: {} bytes ({}) of zeros, for a card of {}-byte blocks", o.file, shape.capacity,
          MiB(shape.capacity), shape.block_length);
  // The hint is printed only when the chosen length is not the first entry of kBlockLengths.
  if (shape.block_length != kBlockLengths[0])
    out.Say(" sdctl chooses that block length for this size by itself; --block-length {} says so explicitly",
            shape.block_length);
  doc["file"] = o.file;
  doc["bytes"] = shape.capacity;
  doc["block_length"] = shape.block_length;
  return ExitStatus::kSuccess;
}

ExitStatus Info(Output& out, nlohmann::json& doc, const ImageOptions& o) {
  struct stat st {};
  if (::stat(o.file.c_str(), &st) != 0)
    throw Failure(ExitStatus::kFileError, fmt::format("cannot examine {}: {}", o.file, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) throw Failure(ExitStatus::kFileError, fmt::format("{} is not a regular file", o.file));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  out.Say("{}: {} bytes ({})", o.file, size, MiB(size));
  doc["file"] = o.file;
  doc["bytes"] = size;
  // Whether another process works on it now: a writer holds an exclusive
  // lock (a shared one cannot be had), readers hold shared ones (an
  // exclusive one cannot be had).
  bool writer = false, readers = false;
  // If the file cannot be opened, for example without read permission, both flags stay false and
  // the file is reported as not in use. An exclusive lock won by the probe is released by the
  // close.
  if (const int fd = ::open(o.file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      writer = errno == EWOULDBLOCK;
    } else {
      ::flock(fd, LOCK_UN);
      readers = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }
    ::close(fd);
  }
  doc["in_use"] = writer || readers;
  doc["held_by"] = writer ? "writer" : readers ? "readers" : "none";
  if (writer) out.Say(" In use: another sdctl holds it for writing");
  if (readers) out.Say(" In use: other sdctl processes read it (--read-only); a writer would be refused");
  const nlohmann::json lengths = Describe(out, size);
  doc["cards"] = lengths;
  // A size no card can have returns kFileError, even though the file facts and lock state are
  // already in doc.
  if (lengths.empty()) {
    out.Say(" No card has exactly this size: a card holds 2K to 2G as (1 to 4096) x (4, 8, ... 512) blocks");
    return ExitStatus::kFileError;
  }
  // front() is the first fitting length in kBlockLengths order.
  out.Say(" As --image, sdctl makes a card of {}-byte blocks unless --block-length chooses another listed here",
          lengths.front()["block_length"].get<unsigned>());
  return ExitStatus::kSuccess;
}

}  // namespace

void AddImageCommands(CLI::App& app, CommandTable& table) {
  // The options are shared so they outlive this function: CLI11 writes into them at parse time,
  // and the lambda reads them when the command runs.
  auto options = std::make_shared<ImageOptions>();
  CLI::App* image =
      app.add_subcommand("image", "Card image files: create a new one, or tell what a file makes as a card");
  image->add_option("ACTION", options->action, "create or info")->required();
  image->add_option("FILE", options->file, "The image file")->required();
  image->add_option("--size", options->size, "create: capacity, from 2K up to 2G (default 64M)")->type_name("SIZE");
  image
      ->add_option("--block-length", options->block_length,
                   "create: the block length the size must suit (default: the smallest that does)")
      ->type_name("512|1024|2048");
  // Dispatches on ACTION. info refuses the create-only options, and any other action is a usage
  // error.
  table.push_back({image, [options](Output& out, nlohmann::json& doc) {
                     if (options->action == "create") return Create(out, doc, *options);
                     if (options->action == "info") {
                       if (!options->size.empty() || !options->block_length.empty())
                         throw Failure(ExitStatus::kUsage, "image info takes no --size or --block-length");
                       return Info(out, doc, *options);
                     }
                     throw Failure(ExitStatus::kUsage, fmt::format("image '{}': say create or info", options->action));
                   }});
}

}  // namespace sdctl
