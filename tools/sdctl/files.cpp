/*
 * Opens, reads, writes and locks the files sdctl works with, and turns each failing system call
 * into a Failure. The Failure carries kFileError, or kBusy for a held lock, and a message naming
 * the file and the strerror reason. The path "-" maps to standard input or output, which is named
 * that way in messages and is never closed here. ImageLock keeps the image descriptor open so that
 * its flock lasts for the object's life. InputFile and OutputFile move data in pieces, and
 * InputFile::Read stops waiting once CaughtSignal reports a signal. ReadInput and WriteOutput
 * handle a whole file in one call.
 */
#include "tools/sdctl/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/sdctl/exit_status.h"
#include "tools/sdctl/interrupt.h"

namespace sdctl {
namespace {

// Compared as an exact string, so "./-" names a real file called "-".
constexpr const char* kStandardName = "-";
// ReadInput grows its buffer by this much, 64 KiB, before each read and trims it back to what
// arrived.
constexpr std::size_t kReadPiece = 64 * 1024;

// Takes the error number as a parameter because callers that close a descriptor first must save
// errno, since close may overwrite it.
[[noreturn]] void FileFailure(const std::string& what, const std::string& name, int error) {
  throw Failure(ExitStatus::kFileError, fmt::format("cannot {} {}: {}", what, name, std::strerror(error)));
}

// "-" becomes the caller's label, such as "standard input"; any other path is shown unchanged.
std::string Shown(const std::string& path, const char* standard) {
  return path == kStandardName ? std::string(standard) : path;
}

}  // namespace

// stat follows symbolic links, so a link and its target give equal FileIds. Any stat failure, not
// only a missing file, gives nullopt.
std::optional<FileId> Identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

ImageLock::ImageLock(const std::string& path, bool read_only, bool create) {
  // Only a writable open may create the file. Mode 0644 applies only when O_CREAT makes the file,
  // and umask reduces it.
  const int flags = read_only ? O_RDONLY : O_RDWR | (create ? O_CREAT : 0);
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  // A missing image points the user at `sdctl image create`; only the writable case mentions
  // --create, since a read-only open never creates.
  if (fd_ < 0 && errno == ENOENT)
    throw Failure(ExitStatus::kFileError,
                  fmt::format("card image {} does not exist: `sdctl image create {}` makes one{}", path, path,
                              read_only ? "" : " (or add --create)"));
  if (fd_ < 0 && errno == EISDIR)
    throw Failure(ExitStatus::kFileError, fmt::format("cannot use the card image {}: it is a directory", path));
  if (fd_ < 0) FileFailure(read_only ? "open the card image (read-only)" : "open the card image", path, errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) FileFailure("examine the card image", path, errno);
  // The identity comes from the open descriptor, so it describes the file actually locked.
  id_ = FileId{st.st_dev, st.st_ino};
  // The descriptor is closed by hand because the destructor does not run for a constructor that
  // throws.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw Failure(ExitStatus::kFileError,
                  fmt::format("cannot use the card image {}: {}", path,
                              S_ISDIR(st.st_mode) ? "it is a directory" : "it is no regular file"));
  }
  // LOCK_NB makes a conflicting lock fail at once instead of waiting. Any number of shared locks
  // can coexist, while an exclusive lock conflicts with every other holder. The lock belongs to
  // the open descriptor, so it lasts while fd_ stays open.
  if (::flock(fd_, (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    // errno is saved before close can change it.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK)
      throw Failure(ExitStatus::kBusy,
                    fmt::format("card image {} is in use by another process{}", path,
                                read_only ? " that may write to it" : " (two readers may share it with --read-only)"));
    FileFailure("lock the card image", path, error);
  }
}

ImageLock::~ImageLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::vector<std::uint8_t> ReadInput(const std::string& path) {
  const std::string name = Shown(path, "standard input");
  const bool standard = path == kStandardName;
  // Standard input is borrowed and never closed here; a descriptor opened for any other path is
  // closed on every exit.
  const int fd = standard ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) FileFailure("open", name, errno);
  struct stat st {};
  // A directory is refused before reading. If fstat fails, the failure is left for read to report.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!standard) ::close(fd);
    throw Failure(ExitStatus::kFileError, fmt::format("cannot read {}: it is a directory", name));
  }
  std::vector<std::uint8_t> data;
  // Each pass grows the buffer, reads into the new tail and shrinks it to what arrived. For
  // example, a 100000-byte file reads 65536, then 34464, then 0, which leaves exactly 100000
  // bytes.
  for (;;) {
    const std::size_t at = data.size();
    data.resize(at + kReadPiece);
    const ssize_t n = ::read(fd, data.data() + at, kReadPiece);
    // On EINTR the unused space is dropped and the read retried; unlike InputFile::Read, this loop
    // does not stop for a caught signal.
    if (n < 0 && errno == EINTR) {
      data.resize(at);
      continue;
    }
    if (n < 0) {
      const int error = errno;
      if (!standard) ::close(fd);
      FileFailure("read", name, error);
    }
    // When n is 0 this shrinks the buffer back to `at`, so it is exact before the break.
    data.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  if (!standard) ::close(fd);
  return data;
}

InputFile::InputFile(const std::string& path) : name_(Shown(path, "standard input")) {
  standard_ = path == kStandardName;
  fd_ = standard_ ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) FileFailure("open", name_, errno);
  struct stat st {};
  // size_ is set only for regular files. If fstat fails, the input is kept without a size.
  if (::fstat(fd_, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (!standard_) ::close(fd_);
      fd_ = -1;
      throw Failure(ExitStatus::kFileError, fmt::format("cannot read {}: it is a directory", name_));
    }
    if (S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
  }
}

InputFile::~InputFile() {
  if (fd_ >= 0 && !standard_) ::close(fd_);
}

// Loops until `into` is full, read returns 0, or a signal arrives. On EINTR it stops only if
// CaughtSignal reports a signal, which works because InterruptCatcher installs its handlers
// without SA_RESTART. For example, asking for 10000 bytes from a pipe that gives 4096 and then
// 5904 returns 10000.
std::size_t InputFile::Read(std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t n = ::read(fd_, into.data() + done, into.size() - done);
    if (n < 0 && errno == EINTR) {
      if (CaughtSignal() != 0) break;
      continue;
    }
    if (n < 0) FileFailure("read", name_, errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The probed byte is not kept, so a true result moves the input on by one. A signal during the
// wait gives false.
bool InputFile::More() {
  std::uint8_t byte = 0;
  return Read(std::span<std::uint8_t>(&byte, 1)) == 1;
}

// For "-" the output goes through the caller's stream and fd_ stays -1. Any other path is created
// or truncated before the first write.
OutputFile::OutputFile(const std::string& path, std::ostream& stdout_stream) : name_(path) {
  if (path == kStandardName) {
    name_ = "standard output";
    stream_ = &stdout_stream;
    return;
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0 && errno == EISDIR)
    throw Failure(ExitStatus::kFileError, fmt::format("cannot write {}: it is a directory", name_));
  if (fd_ < 0) FileFailure("open", name_, errno);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// A failed stream throws without strerror, because no errno is involved.
void OutputFile::Write(std::span<const std::uint8_t> bytes) {
  if (stream_ != nullptr) {
    stream_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!*stream_) throw Failure(ExitStatus::kFileError, fmt::format("cannot write {}", name_));
    written_ += bytes.size();
    return;
  }
  std::size_t done = 0;
  // Retries on EINTR and continues after partial writes. written_ grows only after the whole span
  // is written, so a stall reports earlier calls plus this call's progress: with written_ at 4096,
  // a 1000-byte span that stops after 600 bytes reports "only 4696 of 5096".
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FileFailure("write", name_, errno);
    if (n == 0)
      throw Failure(ExitStatus::kFileError, fmt::format("cannot write {}: it took only {} of {} bytes", name_,
                                                        written_ + done, written_ + bytes.size()));
    done += static_cast<std::size_t>(n);
  }
  written_ += bytes.size();
}

// For standard output the stream is flushed and checked but left open.
void OutputFile::Close() {
  if (stream_ != nullptr) {
    stream_->flush();
    if (!*stream_) throw Failure(ExitStatus::kFileError, fmt::format("cannot write {}", name_));
    return;
  }
  if (fd_ < 0) return;
  const int fd = fd_;
  // fd_ is cleared before close, so after a failed close the destructor does not close it again,
  // and a second Close returns quietly.
  fd_ = -1;
  if (::close(fd) != 0) FileFailure("close", name_, errno);
}

// Close is called explicitly so that a close error throws; the destructor would close without
// reporting it.
void WriteOutput(const std::string& path, std::span<const std::uint8_t> bytes, std::ostream& stdout_stream) {
  OutputFile file(path, stdout_stream);
  file.Write(bytes);
  file.Close();
}

}  // namespace sdctl
