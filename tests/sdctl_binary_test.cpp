// sdctl as a person meets it: the real program run as a process of its own,
// judged by its exit status, stdout, stderr and the files it leaves. Card
// images are kept small so that every run stays quick.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Outcome of one sdctl run. status is the exit code, or 128 plus the signal number when a signal
// ended the program. out is stdout, left empty when the caller sent stdout to a file of its own.
// err is stderr, or everything the terminal showed for OnTerminal.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
  // Parses the whole of stdout as one JSON value. On a parse error it records a non-fatal failure
  // that shows the text and returns an empty object, so the test goes on to its other checks
  // instead of stopping.
  json Json() const {
    try {
      return json::parse(out);
    } catch (const json::exception& e) {
      ADD_FAILURE() << "stdout is not one JSON document: " << e.what() << "\n" << out;
      return json::object();
    }
  }
};

// Reads a whole file as raw bytes. A file that cannot be opened yields an empty string, which the
// callers' comparisons then report as a mismatch.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Copies each char of the text into a byte, so captured stdout can be compared with block data.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// How a run's standard streams are set up.
struct Streams {
  // /dev/null by default means sdctl never waits on the test runner's own input; a command that
  // reads "-" then sees end of file at once.
  std::string in = "/dev/null";  // a file for stdin
  // When empty, Start sends stdout to .stdout in the test's folder and Finish reads it back. When
  // set, the output goes to this path and Ran::out stays empty.
  std::string out;               // stdout to this file instead of a capture
  // Applied with setenv in the child just before exec, so only the sdctl process sees these
  // variables.
  std::map<std::string, std::string> env;
};
// StdoutTo, StdinFrom and WithEnvironment each return default Streams with just one field changed;
// a run needing two changes must build Streams by hand.
Streams StdoutTo(const std::string& path) {
  Streams s;
  s.out = path;
  return s;
}
Streams StdinFrom(const std::string& path) {
  Streams s;
  s.in = path;
  return s;
}
Streams WithEnvironment(const std::map<std::string, std::string>& env) {
  Streams s;
  s.env = env;
  return s;
}

class SdctlProgram : public ::testing::Test {
 protected:
  // The folder name joins the test runner's pid and the test name, so tests running at the same
  // time never share files.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() / ("sdctl_binary_" + std::to_string(::getpid()) + "_" + info->name());
    // Clearing first removes anything left by an earlier run that had the same pid and test name
    // and was killed before TearDown ran.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Absolute path of a name inside the test's folder. The child changes into this folder, so sdctl
  // gets the bare names instead.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Creates or truncates the file, writes the bytes and returns its absolute path. The stream is
  // closed on return, so the data is on disk before sdctl starts.
  std::string File(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream f(Path(name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return Path(name);
  }

  std::vector<std::uint8_t> Contents(const std::string& path) const { return Bytes(Slurp(path)); }

  // The first block of a file in the test's folder (zeros where it is shorter).
  std::vector<std::uint8_t> FirstBlock(const std::string& name) const {
    // Reads only 512 bytes, so polling a large image while sdctl writes it costs little. A file
    // shorter than a block leaves the tail of the vector zero.
    std::vector<std::uint8_t> block(512, 0);
    std::ifstream f(Path(name), std::ios::binary);
    f.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
    return block;
  }

  // A zeroed image of `size` bytes.
  std::string Image(const std::string& name, std::size_t size) const {
    // Used both to create and to reset an image: an existing file of that name is truncated and
    // refilled with zeros.
    return File(name, std::vector<std::uint8_t>(size, 0));
  }

  // Deterministic bytes that differ from block to block. The i*13 term repeats every 256 bytes,
  // and (i >> 9) adds 1 for each 512-byte block. Byte 0 of block 0 is seed; byte 0 of block 1 is
  // seed + 6656 + 1, which is seed + 1 modulo 256. Misplaced blocks therefore show up when
  // compared.
  static std::vector<std::uint8_t> Pattern(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 9));
    return bytes;
  }

  // Runs sdctl in the test's directory.
  Ran Sdctl(const std::vector<std::string>& args, const Streams& streams = {}) const {
    // Start and Finish with the same Streams, so Finish knows whether to read stdout back from
    // .stdout.
    return Finish(Start(args, streams), streams);
  }

  // Starts sdctl and returns at once; Finish waits for it.
  pid_t Start(const std::vector<std::string>& args, const Streams& streams = {}) const {
    // Stdout defaults to .stdout and stderr always goes to .stderr. Both are truncated on open, so
    // each run sees only its own output.
    const std::string out_file = streams.out.empty() ? Path(".stdout") : streams.out;
    const std::string err_file = Path(".stderr");
    // The child never returns from the if block: Exec either replaces the process or ends it with
    // _exit.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::chdir(dir_.c_str());
      Redirect(streams.in, STDIN_FILENO, O_RDONLY);
      Redirect(out_file, STDOUT_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
      Redirect(err_file, STDERR_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
      Exec(args, streams.env);
    }
    return pid;
  }
  // Must get the Streams that Start got. Otherwise it reads back a .stdout from an earlier run, or
  // opens a FIFO that the test has already drained.
  Ran Finish(pid_t pid, const Streams& streams = {}) const {
    Ran run;
    run.status = Wait(pid);
    if (streams.out.empty()) run.out = Slurp(Path(".stdout"));
    run.err = Slurp(Path(".stderr"));
    return run;
  }

  // Runs sdctl with stderr on a terminal; `out` is stdout, `err` all the
  // terminal showed.
  Ran OnTerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) const {
    // stdout goes to a file, while stderr stays on the pseudo-terminal, so sdctl sees a terminal
    // only on stderr.
    const std::string out_file = Path(".stdout");
    int master = -1;
    // forkpty gives the child a new pseudo-terminal as stdin, stdout and stderr; the redirections
    // below then take away stdin and stdout.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::chdir(dir_.c_str());
      Redirect("/dev/null", STDIN_FILENO, O_RDONLY);
      Redirect(out_file, STDOUT_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
      Exec(args, env);
    }
    Ran run;
    char buffer[4096];
    // The terminal is drained before waiting for the child. If sdctl filled the pseudo-terminal's
    // buffer while nobody read it, it would block and Wait would never return.
    for (;;) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the program has gone
      run.err.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    // Reaped only after the master side reports the end, so all terminal output has been
    // collected.
    run.status = Wait(pid);
    run.out = Slurp(out_file);
    return run;
  }

 private:
  static void Redirect(const std::string& path, int fd, int flags) {
    // The mode 0644 applies only when O_CREAT makes a new file. An open that fails ends the child
    // with 120, a status the test can tell apart from sdctl's own.
    const int opened = ::open(path.c_str(), flags, 0644);
    if (opened < 0) ::_exit(120);
    ::dup2(opened, fd);
    ::close(opened);
  }
  [[noreturn]] static void Exec(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    // overwrite=1 lets a test replace a variable the test runner itself had set.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    // argv[0] is the binary's path, as a shell would pass it. execv takes non-const pointers,
    // hence the casts, but the strings are only passed on.
    std::vector<char*> argv{const_cast<char*>(SDCTL_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(SDCTL_BINARY, argv.data());
    ::_exit(121);
  }
  static int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Uses the shell's convention for a signal: SIGINT (2) gives 130 and SIGTERM (15) gives 143,
    // the values the signal tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The per-test folder: created in SetUp, removed with everything in it in TearDown.
  std::filesystem::path dir_;
};

// The words a message of sdctl's must never show: the argument parser's own.
void ExpectPlainWords(const std::string& err) {
  // Each substring is checked with EXPECT, so every leftover found in one message is reported, not
  // just the first. "what():" and "terminate" are the text a C++ runtime prints for an uncaught
  // exception.
  for (const char* internal : {"not in range", "FAILED", "Check ", "->", "Could not convert", "session: session",
                               "ValidationError", "what():", "terminate"})
    EXPECT_EQ(err.find(internal), std::string::npos) << "'" << internal << "' in: " << err;
}

// ---------------------------------------------------------------------------
// Data safety.

TEST_F(SdctlProgram, TheImageItselfIsRefusedAsAnInputOrOutputThroughAnyPath) {
  // 64 KiB of patterned data, so any write into the image would change bytes that the comparison
  // after each case can see.
  const std::vector<std::uint8_t> before = Pattern(64 * 1024, 0x11);
  const std::string image = File("same.img", before);
  std::filesystem::create_directory(Path("sub"));
  std::filesystem::create_symlink(image, Path("link.img"));
  std::filesystem::create_hard_link(image, Path("hard.img"));
  File("block.bin", std::vector<std::uint8_t>(512, 0xEE));
  // The image is named here through a relative path with "..", a symbolic link and a hard link.
  // Each of these must still be recognised as the same file as --image same.img.
  const std::vector<std::vector<std::string>> cases = {
      {"read", "0", "1", "--out", "same.img"},
      {"read", "0", "1", "--out", "sub/../same.img"},
      {"read", "0", "1", "--out", "link.img"},
      {"read", "0", "1", "--out", "hard.img"},
      {"write", "0", "same.img"},
      {"verify", "0", "1", "link.img"},
      {"pass-read", "0", "512", "--out", "same.img"},
      {"pass-write", "0", "hard.img"},
      {"raw", "2a 00 00 00 00 00 00 00 01 00", "--in", "same.img"},
  };
  for (const auto& command : cases) {
    SCOPED_TRACE(testing::PrintToString(command));
    // --image comes first, then the subcommand and its own arguments.
    std::vector<std::string> args{"--image", "same.img"};
    args.insert(args.end(), command.begin(), command.end());
    const Ran run = Sdctl(args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("is the card image"), std::string::npos) << run.err;
    // Checked after each case, so a run that writes first and only then refuses would still fail
    // here.
    EXPECT_EQ(Contents(image), before);
  }
  // Standard output that is the image (a redirection) is refused too.
  const Ran redirected = Sdctl({"--image", "same.img", "read", "0", "1", "--out", "-"}, StdoutTo(Path("hard.img")));
  EXPECT_EQ(redirected.status, 1) << redirected.err;
}

TEST_F(SdctlProgram, EveryOutputWriteIsCheckedAndAFailureNamesTheFileAndTheReason) {
  // names is a substring that stderr must contain: the file and the system's reason, or "standard
  // output" when stdout was redirected.
  struct Case {
    std::vector<std::string> args;
    Streams streams;
    const char* names;
  };
  const std::vector<Case> cases = {
      {{"read", "0", "1", "--out", "/dev/full"}, {}, "/dev/full: No space left on device"},
      {{"pass-read", "0", "512", "--out", "/dev/full"}, {}, "/dev/full: No space left on device"},
      {{"read", "0", "1", "--out", "no-such-dir/out.bin"}, {}, "no-such-dir/out.bin: No such file or directory"},
      {{"read", "0", "1", "--out", "-"}, StdoutTo("/dev/full"), "standard output"},
      {{"info"}, StdoutTo("/dev/full"), "standard output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Ran run = Sdctl(c.args, c.streams);
    // Exit status 15 is the one expected for file errors here and elsewhere in these tests.
    EXPECT_EQ(run.status, 15) << run.err;
    EXPECT_NE(run.err.find(c.names), std::string::npos) << run.err;
    // No success line may appear on stdout after a write has failed. When stdout is /dev/full
    // itself, out is empty anyway.
    EXPECT_EQ(run.out.find("Wrote"), std::string::npos) << run.out;
  }
}

TEST_F(SdctlProgram, AWriteLargerThanTheCardIsRefusedBeforeAnythingIsSent) {
  // 2 MiB is 4096 blocks of 512 bytes, LBA 0 to 4095, and the 3 MiB file is 6144 blocks.
  const std::string image = Image("small.img", 2 << 20);
  File("big.bin", Pattern(3 << 20, 0x42));
  const Ran run = Sdctl({"--json", "--image", "small.img", "write", "0", "big.bin"});
  EXPECT_EQ(run.status, 22) << run.err;  // LBA out of range
  EXPECT_NE(run.err.find("run past the end of the disk"), std::string::npos) << run.err;
  const json doc = run.Json();
  // Zero bytes written, with the image still all zeros, shows the refusal came before any data
  // reached the card.
  EXPECT_EQ(doc["bytes_written"], 0);
  EXPECT_EQ(Contents(image), std::vector<std::uint8_t>(2 << 20, 0));
  // The same from an LBA near the end.
  File("two.bin", Pattern(1024, 0x43));
  // Two blocks from LBA 4095 would need LBA 4096, one past the last block, so this too must be
  // refused whole.
  EXPECT_EQ(Sdctl({"--image", "small.img", "write", "4095", "two.bin"}).status, 22);
  EXPECT_EQ(Contents(image), std::vector<std::uint8_t>(2 << 20, 0));
}

TEST_F(SdctlProgram, AWriteThatFailsHalfWayReportsTheBytesReallyWritten) {
  const std::string image = Image("card.img", 2 << 20);
  const std::vector<std::uint8_t> data = Pattern(1 << 20, 0x44);
  File("data.bin", data);
  // The card leaves the slot while the write is under way (a request of
  // 64 KiB takes about 35 ms of virtual time).
  const Ran run = Sdctl({"--json", "--image", "card.img", "--fault", "remove-at:100ms", "write", "0", "data.bin"});
  // Status 1 is ruled out as well as 0, since in these tests 1 marks a usage error rather than a
  // failure on the card.
  EXPECT_NE(run.status, 0) << run.err;
  EXPECT_NE(run.status, 1) << run.err;
  const json doc = run.Json();
  const std::uint64_t written = doc["bytes_written"];
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, data.size());
  // The count must be whole 64 KiB requests: a request cut off by the removal is not counted as
  // written.
  EXPECT_EQ(written % (64 * 1024), 0u);
  const std::vector<std::uint8_t> card = Contents(image);
  // The first bytes_written bytes of the image must equal the data, so the reported count is a
  // true lower bound of what was stored.
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(written), card.begin()));
}

TEST_F(SdctlProgram, ASecondProcessOnOneImageIsRefusedUnlessBothOnlyRead) {
  const std::string image = Image("card.img", 2 << 20);
  File("block.bin", std::vector<std::uint8_t>(512, 0x5A));
  // Another sdctl at work holds the image's lock; this test takes it the same way.
  const int holder = ::open(image.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);

  // While this exclusive lock is held, sdctl is expected to refuse both a normal open and a
  // --read-only one with status 26.
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);  // a writer
  for (const auto& args : std::vector<std::vector<std::string>>{{"--image", "card.img", "capacity"},
                                                                {"--image", "card.img", "--read-only", "capacity"}}) {
    const Ran run = Sdctl(args);
    EXPECT_EQ(run.status, 26) << run.err;
    EXPECT_NE(run.err.find("in use by another process"), std::string::npos) << run.err;
  }

  // flock on the same descriptor turns the exclusive lock into a shared one. A second reader is
  // then let in, but a writer is still refused.
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);  // a reader
  EXPECT_EQ(Sdctl({"--image", "card.img", "--read-only", "read", "0", "1"}).status, 0);
  EXPECT_EQ(Sdctl({"--image", "card.img", "write", "0", "block.bin"}).status, 26);

  ASSERT_EQ(::flock(holder, LOCK_UN), 0);
  ::close(holder);
  // Once the lock is gone, the same write must succeed, so the earlier refusals came from the lock
  // alone.
  EXPECT_EQ(Sdctl({"--image", "card.img", "write", "0", "block.bin"}).status, 0);
}

TEST_F(SdctlProgram, ReadOnlyRefusesEveryCommandThatWouldWrite) {
  // Patterned content rather than zeros, so a write of zeros would also be noticed.
  const std::vector<std::uint8_t> before = Pattern(2 << 20, 0x21);
  const std::string image = File("card.img", before);
  File("block.bin", std::vector<std::uint8_t>(512, 0x5A));
  File("eight.bin", std::vector<std::uint8_t>(8, 1));
  // One case for each command that would change the card, including a raw CDB with data, the demo
  // and a session whose second step writes.
  const std::vector<std::vector<std::string>> writers = {
      {"write", "0", "block.bin"},
      {"fill", "0", "1"},
      {"pass-write", "0", "block.bin"},
      {"protected", "acmd45", "--in", "eight.bin"},
      {"raw", "2a 00 00 00 00 00 00 00 01 00", "--in", "block.bin"},
      {"demo"},
      {"session", "tur", "write", "0", "block.bin"},
  };
  for (const auto& command : writers) {
    SCOPED_TRACE(testing::PrintToString(command));
    std::vector<std::string> args{"--image", "card.img", "--read-only"};
    args.insert(args.end(), command.begin(), command.end());
    const Ran run = Sdctl(args);
    // Status 7 is expected for a refused write: a read-only refusal here, and DATA PROTECT or a
    // vendor lock in the tests below.
    EXPECT_EQ(run.status, 7) << run.err;
    EXPECT_NE(run.err.find("read-only"), std::string::npos) << run.err;
  }
  EXPECT_EQ(Contents(image), before);
  // Reading works, and an image that is not there is not made.
  const Ran read = Sdctl({"--image", "card.img", "--read-only", "read", "0", "1", "--out", "out.bin"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(Contents(Path("out.bin")), std::vector<std::uint8_t>(before.begin(), before.begin() + 512));
  // Even --read-only gives a missing image status 15, and the check after it shows no empty file
  // was created in its place.
  EXPECT_EQ(Sdctl({"--image", "absent.img", "--read-only", "capacity"}).status, 15);
  EXPECT_FALSE(std::filesystem::exists(Path("absent.img")));
}

// ---------------------------------------------------------------------------
// No silent loss: on failure, on a card change, on a signal.

// A named pipe in the test's directory.
std::string Fifo(const std::string& path) {
  ::mkfifo(path.c_str(), 0600);
  // The mkfifo result is not checked. Opening a FIFO blocks until its other end is opened, so
  // callers start sdctl first and then open their end.
  return path;
}

// Polls `done` until it holds; the bound only keeps a broken program from
// hanging the test (nothing is judged by the time it took).
bool Eventually(const std::function<bool()>& done) {
  // At most 60000 polls of 1 ms each, so a program that never gets there fails the test after
  // about a minute instead of hanging it.
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    ::usleep(1000);
  }
  return false;
}

// Writes all of `bytes` to `fd`.
void Put(int fd, const std::vector<std::uint8_t>& bytes) {
  // Loops because a write to a pipe may accept only part of the buffer.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // Stops quietly on an error or a zero-byte write, for example when sdctl has already closed
    // the pipe. Checks made afterwards are what notice a short transfer.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

TEST_F(SdctlProgram, ASessionsDataOnStandardOutputIsTheDataAlone) {
  const std::vector<std::uint8_t> card = Pattern(2 << 20, 0x21);
  File("card.img", card);
  // Block 3 of the card, bytes 1536 to 2047, is exactly what the read step must put on stdout.
  const std::vector<std::uint8_t> block(card.begin() + 3 * 512, card.begin() + 4 * 512);
  // The second session puts an info step first and spells the option as --out=-. stdout must still
  // hold nothing but the block, so the info report has to go somewhere other than stdout.
  for (const std::vector<std::string>& steps : std::vector<std::vector<std::string>>{
           {"read", "3", "1", "--out", "-"},
           {"info", ",", "read", "3", "1", "--out=-"},
       }) {
    SCOPED_TRACE(testing::PrintToString(steps));
    std::vector<std::string> args{"--image", "card.img", "session"};
    args.insert(args.end(), steps.begin(), steps.end());
    const Ran run = Sdctl(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Bytes(run.out), block);
    EXPECT_NE(run.err.find("] read 3 1 --out"), std::string::npos) << run.err;  // the step header
  }
}

TEST_F(SdctlProgram, AnImageMustBeNamedAndMustExistUnlessCreateIsGiven) {
  File("block.bin", std::vector<std::uint8_t>(512, 0x77));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--image", "", "read", "0", "1"}, 1, "--image needs a file name"},
      {{"--image", "missing.img", "read", "0", "1"}, 15, "card image missing.img does not exist"},
      {{"--image", "missing.img", "verify", "0", "1", "block.bin"}, 15, "does not exist"},
      {{"--image", "missing.img", "write", "0", "block.bin"}, 15, "or add --create"},
      {{"--image", "missing.img", "--read-only", "info"}, 15, "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Ran run = Sdctl(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // Checked after every case: no form of failure may leave an empty missing.img behind.
    EXPECT_FALSE(std::filesystem::exists(Path("missing.img")));
  }
  // --create with --size makes a 2 MiB image, and the write lands at LBA 1.
  const Ran created = Sdctl({"--image", "new.img", "--create", "--size", "2M", "write", "1", "block.bin"});
  EXPECT_EQ(created.status, 0) << created.err;
  const std::vector<std::uint8_t> image = Contents(Path("new.img"));
  ASSERT_EQ(image.size(), 2u << 20);
  // Byte 512 is the first byte of LBA 1, where block.bin's 0x77 bytes must have gone.
  EXPECT_EQ(image[512], 0x77);
}

TEST_F(SdctlProgram, ACardChangeStopsABlockCommandUnlessTheUserIgnoresIt) {
  File("card.img", Pattern(2 << 20, 0x31));
  File("block.bin", std::vector<std::uint8_t>(512, 0x66));
  // The card is swapped 1 ms after the driver loads; the step before the
  // block command lets that time pass.
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"read", "0", "1"},
           {"verify", "0", "1", "block.bin"},
           {"write", "0", "block.bin"},
           {"fill", "0", "1"},
       }) {
    SCOPED_TRACE(testing::PrintToString(command));
    // The session's steps are split by "," words. Step 0 is the 10 ms wait, which lets the 1 ms
    // swap happen, and step 1 is the block command being tested.
    std::vector<std::string> args{"--json",  "--image", "card.img", "--fault", "swap-at:1ms",
                                  "session", "wait",    "10ms",     ","};
    args.insert(args.end(), command.begin(), command.end());
    const Ran stopped = Sdctl(args);
    EXPECT_EQ(stopped.status, 6) << stopped.err;
    EXPECT_NE(stopped.err.find("the card in the slot has changed"), std::string::npos) << stopped.err;
    const json doc = stopped.Json();
    // The change is recorded on step 1. No data_base64 there means the read did not hand back data
    // from the new card.
    EXPECT_EQ(doc["steps"][1]["card_changed"], true) << doc.dump();
    EXPECT_FALSE(doc["steps"][1].contains("data_base64"));

    // Added after the subcommand's own arguments, so it is accepted at the end of the session too.
    args.push_back("--ignore-change");
    const Ran ignored = Sdctl(args);
    EXPECT_NE(ignored.err.find("going on as --ignore-change asks"), std::string::npos) << ignored.err;
    // With --ignore-change the step still reports card_changed; only the stopping is waived.
    EXPECT_EQ(ignored.Json()["steps"][1]["card_changed"], true);
  }
  // Without a change nothing is said.
  const Ran plain = Sdctl({"--json", "--image", "card.img", "read", "0", "1"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.Json()["card_changed"], false);
  // Without a change, stderr must be completely empty, not just free of the change warning.
  EXPECT_EQ(plain.err, "");
}

TEST_F(SdctlProgram, AFailedRequestIsReportedAsPossiblyPartlyDone) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    const char* verb;
  };
  const std::vector<Case> cases = {
      {"write", {"write", "0", "data.bin"}, "written"},
      {"fill", {"fill", "0", "256", "--pattern", "0x5a"}, "written"},
      {"read", {"read", "0", "256", "--out", "out.bin"}, "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Recreated for each case, so the fill and write cases each start from a zeroed card and a
    // fresh data file.
    Image("card.img", 2 << 20);
    // 128 KiB is 256 blocks. The report below expects the first request to cover 128 of them, 64
    // KiB from LBA 0.
    File("data.bin", Pattern(128 * 1024, 0x45));
    // The first request's data phase fails at its sixth block: five
    // blocks may have reached the card, none of them confirmed.
    std::vector<std::string> args{"--json", "--image", "card.img", "--fault", "error-at-block:5:data-crc"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const Ran run = Sdctl(args);
    // Status 3 is expected for a request that failed on the card, here and in the fired-fault
    // cases further down.
    EXPECT_EQ(run.status, 3) << run.err;
    const json doc = run.Json();
    EXPECT_EQ(doc["failed_request"]["lba"], 0) << doc.dump();
    EXPECT_EQ(doc["failed_request"]["blocks"], 128) << doc.dump();
    EXPECT_EQ(doc["failed_request"][std::string("may_be_partly_") + c.verb], true) << doc.dump();
    // blocks_done counts only confirmed blocks, so a first request that fails leaves it at 0,
    // whatever part of its data reached the card.
    EXPECT_EQ(doc["blocks_done"], 0);

    // Dropping the first argument removes --json, so the same run is repeated with the report in
    // words on stdout.
    args.erase(args.begin());  // the same in words
    const Ran text = Sdctl(args);
    EXPECT_NE(text.out.find(std::string("may be partly ") + c.verb), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("128 blocks from LBA 0"), std::string::npos) << text.out;
  }
}

TEST_F(SdctlProgram, AWriteFromAStreamStopsAtTheEndOfTheCardAndRefusesAPartBlock) {
  // Filled with 0xFF first, so the zeros read from /dev/zero are visible wherever they were
  // written.
  File("card.img", std::vector<std::uint8_t>(2 << 20, 0xFF));
  const Ran endless = Sdctl({"--json", "--image", "card.img", "write", "0", "-"}, StdinFrom("/dev/zero"));
  EXPECT_EQ(endless.status, 22) << endless.err;  // the next block would lie past the end
  EXPECT_NE(endless.err.find("the disk ends at LBA 4095"), std::string::npos) << endless.err;
  // The whole 2 MiB card, 4096 blocks, is written before the missing next block ends the run with
  // status 22.
  EXPECT_EQ(endless.Json()["bytes_written"], 2 << 20);
  EXPECT_EQ(Contents(Path("card.img")), std::vector<std::uint8_t>(2 << 20, 0));

  // A pipe that ends inside a block: the whole blocks are written, the rest is named.
  const std::string fifo = Fifo(Path("in.fifo"));
  // Start comes before opening the FIFO: the test's open for writing blocks until sdctl opens it
  // for reading.
  const pid_t pid = Start({"--json", "--image", "card.img", "write", "2", "-"}, StdinFrom(fifo));
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  // 1124 bytes from LBA 2: two whole blocks at bytes 1024 to 2047, then 100 bytes of a third
  // block, which must not be written.
  Put(fd, Pattern(1024 + 100, 0x12));
  ::close(fd);
  // Finish with default Streams reads .stdout, since only stdin came from the FIFO.
  const Ran part = Finish(pid);
  EXPECT_EQ(part.status, 1) << part.err;
  EXPECT_NE(part.err.find("ended 100 bytes into a block of 512"), std::string::npos) << part.err;
  EXPECT_EQ(part.Json()["bytes_written"], 1024);
  const std::vector<std::uint8_t> card = Contents(Path("card.img"));
  const std::vector<std::uint8_t> sent = Pattern(1024, 0x12);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), card.begin() + 1024));
  // Byte 2048, the start of LBA 4, still holds the zero from the first write, so the 100 extra
  // bytes were not written out padded.
  EXPECT_EQ(card[2048], 0);
}

TEST_F(SdctlProgram, ASignalStopsATransferBetweenRequestsAndItSaysHowFarItGot) {
  // A 64 MiB card, so neither transfer can reach the end of the disk before the signal arrives.
  Image("card.img", 64 << 20);
  // A write from a pipe: two requests' worth arrive, then SIGINT while
  // sdctl waits for more.
  {
    const std::string fifo = Fifo(Path("in.fifo"));
    const pid_t pid = Start({"--json", "--image", "card.img", "write", "0", "-"}, StdinFrom(fifo));
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    // 128 KiB is two 64 KiB requests, 256 blocks from LBA 0 to 255, the figures the message below
    // must give.
    Put(fd, Pattern(128 * 1024, 0x23));
    // Waits until the last byte of the second request has changed from zero in the image, so both
    // requests are stored before the signal is sent.
    EXPECT_TRUE(Eventually([&] { return Contents(Path("card.img"))[128 * 1024 - 1] != 0; }));
    ::kill(pid, SIGINT);
    const Ran run = Finish(pid);
    ::close(fd);
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_NE(run.err.find("interrupted by SIGINT: 131072 bytes (256 blocks, LBA 0 to 255) written"), std::string::npos)
        << run.err;
    const json doc = run.Json();
    EXPECT_EQ(doc["interrupted"], true);
    EXPECT_EQ(doc["bytes_written"], 128 * 1024);
    EXPECT_EQ(doc["exit_status"], 130);
  }
  // A read into a pipe that is read slowly: SIGTERM.
  {
    const std::string fifo = Fifo(Path("out.fifo"));
    // As a COUNT, 64K means 65536 blocks (32 MiB), far more than the 256 KiB the test reads before
    // it signals.
    const pid_t pid = Start({"--image", "card.img", "read", "0", "64K", "--out", fifo});
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::uint64_t got = 0;
    // A failed read adds 0 through std::max, so the loop simply retries.
    while (got < 256 * 1024)
      got += static_cast<std::uint64_t>(std::max<ssize_t>(0, ::read(fd, buffer.data(), buffer.size())));
    ::kill(pid, SIGTERM);
    // Draining to end of file lets sdctl finish any write it is blocked in and exit after SIGTERM.
    while (::read(fd, buffer.data(), buffer.size()) > 0) {}
    ::close(fd);
    const Ran run = Finish(pid);
    EXPECT_EQ(run.status, 143) << run.err;
    EXPECT_NE(run.err.find("interrupted by SIGTERM"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" read from LBA 0"), std::string::npos) << run.err;
  }
}

TEST_F(SdctlProgram, TheDemoPutsBackWhatItOverwroteOnEveryPath) {
  // 8 MiB of patterned data, so the comparisons after each run can tell restored blocks from
  // blocks the demo wrote.
  const std::vector<std::uint8_t> before = Pattern(8 << 20, 0x51);
  struct Case {
    const char* name;
    std::vector<std::string> fault;
    bool restorable;
  };
  const std::vector<Case> cases = {
      {"a failed request", {"--fault", "error-at-command:40:data-crc"}, true},
      // Saving 1 MiB takes about 260 ms of virtual time, writing it 660 ms.
      {"a removed card", {"--fault", "remove-at:500ms"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File("card.img", before);
    std::vector<std::string> args{"--image", "card.img"};
    args.insert(args.end(), c.fault.begin(), c.fault.end());
    args.insert(args.end(), {"demo", "--bytes", "1M"});
    const Ran run = Sdctl(args);
    EXPECT_NE(run.status, 0) << run.out << run.err;
    const std::vector<std::uint8_t> after = Contents(Path("card.img"));
    if (c.restorable) {
      EXPECT_EQ(after, before);
      EXPECT_NE(run.out.find("restored"), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find("NOT restored"), std::string::npos) << run.err;
      continue;
    }
    // Not restorable: the message names the blocks and the saved copy,
    // which holds what they held.
    EXPECT_NE(run.err.find("were NOT restored"), std::string::npos) << run.err;
    // The saved copy is named after the image and LBA 0 and lies next to the image in the test's
    // folder.
    const std::string saved = Path("card.img.demo-lba0.saved");
    EXPECT_NE(run.err.find("card.img.demo-lba0.saved"), std::string::npos) << run.err;
    const std::vector<std::uint8_t> copy = Contents(saved);
    ASSERT_FALSE(copy.empty());
    // The copy must equal the card's first bytes from before the demo, as many bytes as the file
    // holds.
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), before.begin()));
    // Removed so that the file does not remain in the folder after the case.
    std::filesystem::remove(saved);
  }
  // SIGINT while the demo writes: the blocks go back, exit 130. The demo is
  // long (60 MiB) and its first block is watched alone, so that on a loaded
  // machine the signal still lands while it writes.
  const std::vector<std::uint8_t> large = Pattern(64 << 20, 0x52);
  File("card.img", large);
  const pid_t pid = Start({"--image", "card.img", "demo", "--bytes", "60M"});
  const std::vector<std::uint8_t> first(large.begin(), large.begin() + 512);
  // A first block that differs from the pattern shows the demo has begun overwriting, so SIGINT
  // arrives while blocks need putting back.
  EXPECT_TRUE(Eventually([&] { return FirstBlock("card.img") != first; }));
  ::kill(pid, SIGINT);
  const Ran run = Finish(pid);
  EXPECT_EQ(run.status, 130) << run.err;
  // Every byte of the 64 MiB image must be back as it was.
  EXPECT_EQ(Contents(Path("card.img")), large);
}

TEST_F(SdctlProgram, VendorTransfersAndTheLockAreReportedInTheDiskPathsWords) {
  Image("card.img", 2 << 20);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"pass-read", "4096", "512"}, 22, "Logical block address out of range (the card's last block is 4095)"},
      {{"pass-read", "0", "0"}, 5, "Invalid field in cdb"},
      {{"--exclusive", "session", "lock", "pass-read", "5000", "512"}, 22, "Logical block address out of range"},
      {{"session", "lock", "read", "0", "1"}, 7, "The card is locked for the vendor interface (by this session's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args{"--image", "card.img"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran run = Sdctl(args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
  }
  const Ran locked = Sdctl({"--json", "--image", "card.img", "session", "lock", "read", "0", "1"});
  // steps[1] is the read that follows the lock step in the session.
  EXPECT_EQ(locked.Json()["steps"][1]["locked_for_vendor_interface"], true);
}

TEST_F(SdctlProgram, ServeRefusesABadTargetNameOrAShortSecretAndTellsItsAddressAtOnce) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--target-name", "card"}, "is not an iSCSI name: it starts with none of iqn., eui. and naa."},
      {{"--target-name", "iqn.2026-12.Local:Card"}, "'L' is not allowed"},
      {{"--target-name", "iqn.local:card"}, "goes on with a date"},
      {{"--target-name", "eui.12345"}, "an eui. name has 16 hex digits"},
      {{"--chap-user", "u", "--chap-secret", "short"}, "the CHAP secret has 5 bytes: iSCSI asks for at least 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args{"serve", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran run = Sdctl(args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // --json: the address on a line of its own while the target runs.
  const std::string fifo = Fifo(Path("out.fifo"));
  const pid_t pid =
      Start({"--json", "serve", "--listen", "127.0.0.1:0", "--target-name", "eui.0123456789abcdef"}, StdoutTo(fifo));
  // fopen blocks until sdctl opens the FIFO for writing, which Start has already set going.
  FILE* out = std::fopen(fifo.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  const json first = json::parse(line);
  // Port 0 lets the system pick a free port, so only the address part of "listening" is known
  // beforehand.
  EXPECT_EQ(first["listening"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << line;
  ::kill(pid, SIGTERM);
  std::string rest;
  // Reads until end of file, which comes once sdctl has handled SIGTERM and closed stdout.
  for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) rest += static_cast<char>(c);
  std::fclose(out);
  // Finish gets the FIFO Streams, so it does not read .stdout. A shutdown by SIGTERM must still
  // exit with 0.
  EXPECT_EQ(Finish(pid, StdoutTo(fifo)).status, 0);
  // The document printed on the way out must name the same address as the first line did.
  EXPECT_EQ(json::parse(rest)["listening"], first["listening"]);
}

TEST_F(SdctlProgram, AReadOnlyImageIsAWriteProtectedCard) {
  Image("card.img", 2 << 20);
  // MODE SENSE shows the write protection as --write-protect does, and a
  // write that gets to the disk ends in DATA PROTECT, not MEDIUM ERROR.
  struct Case {
    std::vector<std::string> how;
    bool protect;
  };
  const std::vector<Case> cases = {
      {{"--image", "card.img", "--read-only"}, true},
      {{"--write-protect"}, true},
      {{"--image", "card.img"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.how));
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.how.begin(), c.how.end());
    args.push_back("mode-sense");
    const Ran run = Sdctl(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.Json()["write_protected"], c.protect);
  }
  File("block.bin", std::vector<std::uint8_t>(512, 0x11));
  const Ran write = Sdctl({"--write-protect", "raw", "2a 00 00 00 00 00 00 00 01 00", "--in", "block.bin"});
  // Status 7 with Data Protect in the sense report on stdout.
  EXPECT_EQ(write.status, 7) << write.out;
  EXPECT_NE(write.out.find("Data Protect"), std::string::npos) << write.out;
}

// ---------------------------------------------------------------------------
// Errors that say what went wrong.

TEST_F(SdctlProgram, AnUnknownSubcommandIsNamedWithTheClosestOnes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rade", "read"}, {"infp", "info"}, {"lokc", "lock"}, {"dum", "dump"}, {"mode-snese", "mode-sense"}};
  for (const auto& [typed, meant] : cases) {
    SCOPED_TRACE(typed);
    // "0" follows the typo, so the argument check is on the subcommand name and not on an
    // unexpected word.
    const Ran run = Sdctl({"--image", "x.img", typed, "0"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("'" + typed + "' is not a subcommand"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(meant), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty());
  }
  // x.img is never created, so the typo was refused before the image was opened.
  EXPECT_FALSE(std::filesystem::exists(Path("x.img")));  // nothing ran
  const Ran far = Sdctl({"xyzzy"});
  // A word close to no subcommand gets no suggestion at all.
  EXPECT_EQ(far.err.find("did you mean"), std::string::npos) << far.err;
}

TEST_F(SdctlProgram, HelpAndVersionWork) {
  const Ran help = Sdctl({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Subcommands:"), std::string::npos) << help.out;
  const Ran version = Sdctl({"--version"});
  EXPECT_EQ(version.status, 0);
  // rfind from position 0 tests that the output begins with "sdctl ".
  EXPECT_EQ(version.out.rfind("sdctl ", 0), 0u) << version.out;
  const Ran one = Sdctl({"help", "verify"});
  EXPECT_EQ(one.status, 0);
  EXPECT_NE(one.out.find("Usage: sdctl [global options] verify LBA COUNT FILE"), std::string::npos) << one.out;
  EXPECT_EQ(Sdctl({"help", "nonsense"}).status, 1);
}

TEST_F(SdctlProgram, ASubcommandsHelpShowsItsOwnOptionsAndPointsToTheShared) {
  // Three ways to ask for one subcommand's help, one of them with --json, where the text comes
  // back in the document's "help" field.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"read", "--help"}, {"--json", "read", "-h"}, {"help", "read"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Ran run = Sdctl(args);
    EXPECT_EQ(run.status, 0);
    const std::string text = args[0] == "--json" ? run.Json()["help"].get<std::string>() : run.out;
    EXPECT_NE(text.find("--out FILE"), std::string::npos) << text;
    EXPECT_NE(text.find("sdctl --help"), std::string::npos) << text;
    // These strings belong to the shared global help; a subcommand's page only points to sdctl
    // --help.
    for (const char* shared : {"--write-busy", "Faults (", "no-response:COMMAND", "Exit status:"})
      EXPECT_EQ(text.find(shared), std::string::npos) << shared << " in:\n" << text;
  }
}

TEST_F(SdctlProgram, MessagesSayWhatIsAllowedInWords) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--timeout", "0", "tur"}, "at least 1 second"},
      {{"--timeout", "99999", "tur"}, "at most 3600"},
      {{"--path", "scsi", "lock"}, "use ioctl or cdb"},
      {{"--card", "sdxc", "tur"}, "sd, mmc or none"},
      {{"--block-length", "4096", "tur"}, "512, 1024 or 2048"},
      {{"read", "0"}, "COUNT is missing"},
      {{"read", "0", "-1"}, "is not a number"},
      {{"read", "0", "1", "2"}, "not understood"},
      {{"read", "0", "1", "--out"}, "--out needs a value"},
      {{"session", "tur", "read", "0"}, "step 2 (read 0): COUNT is missing"},
      {{"session", "0"}, "a step starts with a subcommand name"},
      {{"dump", "eeprom"}, "say pci"},
      {{"wait", "5"}, "ns, us, ms or s"},
      {{"--fault", "remove-at:5", "tur"}, "ns, us, ms or s"},
      {{"--exclusive", "--shared", "card-info"}, "cannot be used together"},
      {{"raw", "12 00 0"}, "two"},
      {{"prevent-allow", "maybe"}, "prevent or allow"},
      {{"fill", "0", "1", "--pattern", "300"}, "zero or random"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Ran run = Sdctl(c.args);
    // All of these are usage errors: status 1, a message in plain words and nothing on stdout.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    ExpectPlainWords(run.err);
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

TEST_F(SdctlProgram, NothingAUserTypesEndsInARawLibraryError) {
  std::filesystem::create_directory(Path("a-directory"));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"read", "0", "4294967295"}, 22, "run past the end of the disk"},
      {{"read", "0", "99999999999"}, 1, "too large"},
      {{"read", "4294967296", "1"}, 1, "too large"},
      {{"write", "0", "a-directory"}, 15, "a-directory: it is a directory"},
      {{"verify", "0", "1", "a-directory"}, 15, "it is a directory"},
      {{"write", "0", "absent.bin"}, 15, "absent.bin: No such file or directory"},
      {{"--image", "a-directory", "tur"}, 15, "a-directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Ran run = Sdctl(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    ExpectPlainWords(run.err);
  }
}

TEST_F(SdctlProgram, NumbersAreDecimalOrHexWithUnitsAndNeverOverflow) {
  Image("card.img", 4 << 20);
  struct Case {
    // Each case gets --json --image card.img in front, so even usage errors must yield a JSON
    // document.
    std::vector<std::string> args;  // after --json --image card.img
    int status;
    std::int64_t lba;     // the LBA the document reports, or -1
    std::int64_t blocks;  // the block count, or -1
  };
  const std::vector<Case> cases = {
      {{"read", "16", "1"}, 0, 16, 1},
      {{"read", "0x10", "1"}, 0, 16, 1},
      {{"read", "010", "1"}, 0, 10, 1},  // not octal
      {{"read", "1K", "1"}, 0, 2, 1},    // a byte offset
      {{"read", "0x1K", "1"}, 0, 2, 1},
      {{"read", "1001K", "1"}, 0, 2002, 1},
      {{"read", "1000B", "1"}, 1, -1, -1},     // B is no unit
      {{"read", "0x1000K", "1"}, 22, -1, -1},  // byte 4 MiB: just past the card (LBA out of range)
      {{"read", "0", "1K", "--out", "o.bin"}, 0, 0, 1024},
      {{"read", "0", "0"}, 1, -1, -1},
      {{"read", "0", "1Q"}, 1, -1, -1},
      {{"read", "18446744073709551616", "1"}, 1, -1, -1},
      {{"read", "99999999999999G", "1"}, 1, -1, -1},
      {{"--size", "99999999999G", "tur"}, 1, -1, -1},
      {{"--read-access", "99999999999999999s", "tur"}, 1, -1, -1},
      {{"--fault", "remove-at:99999999999999999999ms", "tur"}, 1, -1, -1},
      {{"--fault", "no-response-nth:0x10", "tur"}, 0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args{"--json", "--image", "card.img"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran run = Sdctl(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    const json doc = run.Json();
    // Every case, passing or failing, must report its own exit status inside the document.
    EXPECT_EQ(doc["exit_status"], c.status);
    if (c.lba >= 0) {
      EXPECT_EQ(doc["lba"], c.lba);
    }
    if (c.blocks >= 0) {
      EXPECT_EQ(doc["blocks"], c.blocks);
    }
    if (c.status == 1) ExpectPlainWords(run.err);
  }
  EXPECT_EQ(std::filesystem::file_size(Path("o.bin")), 1024u * 512u);
}

TEST_F(SdctlProgram, SizeLimitsAreTheOnesTheHelpGivesAndTheBlockLengthIsChosen) {
  const Ran help = Sdctl({"--help"});
  // The limits printed in --help must match those the cases below enforce.
  EXPECT_NE(help.out.find("from 2K up to 2G"), std::string::npos) << help.out;
  struct Case {
    std::vector<std::string> args;
    int status;
    int block_length;  // the card's, or 0
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--size", "2K"}, 0, 512, ""},
      {{"--size", "1G"}, 0, 512, ""},
      {{"--size", "2G"}, 0, 1024, ""},
      {{"--size", "2G", "--block-length", "2048"}, 0, 2048, ""},
      {{"--size", "2G", "--block-length", "512"}, 1, 0, "--block-length 1024 can"},
      {{"--size", "1K"}, 1, 0, "from 2K to 2G"},
      {{"--size", "3G"}, 1, 0, "at most 2147483648"},
      {{"--size", "1000"}, 1, 0, "from 2K to 2G"},
      {{"--size", "8389120"}, 1, 0, "the nearest below is 8M"},  // 16385 blocks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("card-info");
    const Ran run = Sdctl(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.block_length != 0) {
      EXPECT_EQ(run.Json()["card_information"]["block_length"], c.block_length);
    }
    // For the cases that pass, says is empty, and find("") is 0, so this check passes for them.
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

TEST_F(SdctlProgram, JsonPrintsOneDocumentAlsoForUsageErrorsAndHelp) {
  // Covers no subcommand, an unknown one, a missing argument, --json after the subcommand, a bad
  // --size, a bad session step, --version, help and a file error.
  const std::vector<std::vector<std::string>> cases = {
      {"--json"},
      {"--json", "nonsense"},
      {"--json", "read", "0"},
      {"read", "--json", "x", "1"},
      {"--json", "--size", "1000", "tur"},
      {"--json", "session", "tur", "read"},
      {"--json", "--version"},
      {"--json", "help"},
      {"--json", "write", "0", "absent.bin"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Ran run = Sdctl(args);
    const json doc = run.Json();
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["exit_status"], run.status);
    // Only failures need an error field, and each of them must also have written something to
    // stderr.
    if (run.status != 0) {
      EXPECT_TRUE(doc["error"].is_string()) << doc.dump(2);
      EXPECT_FALSE(run.err.empty());
    }
  }
}

TEST_F(SdctlProgram, AFaultThatNeverFiredIsReported) {
  // The driver moves data with CMD18 and CMD25 only.
  const Ran help = Sdctl({"--help"});
  EXPECT_NE(help.out.find("CMD18 and CMD25"), std::string::npos);
  EXPECT_NE(help.out.find("never issues CMD17 or CMD24"), std::string::npos);

  // CMD17 is never issued and the run ends long before 1 s, so neither fault fires and both are
  // named on stderr, while the run itself still succeeds.
  const Ran text = Sdctl({"--fault", "no-response:CMD17", "--fault", "swap-at:1s", "read", "0", "1"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.err.find("the fault no-response:CMD17 was armed but never fired"), std::string::npos) << text.err;
  EXPECT_NE(text.err.find("the fault swap-at:1s was armed but never fired"), std::string::npos) << text.err;
  const json doc = Sdctl({"--json", "--fault", "card-status:CMD24:error", "read", "0", "1"}).Json();
  // In JSON the faults that did not fire are listed by the same text they were given with.
  EXPECT_EQ(doc["faults_not_fired"], json::array({"card-status:CMD24:error"}));

  // Faults that did fire are not reported.
  struct Fired {
    std::vector<std::string> args;
    int status;
  };
  // Each of these faults does fire during its run. The remove-at case needs the 2 ms wait step,
  // and a removed card ends with status 2.
  for (const Fired& c : std::vector<Fired>{{{"--fault", "card-status:CMD18:error", "read", "0", "1"}, 3},
                                           {{"--fault", "remove-at:1ms", "session", "wait", "2ms", "tur"}, 2},
                                           {{"--fault", "error-at-block:0:data-crc", "read", "0", "1"}, 3},
                                           {{"--fault", "error-at-command:1:cmd-crc", "read", "0", "1"}, 3}}) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran run = Sdctl(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_FALSE(run.Json().contains("faults_not_fired")) << run.out;
    EXPECT_EQ(run.err.find("never fired"), std::string::npos) << run.err;
  }
}

TEST_F(SdctlProgram, AFreshBenchIsReadyUnlessColdAndTheLockSaysHowLongItLasts) {
  // A fresh bench with no options reports ready.
  EXPECT_EQ(Sdctl({"tur"}).status, 0);
  // --cold starts with a pending unit attention, so the first TEST UNIT READY fails with status 6.
  const Ran cold = Sdctl({"--cold", "tur"});
  EXPECT_EQ(cold.status, 6);
  EXPECT_NE(cold.out.find("Unit Attention"), std::string::npos) << cold.out;
  // In a session that starts with another command, the TEST UNIT READY after it is expected to
  // pass.
  EXPECT_EQ(Sdctl({"--cold", "session", "capacity", "tur"}).status, 0);
  const Ran lock = Sdctl({"lock"});
  EXPECT_EQ(lock.status, 0);
  // Both lock and hold must say that their effect ends with this run or session.
  EXPECT_NE(lock.out.find("lasts only for this invocation, or this session"), std::string::npos) << lock.out;
  const Ran hold = Sdctl({"hold"});
  EXPECT_NE(hold.out.find("lasts only for this invocation, or this session"), std::string::npos) << hold.out;
}

// ---------------------------------------------------------------------------
// What disk people expect.

TEST_F(SdctlProgram, AProgressLineShowsOnATerminalOnlyAndQuietSilencesIt) {
  // SDCTL_PROGRESS_AFTER set to 0 lets even a short transfer show the progress line at once.
  const std::map<std::string, std::string> now{{"SDCTL_PROGRESS_AFTER", "0"}};
  const Ran shown = OnTerminal({"fill", "0", "512"}, now);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.err.find("write: "), std::string::npos) << shown.err;
  // 512 blocks of 512 bytes is 262144 bytes, the total that the final progress line must show.
  EXPECT_NE(shown.err.find("262144 of 262144 bytes (100%)"), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("MiB/s"), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("left"), std::string::npos) << shown.err;
  for (const auto& run :
       {OnTerminal({"--quiet", "fill", "0", "512"}, now), Sdctl({"fill", "0", "512"}, WithEnvironment(now))}) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err.find("MiB/s"), std::string::npos) << run.err;
  }
  // Quick transfers show none, even on a terminal.
  EXPECT_EQ(OnTerminal({"fill", "0", "8"}).err.find("MiB/s"), std::string::npos);
}

TEST_F(SdctlProgram, DataFlowsThroughStandardInputAndOutput) {
  Image("card.img", 2 << 20);
  const std::vector<std::uint8_t> data = Pattern(1024, 0x61);
  const std::string in = File("in.bin", data);
  // 1024 bytes from stdin fill LBA 5 and 6; the summary on stdout names standard input.
  const Ran write = Sdctl({"--image", "card.img", "write", "5", "-"}, StdinFrom(in));
  EXPECT_EQ(write.status, 0) << write.err;
  EXPECT_NE(write.out.find("from standard input"), std::string::npos) << write.out;
  const Ran read = Sdctl({"--image", "card.img", "read", "5", "2", "--out", "-"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(Bytes(read.out), data);  // nothing but the data on stdout
  // With the data on stdout, the summary goes to stderr.
  EXPECT_NE(read.err.find("Wrote 1024 bytes to standard output"), std::string::npos) << read.err;
  const Ran pass = Sdctl({"--image", "card.img", "pass-read", "5", "512", "--out", "-"});
  EXPECT_EQ(Bytes(pass.out), std::vector<std::uint8_t>(data.begin(), data.begin() + 512));
  const Ran both = Sdctl({"--json", "--image", "card.img", "read", "5", "2", "--out", "-"});
  // --json and --out - both want stdout, so the combination is refused with status 1.
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.Json()["exit_status"], 1);
}

TEST_F(SdctlProgram, VerifyReportsTheFirstDifferenceAndFillWritesItsPattern) {
  const std::string image = Image("card.img", 2 << 20);
  EXPECT_EQ(Sdctl({"--image", "card.img", "fill", "10", "4", "--pattern", "0xA5"}).status, 0);
  std::vector<std::uint8_t> card = Contents(image);
  EXPECT_EQ(std::vector<std::uint8_t>(card.begin() + 10 * 512, card.begin() + 14 * 512),
            std::vector<std::uint8_t>(4 * 512, 0xA5));
  // The bytes just before LBA 10 and just after LBA 13 must stay zero: fill touches exactly four
  // blocks.
  EXPECT_EQ(card[10 * 512 - 1], 0);
  EXPECT_EQ(card[14 * 512], 0);

  std::vector<std::uint8_t> expected(4 * 512, 0xA5);
  File("same.bin", expected);
  const Ran same = Sdctl({"--image", "card.img", "verify", "10", "4", "same.bin"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.out.find("match"), std::string::npos) << same.out;

  // Offset 700 of the file lies in the second block: 700 - 512 = 188, at LBA 10 + 1 = 11, where
  // the card holds 0xA5 and the file 0.
  expected[700] = 0x00;
  File("differs.bin", expected);
  const Ran differs = Sdctl({"--json", "--image", "card.img", "verify", "10", "4", "differs.bin"});
  EXPECT_EQ(differs.status, 14) << differs.err;
  const json first = differs.Json()["first_difference"];
  EXPECT_EQ(first["offset"], 700);
  EXPECT_EQ(first["lba"], 11);
  EXPECT_EQ(first["byte_in_block"], 188);
  EXPECT_EQ(first["card"], 0xA5);
  EXPECT_EQ(first["file"], 0x00);
  File("short.bin", std::vector<std::uint8_t>(512, 0xA5));
  // A file shorter than the range counts as a difference as well, status 14, not as a usage error.
  EXPECT_EQ(Sdctl({"--image", "card.img", "verify", "10", "4", "short.bin"}).status, 14);

  // Random bytes follow the seed.
  Image("a.img", 2 << 20);
  Image("b.img", 2 << 20);
  Image("c.img", 2 << 20);
  // The exit statuses here go unchecked; the comparisons below show whether the fills happened.
  Sdctl({"--image", "a.img", "fill", "0", "8", "--pattern", "random", "--seed", "7"});
  Sdctl({"--image", "b.img", "fill", "0", "8", "--pattern", "random", "--seed", "7"});
  Sdctl({"--image", "c.img", "fill", "0", "8", "--pattern", "random", "--seed", "8"});
  EXPECT_EQ(Contents(Path("a.img")), Contents(Path("b.img")));
  EXPECT_NE(Contents(Path("a.img")), Contents(Path("c.img")));
  // Seed 7 must not leave the image all zeros, so the random fill wrote something.
  EXPECT_NE(Contents(Path("a.img")), std::vector<std::uint8_t>(2 << 20, 0));
}

TEST_F(SdctlProgram, RawSendsAnyCdbAndTheSmallDiskCommandsHaveTheirOwn) {
  Image("card.img", 2 << 20);
  // The CDB may be given as separate hex words or, as below, as one run of hex digits.
  const Ran inquiry = Sdctl({"--json", "raw", "12", "00", "00", "00", "24", "00", "--length", "36"});
  EXPECT_EQ(inquiry.status, 0) << inquiry.err;
  const json doc = inquiry.Json();
  EXPECT_EQ(doc["request"]["summary"], "GOOD");
  EXPECT_EQ(doc["data_length"], 36);
  const Ran text = Sdctl({"raw", "120000002400", "--length", "36"});
  EXPECT_NE(text.out.find("Kestrel"), std::string::npos) << text.out;

  File("block.bin", std::vector<std::uint8_t>(512, 0x3C));
  // The image must then show the data at LBA 3.
  EXPECT_EQ(Sdctl({"--image", "card.img", "raw", "2a 00 00 00 00 03 00 00 01 00", "--in", "block.bin"}).status, 0);
  EXPECT_EQ(Contents(Path("card.img"))[3 * 512], 0x3C);
  const Ran past = Sdctl({"raw", "28 00 00 ff ff ff 00 00 01 00", "--length", "512"});
  EXPECT_EQ(past.status, 22);  // LBA out of range, as sg3_utils' programs say it
  EXPECT_NE(past.out.find("Sense key: Illegal Request"), std::string::npos) << past.out;

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"mode-sense"}, 0, "WP=0"},
      {{"--write-protect", "mode-sense"}, 0, "WP=1"},
      {{"start-stop", "--stop"}, 0, "START=0, LOEJ=0"},
      {{"start-stop", "--eject"}, 0, "START=0, LOEJ=1"},
      {{"prevent-allow", "prevent"}, 0, "PREVENT ALLOW MEDIUM REMOVAL (prevent): GOOD"},
      {{"verify10", "0", "8"}, 0, "VERIFY(10) of 8 blocks at LBA 0: GOOD"},
      {{"verify10", "0", "65536"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Ran run = Sdctl(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
  }
}

TEST_F(SdctlProgram, ImageCreateAndInfo) {
  const Ran created = Sdctl({"image", "create", "new.img", "--size", "16M"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(std::filesystem::file_size(Path("new.img")), 16u << 20);
  EXPECT_EQ(Sdctl({"--image", "new.img", "capacity"}).status, 0);
  // Run without --size, so the refusal must come from the existing file alone.
  const Ran again = Sdctl({"image", "create", "new.img"});
  EXPECT_EQ(again.status, 15);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;

  const json big = Sdctl({"--json", "image", "create", "big.img", "--size", "2G"}).Json();
  // 2 GiB gets 1024-byte blocks here too, as in card-info.
  EXPECT_EQ(big["block_length"], 1024);
  EXPECT_EQ(Sdctl({"image", "create", "bad.img", "--size", "1000"}).status, 1);
  EXPECT_FALSE(std::filesystem::exists(Path("bad.img")));

  const json info = Sdctl({"--json", "image", "info", "new.img"}).Json();
  EXPECT_EQ(info["bytes"], 16u << 20);
  ASSERT_FALSE(info["cards"].empty());
  EXPECT_EQ(info["cards"][0]["block_length"], 512);
  EXPECT_EQ(info["in_use"], false);
  // 1000 bytes is not a whole number of 512-byte blocks, and image info refuses it with status 15.
  File("odd.img", std::vector<std::uint8_t>(1000, 0));
  EXPECT_EQ(Sdctl({"image", "info", "odd.img"}).status, 15);
  // resize is not an image action, so the run ends with usage status 1.
  EXPECT_EQ(Sdctl({"image", "resize", "new.img"}).status, 1);
}

TEST_F(SdctlProgram, ImageInfoNamesWritersAndReaders) {
  const std::string image = Image("card.img", 2 << 20);
  struct Case {
    int lock;  // what another process holds; 0: nothing
    const char* held_by;
    const char* says;
  };
  const std::vector<Case> cases = {
      {0, "none", ""},
      {LOCK_EX, "writer", "holds it for writing"},
      {LOCK_SH, "readers", "read it (--read-only)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held_by);
    // The lock, if any, is held through both runs and dropped by close before the checks.
    const int holder = ::open(image.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    if (c.lock != 0) {
      ASSERT_EQ(::flock(holder, c.lock), 0);
    }
    const Ran run = Sdctl({"image", "info", "card.img"});
    const Ran json_run = Sdctl({"--json", "image", "info", "card.img"});
    ::close(holder);
    EXPECT_EQ(run.status, 0) << run.err;
    // In the no-lock case, says is empty, so this check always passes.
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    EXPECT_EQ(json_run.Json()["held_by"], c.held_by);
  }
  // A directory given where a file belongs is told in one wording.
  std::filesystem::create_directory(Path("dir"));
  // The same folder given as an image, as an output file and as an input file must get the same
  // wording each time.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--image", "dir", "tur"}, {"read", "0", "1", "--out", "dir"}, {"write", "0", "dir"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Ran run = Sdctl(args);
    EXPECT_EQ(run.status, 15) << run.err;
    EXPECT_NE(run.err.find("dir: it is a directory"), std::string::npos) << run.err;
  }
}

TEST_F(SdctlProgram, JsonCarriesDataAsBase64UpToALimit) {
  const Ran small = Sdctl({"--json", "read", "0", "1"});
  EXPECT_EQ(small.status, 0);
  const json doc = small.Json();
  // 512 zero bytes are 170 groups of three plus two bytes, so 171 groups of four characters (684).
  // Zero bits encode as 'A', and the last group has one '=' of padding.
  EXPECT_EQ(doc["data_base64"].get<std::string>(), std::string(683, 'A') + "=");
  EXPECT_EQ(doc["data_length"], 512);
  const Ran large = Sdctl({"--json", "read", "0", "256"});
  EXPECT_EQ(large.status, 1);
  EXPECT_NE(large.err.find("add --out FILE"), std::string::npos) << large.err;
  // 128 blocks is 64 KiB and is carried; 256 blocks is refused with a hint to use --out.
  EXPECT_EQ(Sdctl({"--json", "read", "0", "128"}).status, 0);  // 64 KiB is the limit
}

TEST_F(SdctlProgram, CompletionAndManualPageComeFromTheCommandTable) {
  const Ran completion = Sdctl({"completion"});
  EXPECT_EQ(completion.status, 0);
  const Ran manual = Sdctl({"manual"});
  EXPECT_EQ(manual.status, 0);
  EXPECT_EQ(manual.out.rfind(".TH SDCTL 1", 0), 0u);
  for (const char* command : {"read", "write", "verify", "fill", "raw", "mode-sense", "start-stop", "prevent-allow",
                              "verify10", "image", "session", "demo", "pass-read", "dump"}) {
    // Each name is looked for with a space on both sides, so it must appear as a whole word in the
    // script.
    EXPECT_NE(completion.out.find(std::string(" ") + command + " "), std::string::npos) << command;
    std::string roff;  // dashes are escaped
    // roff escapes each dash: mode-sense becomes mode\-sense in the .SS line.
    for (const char* c = command; *c; ++c) roff += *c == '-' ? std::string("\\-") : std::string(1, *c);
    EXPECT_NE(manual.out.find(".SS sdctl " + roff), std::string::npos) << command;
  }
  // The page's sections, every variable the program reads, option arguments
  // shown, the global-options paragraph once and no help-text leftovers.
  for (const char* part : {".SH EXIT STATUS", ".SH ENVIRONMENT", ".SH EXAMPLES", ".SH SEE ALSO", "SDCTL_PROGRESS_AFTER",
                           ".B \\-\\-image PATH", "sg3_utils"})
    EXPECT_NE(manual.out.find(part), std::string::npos) << part;
  // find and rfind give the same position only if the paragraph appears at most once.
  EXPECT_EQ(manual.out.find("may stand before or after"), manual.out.rfind("may stand before or after"));
  EXPECT_EQ(manual.out.find("`sdctl \\-\\-help` describes them"), std::string::npos);

  // The script is written into the test's folder, where bash sources it by absolute path.
  const std::string script = File("sdctl.bash", Bytes(completion.out));
  // The script is valid bash and completes subcommands, their options and
  // words, --fault values and session steps.
  struct Case {
    std::vector<std::string> words;  // the last one is being completed
    const char* offers;
  };
  const std::vector<Case> cases = {
      {{"sdctl", "ver"}, "verify verify10"},
      {{"sdctl", "read", "0", "1", "--o"}, "--out"},
      {{"sdctl", "image", "cr"}, "create"},
      {{"sdctl", "dump", "re"}, "regs"},
      {{"sdctl", "--fault", "swap"}, "swap-at"},
      {{"sdctl", "session", "lock", "pass-r"}, "pass-read"},
      {{"sdctl", "session", "read", "0", "1", "--o"}, "--out"},
      {{"sdctl", "help", "fi"}, "fill"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    std::string words;
    // Each word is put in double quotes. For {"sdctl", "ver"} this gives COMP_WORDS=( "sdctl"
    // "ver") and COMP_CWORD=1, the word being completed.
    for (const std::string& w : c.words) words += " \"" + w + "\"";
    // Sources the script, sets the variables bash completion fills in, calls _sdctl and prints
    // COMPREPLY on one line.
    const std::string check = "source " + script + " && COMP_WORDS=(" + words +
                              ") && COMP_CWORD=" + std::to_string(c.words.size() - 1) +
                              " && _sdctl && echo \"${COMPREPLY[*]}\"";
    const std::string out_file = Path("completion.out");
    // The whole check is passed to bash -c inside single quotes. A nonzero status means the script
    // failed to load or the function failed.
    ASSERT_EQ(std::system(("bash -c '" + check + "' > " + out_file).c_str()), 0);
    const std::string offered = Slurp(out_file);
    EXPECT_NE(offered.find(c.offers), std::string::npos) << offered;
  }
}

TEST_F(SdctlProgram, TheReferenceInDocsIsTheOneTheProgramMakes) {
  const Ran reference = Sdctl({"reference"});
  EXPECT_EQ(reference.status, 0);
  // The file in docs must equal the program's own output byte for byte.
  EXPECT_EQ(Slurp(SDCTL_SOURCE_DIR "/docs/sdctl.md"), reference.out)
      << "docs/sdctl.md differs from what the program makes: run build/default/tools/sdctl/sdctl reference > "
         "docs/sdctl.md";
}

TEST_F(SdctlProgram, InstallPutsTheProgramCompletionAndManualPageUnderDestdirAndPrefix) {
  const std::string destdir = Path("stage");
  // DESTDIR puts the install under the test's folder, while --prefix /opt/sd sets the paths inside
  // it. The output goes to a log, which is shown if the install fails.
  const std::string command =
      "DESTDIR=" + destdir + " cmake --install " SDCTL_BUILD_DIR " --prefix /opt/sd > " + Path("install.log") + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << Slurp(Path("install.log"));
  // Each installed file is looked for at DESTDIR joined with its full path under the prefix.
  for (const char* installed :
       {"/opt/sd/bin/sdctl", "/opt/sd/share/bash-completion/completions/sdctl", "/opt/sd/share/man/man1/sdctl.1"})
    EXPECT_TRUE(std::filesystem::exists(destdir + installed)) << installed;
}

}  // namespace
