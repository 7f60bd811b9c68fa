// The guard checks of the buffers handed to the driver: on every data-port
// transfer, and on every buffer when a callback returns or a request ends.
#include <cstring>
#include <string>

#include "sim/port_state.h"

namespace sim {

// The data-port transfers may use any memory of the driver's, but never a
// guard byte of an outstanding request's buffers.
bool SimPort::State::TransferTouchesGuard(const void* buffer, std::size_t length,
                                          const char* service) {
  // Scans the data and sense buffers of every active slot. Each slot reports only its first
  // overrun, yet the result is true whenever any guard is touched, even one already reported. E.g.
  // 16 bytes at offset 504 of a 512-byte buffer cover bytes 504 to 519 and reach the back guard at
  // 512.
  bool touched = false;
  const GuardedBuffer* holder = nullptr;
  for (Slot* slot : active) {
    GuardedBuffer* const buffers[] = {slot->data.get(), slot->sense.get()};
    for (GuardedBuffer* guarded : buffers) {
      if (guarded == nullptr) continue;
      if (guarded->Holds(buffer, length)) holder = guarded;
      if (!guarded->TouchesGuard(buffer, length)) continue;
      touched = true;
      if (slot->overrun_reported) continue;
      slot->overrun_reported = true;
      ReportTransferOverrun(*slot, *guarded, buffer, length, service);
    }
  }
  // A transfer that lies wholly in one buffer's data marks those bytes as the clear area; when
  // several buffers hold it, the last one scanned wins.
  if (!touched && holder != nullptr) SetClearArea(holder->DataBegin(), holder->Length());
  return touched;
}

void SimPort::State::ReportTransferOverrun(const Slot& slot, GuardedBuffer& guarded,
                                           const void* buffer, std::size_t length,
                                           const char* service) {
  // Measured from the data start, so a transfer beginning 8 bytes before it reports offset -8.
  const auto offset = static_cast<const std::uint8_t*>(buffer) - guarded.Data();
  Report(ViolationKind::kBufferOverrun, std::string(service) + " moves " + std::to_string(length) +
                                            " bytes at offset " + std::to_string(offset) + " of " +
                                            RequestName(slot) + "'s " +
                                            std::to_string(guarded.Length()) + "-byte buffer");
}

// Lifts the AddressSanitizer poisoning of every active buffer's guards; without the sanitizer this
// and CloseGuards do nothing.
void SimPort::State::OpenGuards() {
  for (Slot* slot : active) {
    if (slot->data) slot->data->Unpoison();
    if (slot->sense) slot->sense->Unpoison();
  }
}

void SimPort::State::CloseGuards() {
  for (Slot* slot : active) {
    if (slot->data) slot->data->Poison();
    if (slot->sense) slot->sense->Poison();
  }
}

// The data buffer is checked first; once it has reported, CheckGuard skips the sense buffer, so
// one slot gets at most one overrun report.
void SimPort::State::CheckGuards(Slot& slot) {
  CheckGuard(slot, slot.data.get(), "data buffer");
  CheckGuard(slot, slot.sense.get(), "sense buffer");
}

// A negative offset lies in the front guard, e.g. -3 for the third byte before the data; length or
// more lies in the back guard.
void SimPort::State::CheckGuard(Slot& slot, GuardedBuffer* buffer, const char* what) {
  if (buffer == nullptr || slot.overrun_reported) return;
  const auto damaged = buffer->FirstDamagedGuard();
  if (!damaged) return;
  slot.overrun_reported = true;
  Report(ViolationKind::kBufferOverrun,
         "byte at offset " + std::to_string(*damaged) + " of " + RequestName(slot) + "'s " +
             std::to_string(buffer->Length()) + "-byte " + what + " changed");
}

}  // namespace sim
