// The files sdctl reads and writes beside the card image: inputs and
// outputs named on the command line ("-" for standard input or output),
// every write and close checked, and the card image itself held under an
// advisory lock so that two sdctl processes never work on one image at once.
#ifndef TOOLS_SDCTL_FILES_H
#define TOOLS_SDCTL_FILES_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace sdctl {

// A file's identity: the device and inode it lives on, whatever path or
// link leads to it.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};
// The identity of what `path` names, or nothing when it does not exist.
std::optional<FileId> Identify(const std::string& path);

// The card image file, opened and locked for the life of the object: an
// exclusive lock for a writable image, a shared one for a read-only image.
// Throws Failure: kFileError when the image cannot be opened (an image must
// exist unless `create` is given, and a read-only one must exist), kBusy
// when another process holds a conflicting lock.
class ImageLock {
 public:
  ImageLock(const std::string& path, bool read_only, bool create);
  ~ImageLock();
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;
  const FileId& Id() const { return id_; }

 private:
  int fd_ = -1;
  FileId id_;
};

// The whole of an input file, or of standard input for "-". Throws
// Failure(kFileError) naming the file and the reason (a directory, a file
// that cannot be opened or read).
std::vector<std::uint8_t> ReadInput(const std::string& path);

// An input file (or standard input for "-") read in pieces, so that an
// endless source (/dev/zero, a pipe) never fills memory. Throws
// Failure(kFileError) naming the file and the reason.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The size of a regular file; nothing for a pipe, a terminal or a device.
  std::optional<std::uint64_t> Size() const { return size_; }
  // Fills `into` as far as the input goes; returns the bytes read (fewer
  // only at the end of the input, or when a signal stopped the wait).
  std::size_t Read(std::span<std::uint8_t> into);
  // Whether the input holds at least one more byte (which it consumes).
  bool More();
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  int fd_ = -1;
  bool standard_ = false;
  std::optional<std::uint64_t> size_;
};

// An output file (or standard output for "-", through `stdout_stream`),
// written in pieces. Every write and the close are checked: a short or
// failed write throws Failure(kFileError) naming the file and the reason.
class OutputFile {
 public:
  OutputFile(const std::string& path, std::ostream& stdout_stream);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void Write(std::span<const std::uint8_t> bytes);
  // Flushes and closes; throws as Write does.
  void Close();
  std::uint64_t Written() const { return written_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::ostream* stream_ = nullptr;  // standard output
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

// A whole output file at once.
void WriteOutput(const std::string& path, std::span<const std::uint8_t> bytes, std::ostream& stdout_stream);

}  // namespace sdctl

#endif  // TOOLS_SDCTL_FILES_H
