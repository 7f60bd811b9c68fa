// What the simulated port driver sees of the adapter hardware: one PCI
// function with a configuration space, a memory register window and an
// interrupt line. The controller model implements it.
#ifndef SIM_DEVICE_H
#define SIM_DEVICE_H

#include <cstdint>

namespace sim {

class PciDevice {
 public:
  virtual ~PciDevice() = default;

  // Length of the register window the device decodes.
  virtual std::uint32_t WindowLength() const = 0;

  // Register access at `offset` from the window base, `width` 1, 2 or 4 bytes.
  // A width the register does not have is reported by the device itself.
  virtual std::uint32_t ReadRegister(std::uint32_t offset, unsigned width) = 0;
  virtual void WriteRegister(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;

  // Configuration space (256 bytes). Return the number of bytes moved.
  virtual std::uint32_t ReadConfig(std::uint32_t offset, std::uint8_t* buffer,
                                   std::uint32_t length) = 0;
  virtual std::uint32_t WriteConfig(std::uint32_t offset, const std::uint8_t* buffer,
                                    std::uint32_t length) = 0;

  // Level of the interrupt line now.
  virtual bool InterruptLine() const = 0;

  // The function's power around a low-power state of the machine; a device
  // that models none keeps its state.
  virtual void PowerDown() {}
  virtual void PowerUp() {}
};

}  // namespace sim

#endif  // SIM_DEVICE_H
