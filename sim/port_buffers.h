// The bytes the simulated port hands the driver, with guard bytes around
// them, and how an overrun is found.
#ifndef SIM_PORT_BUFFERS_H
#define SIM_PORT_BUFFERS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
#define SIM_PORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_PORT_ASAN 1
#endif
#endif

#if defined(SIM_PORT_ASAN)
#include <sanitizer/asan_interface.h>
#define SIM_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define SIM_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define SIM_POISON(address, size) ((void)(address), (void)(size))
#define SIM_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace sim::port_detail {

// Guard bytes on each side of every buffer handed to the driver.
constexpr std::size_t kGuardLength = 64;

constexpr std::uint8_t GuardByte(std::size_t index) {
  return static_cast<std::uint8_t>(0xA5u ^ ((index * 0x3Bu) & 0xFFu));
}

// The guard bytes of both sides, in order, for a quick comparison.
constexpr std::array<std::uint8_t, 2 * kGuardLength> kGuardPattern = [] {
  std::array<std::uint8_t, 2 * kGuardLength> pattern{};
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = GuardByte(i);
  return pattern;
}();

inline bool Overlaps(std::uintptr_t a, std::size_t a_length, std::uintptr_t b,
                     std::size_t b_length) {
  return a < b + b_length && b < a + a_length;
}

// The bytes handed to the driver, with guard bytes of a fixed pattern on
// both sides. Under AddressSanitizer the guards are also poisoned, so a
// direct access is caught where it happens.
class GuardedBuffer {
 public:
  // Every byte is set here: the guards, and the data from `initial` (or
  // zeros without it).
  GuardedBuffer(const std::uint8_t* initial, std::size_t length)
      : length_(length), storage_(new std::uint8_t[length + 2 * kGuardLength]) {
    std::memcpy(storage_.get(), kGuardPattern.data(), kGuardLength);
    std::memcpy(storage_.get() + kGuardLength + length_, kGuardPattern.data() + kGuardLength,
                kGuardLength);
    if (initial != nullptr && length_ > 0) {
      std::memcpy(Data(), initial, length_);
    } else if (length_ > 0) {
      std::memset(Data(), 0, length_);
    }
    Poison();
  }
  ~GuardedBuffer() { Unpoison(); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  std::uint8_t* Data() { return storage_.get() + kGuardLength; }
  std::size_t Length() const { return length_; }

  // Offset from the data start of the first guard byte that lost its
  // pattern (negative before the data), if any.
  std::optional<std::ptrdiff_t> FirstDamagedGuard() {
    Unpoison();
    if (std::memcmp(storage_.get(), kGuardPattern.data(), kGuardLength) == 0 &&
        std::memcmp(storage_.get() + kGuardLength + length_, kGuardPattern.data() + kGuardLength,
                    kGuardLength) == 0) {
      Poison();
      return std::nullopt;
    }
    std::optional<std::ptrdiff_t> damaged;
    for (std::size_t i = 0; i < kGuardLength && !damaged; ++i) {
      if (storage_[i] != GuardByte(i))
        damaged = static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(kGuardLength);
    }
    for (std::size_t i = 0; i < kGuardLength && !damaged; ++i) {
      if (storage_[kGuardLength + length_ + i] != GuardByte(kGuardLength + i))
        damaged = static_cast<std::ptrdiff_t>(length_ + i);
    }
    Poison();
    return damaged;
  }

  std::uintptr_t DataBegin() const {
    return reinterpret_cast<std::uintptr_t>(storage_.get()) + kGuardLength;
  }
  // True when [address, address + length) lies wholly in the data bytes.
  bool Holds(const void* address, std::size_t length) const {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t begin = DataBegin();
    return a >= begin && a <= begin + length_ && length <= begin + length_ - a;
  }

  bool TouchesGuard(const void* address, std::size_t length) const {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    const auto front = reinterpret_cast<std::uintptr_t>(storage_.get());
    const auto back = front + kGuardLength + length_;
    return Overlaps(a, length, front, kGuardLength) || Overlaps(a, length, back, kGuardLength);
  }

  void Poison() {
    SIM_POISON(storage_.get(), kGuardLength);
    SIM_POISON(storage_.get() + kGuardLength + length_, kGuardLength);
  }
  void Unpoison() {
    SIM_UNPOISON(storage_.get(), kGuardLength);
    SIM_UNPOISON(storage_.get() + kGuardLength + length_, kGuardLength);
  }

 private:
  std::size_t length_;
  std::unique_ptr<std::uint8_t[]> storage_;
};

}  // namespace sim::port_detail

#endif  // SIM_PORT_BUFFERS_H
