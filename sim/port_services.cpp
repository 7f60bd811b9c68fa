// The port services, with C linkage as the platform declares them: thin
// shims into SimPort::State, which they find through the port bound to the
// calling thread (set by PortBinding and around every callback).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/scsiport.h"
#include "sim/port_state.h"

namespace sim {

namespace port_detail {

// Both thread-locals are swapped together by State::Call and put back afterwards, so a callback
// made while another port is bound leaves that outer binding as it was.
constinit thread_local SimPort* t_current_port = nullptr;
// Only the two buffer services read this directly: it lets a word skip both the port-to-state
// lookup and the unbound check, and when it is null they fall back to the full path, which aborts
// through CurrentState.
constinit thread_local SimPort::State* t_current_state = nullptr;

}  // namespace port_detail

namespace {
// Kept out of line and cold so the test in CurrentState stays small. stderr is flushed before
// abort so the message naming the service is not lost.
[[noreturn, gnu::noinline, gnu::cold]] void Unbound(const char* service) {
  std::fprintf(stderr,
               "simulated port driver: %s called with no simulated port bound "
               "(wrap direct driver calls in a sim::PortBinding)\n",
               service);
  std::fflush(stderr);
  std::abort();
}

// Every C service comes through here. A call with no port bound is a misuse of the bench, so the
// run ends instead of handing the driver an error value.
SimPort::State& CurrentState(const char* service) {
  SimPort* const port = t_current_port;
  if (port == nullptr) [[unlikely]]
    Unbound(service);
  return port->ServiceState();
}

// Reached when no state is bound, when the word does not qualify for DirectWord, or when
// ReadFastWord declined it. DirectWord is tested again because only the fast read may have failed;
// the word then goes through the controller's full data-port read. Anything else takes
// ReadRegisterBuffer with its translation and guard checks.
[[gnu::noinline]] void ReadRegisterBufferFull(PULONG port_register, PULONG buffer, ULONG count) {
  SimPort::State& state = CurrentState("ScsiPortReadRegisterBufferUlong");
  if (state.DirectWord(port_register, buffer, count)) {
    const std::uint32_t word = state.word_port->ReadDataPortWordFull();
    std::memcpy(buffer, &word, sizeof word);
    return;
  }
  state.ReadRegisterBuffer(port_register, buffer, count);
}

[[gnu::noinline]] void WriteRegisterBufferFull(PULONG port_register, PULONG buffer, ULONG count) {
  SimPort::State& state = CurrentState("ScsiPortWriteRegisterBufferUlong");
  // memcpy reads the word without assuming Buffer is aligned for a direct load.
  if (state.DirectWord(port_register, buffer, count)) {
    std::uint32_t word;
    std::memcpy(&word, buffer, sizeof word);
    state.word_port->WriteDataPortWordFull(word);
    return;
  }
  state.WriteRegisterBuffer(port_register, buffer, count);
}

}  // namespace

}  // namespace sim

// ---------------------------------------------------------------------------
// The port services, with C linkage as the platform declares them.

using sim::CurrentState;

extern "C" {

// HwContext is not used. Initialize's result goes back to the driver unchanged.
ULONG NTAPI ScsiPortInitialize(PVOID Argument1, PVOID Argument2,
                               struct _HW_INITIALIZATION_DATA* HwInitializationData,
                               PVOID /*HwContext*/) {
  return CurrentState("ScsiPortInitialize").Initialize(Argument1, Argument2, HwInitializationData);
}

BOOLEAN NTAPI ScsiPortValidateRange(PVOID HwDeviceExtension, INTERFACE_TYPE BusType,
                                    ULONG SystemIoBusNumber, SCSI_PHYSICAL_ADDRESS IoAddress,
                                    ULONG NumberOfBytes, BOOLEAN InIoSpace) {
  return CurrentState("ScsiPortValidateRange")
      .ValidateRange(HwDeviceExtension, BusType, SystemIoBusNumber, IoAddress, NumberOfBytes,
                     InIoSpace);
}

PVOID NTAPI ScsiPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE BusType,
                                  ULONG SystemIoBusNumber, SCSI_PHYSICAL_ADDRESS IoAddress,
                                  ULONG NumberOfBytes, BOOLEAN InIoSpace) {
  return CurrentState("ScsiPortGetDeviceBase")
      .GetDeviceBase(HwDeviceExtension, BusType, SystemIoBusNumber, IoAddress, NumberOfBytes,
                     InIoSpace);
}

ULONG NTAPI ScsiPortGetBusData(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber,
                               ULONG SlotNumber, PVOID Buffer, ULONG Length) {
  return CurrentState("ScsiPortGetBusData")
      .GetBusData(DeviceExtension, BusDataType, SystemIoBusNumber, SlotNumber, Buffer, Length);
}

ULONG NTAPI ScsiPortSetBusDataByOffset(PVOID DeviceExtension, ULONG BusDataType,
                                       ULONG SystemIoBusNumber, ULONG SlotNumber, PVOID Buffer,
                                       ULONG Offset, ULONG Length) {
  return CurrentState("ScsiPortSetBusDataByOffset")
      .SetBusData(DeviceExtension, BusDataType, SystemIoBusNumber, SlotNumber, Buffer, Offset,
                  Length);
}

UCHAR NTAPI ScsiPortReadRegisterUchar(PUCHAR Register) {
  constexpr const char* kService = "ScsiPortReadRegisterUchar";
  // ReadRegister always yields 32 bits; only the low byte is kept for this width. The service name
  // is passed on so any report names the call the driver made.
  return static_cast<UCHAR>(CurrentState(kService).ReadRegister(Register, 1, kService));
}

USHORT NTAPI ScsiPortReadRegisterUshort(PUSHORT Register) {
  constexpr const char* kService = "ScsiPortReadRegisterUshort";
  return static_cast<USHORT>(CurrentState(kService).ReadRegister(Register, 2, kService));
}

ULONG NTAPI ScsiPortReadRegisterUlong(PULONG Register) {
  constexpr const char* kService = "ScsiPortReadRegisterUlong";
  return CurrentState(kService).ReadRegister(Register, 4, kService);
}

VOID NTAPI ScsiPortWriteRegisterUchar(PUCHAR Register, UCHAR Value) {
  constexpr const char* kService = "ScsiPortWriteRegisterUchar";
  CurrentState(kService).WriteRegister(Register, 1, Value, kService);
}

VOID NTAPI ScsiPortWriteRegisterUshort(PUSHORT Register, USHORT Value) {
  constexpr const char* kService = "ScsiPortWriteRegisterUshort";
  CurrentState(kService).WriteRegister(Register, 2, Value, kService);
}

VOID NTAPI ScsiPortWriteRegisterUlong(PULONG Register, ULONG Value) {
  constexpr const char* kService = "ScsiPortWriteRegisterUlong";
  CurrentState(kService).WriteRegister(Register, 4, Value, kService);
}

// The data-port buffer services: the inline path of a word first (see
// SimPort::State::DirectWord and Controller::ReadFastWord), everything else
// out of line.
VOID NTAPI ScsiPortReadRegisterBufferUlong(PULONG Register, PULONG Buffer, ULONG Count) {
  // The fast path needs two things: DirectWord must hold (Count 1, Register is the translated data
  // port, and the word lies inside an outstanding buffer's data), and the controller must accept
  // the word through ReadFastWord. If either fails, the full path rechecks everything.
  if (const sim::SimPort::State* const state_ptr = sim::t_current_state; state_ptr != nullptr)
      [[likely]] {
    const sim::SimPort::State& state = *state_ptr;
    std::uint32_t word;
    if (state.DirectWord(Register, Buffer, Count) && state.word_port->ReadFastWord(word))
        [[likely]] {
      std::memcpy(Buffer, &word, sizeof word);
      return;
    }
  }
  sim::ReadRegisterBufferFull(Register, Buffer, Count);
}

VOID NTAPI ScsiPortWriteRegisterBufferUlong(PULONG Register, PULONG Buffer, ULONG Count) {
  if (const sim::SimPort::State* const state_ptr = sim::t_current_state; state_ptr != nullptr)
      [[likely]] {
    const sim::SimPort::State& state = *state_ptr;
    // The word is copied out before WriteFastWord is tried. If the controller declines it,
    // WriteRegisterBufferFull copies it again.
    if (state.DirectWord(Register, Buffer, Count)) [[likely]] {
      std::uint32_t word;
      std::memcpy(&word, Buffer, sizeof word);
      if (state.word_port->WriteFastWord(word)) [[likely]]
        return;
    }
  }
  sim::WriteRegisterBufferFull(Register, Buffer, Count);
}

VOID NTAPI ScsiPortStallExecution(ULONG Delay) {
  // Advances the virtual clock by Delay microseconds and adds it to the stall total; 50 moves the
  // clock by 50 * kMicrosecond.
  CurrentState("ScsiPortStallExecution").Stall(Delay);
}

// Variadic, with no NTAPI: the arguments after HwDeviceExtension depend on NotificationType, and
// Notify reads them from the va_list. va_end runs only after Notify returns.
VOID ScsiPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...) {
  sim::SimPort::State& state = CurrentState("ScsiPortNotification");
  va_list args;
  va_start(args, HwDeviceExtension);
  state.Notify(NotificationType, HwDeviceExtension, args);
  va_end(args);
}

VOID NTAPI ScsiPortCompleteRequest(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                                   UCHAR SrbStatus) {
  sim::SimPort::State& state = CurrentState("ScsiPortCompleteRequest");
  // The extension is checked first, so a wrong pointer is reported under this service's name. The
  // requests matching PathId, TargetId and Lun are then completed with SrbStatus.
  state.CheckExtension(HwDeviceExtension, "ScsiPortCompleteRequest");
  state.CompleteMatching(PathId, TargetId, Lun, SrbStatus);
}

VOID NTAPI ScsiPortMoveMemory(PVOID WriteBuffer, PVOID ReadBuffer, ULONG Length) {
  // The call only enforces that a port is bound; its result is unused. memmove allows the two
  // buffers to overlap, and a zero Length never reaches it.
  CurrentState("ScsiPortMoveMemory");
  if (Length > 0) std::memmove(WriteBuffer, ReadBuffer, Length);
}

}  // extern "C"
