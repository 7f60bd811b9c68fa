// What the fuzz targets share: a source of choices drawn from the input,
// and how a finding ends the run.
#ifndef FUZZ_FUZZ_SUPPORT_H
#define FUZZ_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace sdfuzz {

// Choices in 0..n-1 from the input; 0 once it is used up.
class Source {
 public:
  explicit Source(FuzzedDataProvider& provider) : provider_(provider) {}
  std::uint32_t Below(std::uint32_t n) {
    if (n <= 1) return 0;
    return provider_.ConsumeIntegralInRange<std::uint32_t>(0, n - 1);
  }
  bool Empty() const { return provider_.remaining_bytes() == 0; }
  FuzzedDataProvider& Provider() { return provider_; }

 private:
  FuzzedDataProvider& provider_;
};

// Returns a bench to its saved point when an input ends, however it ends.
// What the input allocated is then freed within the same input: libFuzzer
// sees as many frees as allocations and has no cause to run the input a
// second time for its leak check (a run it would count as an execution).
template <typename Snapshot>
class RestoreAtEnd {
 public:
  explicit RestoreAtEnd(Snapshot& snapshot) : snapshot_(snapshot) {}
  ~RestoreAtEnd() { snapshot_.Restore(); }
  RestoreAtEnd(const RestoreAtEnd&) = delete;
  RestoreAtEnd& operator=(const RestoreAtEnd&) = delete;

 private:
  Snapshot& snapshot_;
};

// A broken invariant: say which and stop, so that libFuzzer keeps the input.
[[noreturn]] inline void Finding(const std::string& what, const std::string& where) {
  std::fprintf(stderr, "FINDING: %s\n  at: %s\n", what.c_str(), where.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace sdfuzz

#endif  // FUZZ_FUZZ_SUPPORT_H
