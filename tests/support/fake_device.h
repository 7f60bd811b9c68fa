// A tiny PCI function for testing the simulated port driver on its own: a
// plain register file, a 32-bit data port backed by two queues, a
// configuration space holding the supported IDs, and an interrupt line the
// test sets. Every register and configuration access is recorded.
#ifndef TESTS_SUPPORT_FAKE_DEVICE_H
#define TESTS_SUPPORT_FAKE_DEVICE_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/device.h"

namespace simtest {

class FakeDevice : public sim::PciDevice {
 public:
  static constexpr std::uint32_t kWindowLength = 0x200;
  static constexpr std::uint32_t kDataPort = 0x20;  // 32-bit FIFO, not part of the register file
  static constexpr std::uint16_t kVendorId = 0x5344;
  static constexpr std::uint16_t kDeviceId = 0x0001;

  struct Access {
    bool write;
    std::uint32_t offset;
    unsigned width;
    std::uint32_t value;
    bool operator==(const Access&) const = default;
  };

  FakeDevice() { SetIds(kVendorId, kDeviceId); }

  void SetIds(std::uint16_t vendor, std::uint16_t device) {
    config[0] = static_cast<std::uint8_t>(vendor);
    config[1] = static_cast<std::uint8_t>(vendor >> 8);
    config[2] = static_cast<std::uint8_t>(device);
    config[3] = static_cast<std::uint8_t>(device >> 8);
  }
  void SetLine(bool asserted) { line = asserted; }

  // The register file as the test sees it, without recording an access.
  std::uint32_t Peek(std::uint32_t offset, unsigned width) const {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(registers.at(offset + i)) << (8 * i);
    return value;
  }
  void Poke(std::uint32_t offset, unsigned width, std::uint32_t value) {
    for (unsigned i = 0; i < width; ++i) registers.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
  }

  std::uint32_t WindowLength() const override { return kWindowLength; }

  std::uint32_t ReadRegister(std::uint32_t offset, unsigned width) override {
    std::uint32_t value = 0;
    if (offset == kDataPort) {
      if (!data_in.empty()) {
        value = data_in.front();
        data_in.pop_front();
      }
    } else {
      value = Peek(offset, width);
    }
    accesses.push_back({false, offset, width, value});
    return value;
  }

  void WriteRegister(std::uint32_t offset, unsigned width, std::uint32_t value) override {
    accesses.push_back({true, offset, width, value});
    if (offset == kDataPort) {
      data_out.push_back(value);
    } else {
      Poke(offset, width, value);
    }
    if (on_write) on_write(offset, value);
  }

  std::uint32_t ReadConfig(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t length) override {
    const std::uint32_t moved = Movable(offset, length);
    std::copy_n(config.begin() + offset, moved, buffer);
    ++config_reads;
    return moved;
  }

  std::uint32_t WriteConfig(std::uint32_t offset, const std::uint8_t* buffer, std::uint32_t length) override {
    const std::uint32_t moved = Movable(offset, length);
    std::copy_n(buffer, moved, config.begin() + offset);
    ++config_writes;
    return moved;
  }

  bool InterruptLine() const override { return line; }

  std::array<std::uint8_t, kWindowLength> registers{};
  std::array<std::uint8_t, 256> config{};
  std::deque<std::uint32_t> data_in;    // what data-port reads return (0 once empty)
  std::vector<std::uint32_t> data_out;  // what data-port writes sent
  std::vector<Access> accesses;
  int config_reads = 0;
  int config_writes = 0;
  bool line = false;
  // Called after every register write, for tests that give the device behaviour.
  std::function<void(std::uint32_t offset, std::uint32_t value)> on_write;

 private:
  std::uint32_t Movable(std::uint32_t offset, std::uint32_t length) const {
    if (offset >= config.size()) return 0;
    return std::min<std::uint32_t>(length, static_cast<std::uint32_t>(config.size()) - offset);
  }
};

}  // namespace simtest

#endif  // TESTS_SUPPORT_FAKE_DEVICE_H
