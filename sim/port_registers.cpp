// The simulated port's register window: accesses translated to device
// offsets, checked against the mapped window, and the data-port buffer
// transfers.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "sim/port_state.h"

namespace sim {

// ---------------------------------------------------------------------------
// Registers.

// The device offset of an access, or nothing (reported) when the access
// does not lie wholly inside a mapped window.
std::optional<std::uint32_t> SimPort::State::Translate(const void* address, unsigned width,
                                                       const char* service) {
  // A mapping is picked by its whole reserved pages first. So an address past the requested length
  // but inside the reservation is reported as outside the window, not as unmapped.
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  for (const Mapping& m : mappings) {
    if (a < m.base || a >= m.base + m.reserved) continue;
    const std::size_t offset = a - m.base;
    // With a window length of 0x20, a 4-byte access at offset 0x1C fits because 0x1C + 4 <= 0x20.
    // The same access at offset 0x1E is refused.
    if (offset + width <= m.length) return static_cast<std::uint32_t>(m.window_offset + offset);
    ReportOutsideWindow(offset, width, m.length, service);
    return std::nullopt;
  }
  // No reservation holds the address at all.
  ReportUnmapped(a, service);
  return std::nullopt;
}

void SimPort::State::ReportOutsideWindow(std::size_t offset, unsigned width, std::size_t length,
                                         const char* service) {
  Report(ViolationKind::kRegisterOutsideWindow,
         std::string(service) + " at offset " + std::to_string(offset) + ", width " +
             std::to_string(width) + ", window length " + std::to_string(length));
}

void SimPort::State::ReportUnmapped(std::uintptr_t address, const char* service) {
  char text[32];
  // %#lx prints the address in hex with a 0x prefix, so it reads as an address in the report.
  std::snprintf(text, sizeof text, "%#lx", static_cast<unsigned long>(address));
  Report(ViolationKind::kRegisterOutsideWindow,
         std::string(service) + " at " + text + ", which no mapped window holds");
}

std::uint32_t SimPort::State::ReadRegister(const void* address, unsigned width,
                                           const char* service) {
  const auto offset = Translate(address, width, service);
  // A failed translation returns AllOnes(width) and never reaches the device.
  if (!offset) return AllOnes(width);
  return Device().ReadRegister(*offset, width);
}

void SimPort::State::WriteRegister(void* address, unsigned width, std::uint32_t value,
                                   const char* service) {
  const auto offset = Translate(address, width, service);
  // A failed translation drops the write; Translate has already reported it.
  if (offset) Device().WriteRegister(*offset, width, value);
}

void SimPort::State::ReadRegisterBuffer(PULONG port_register, PULONG buffer, ULONG count) {
  constexpr const char* kService = "ScsiPortReadRegisterBufferUlong";
  // The count is widened before the multiply, so a large count cannot overflow ULONG.
  const std::size_t length = std::size_t{count} * sizeof(ULONG);
  // The result decides both opening and closing below, so the two always pair.
  const bool guarded = TransferGuarded(buffer, length, kService);
  // The transfer still happens as asked; the guards are opened so that the
  // overrun is reported here instead of stopping the run.
  if (guarded) OpenGuards();
  for (ULONG i = 0; i < count; ++i) {
    // Each word is translated again, so an invalid register is reported once per word.
    const auto offset = TranslateWord(port_register, kService);
    // A word whose translation fails is stored as all ones, so the buffer always receives count
    // words.
    ULONG value = AllOnes(4);
    // When a word port is attached, it supplies the data and the translation serves only as the
    // check.
    if (offset && word_port != nullptr) {
      value = word_port->ReadDataPortWord();
    } else if (offset) {
      value = Device().ReadRegister(*offset, sizeof(ULONG));
    }
    // memcpy makes no alignment assumption about the driver's buffer.
    std::memcpy(reinterpret_cast<std::uint8_t*>(buffer) + i * sizeof(ULONG), &value, sizeof value);
  }
  if (guarded) CloseGuards();
}

void SimPort::State::WriteRegisterBuffer(PULONG port_register, PULONG buffer, ULONG count) {
  constexpr const char* kService = "ScsiPortWriteRegisterBufferUlong";
  const std::size_t length = std::size_t{count} * sizeof(ULONG);
  const bool guarded = TransferGuarded(buffer, length, kService);
  if (guarded) OpenGuards();
  for (ULONG i = 0; i < count; ++i) {
    ULONG value;
    // Each word is read from the driver's buffer before translation, so every word is read even
    // when its write is dropped.
    std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(buffer) + i * sizeof(ULONG),
                sizeof value);
    const auto offset = TranslateWord(port_register, kService);
    if (offset && word_port != nullptr) {
      word_port->WriteDataPortWord(value);
    } else if (offset) {
      Device().WriteRegister(*offset, sizeof(ULONG), value);
    }
  }
  if (guarded) CloseGuards();
}

}  // namespace sim
