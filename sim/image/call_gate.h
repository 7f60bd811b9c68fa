// Checked calls across the boundary between the 32-bit bench and a loaded
// Windows image. Every call in either direction goes through a gate: a small
// generated stub that the caller sees as an ordinary function, and that calls
// the real routine with its own copy of the arguments and with marker values
// in the callee-saved registers. On the way back the gate checks that the
// callee removed exactly the arguments its calling convention says (its own
// under stdcall, none under cdecl) and left EBX, ESI, EDI and EBP as it found
// them; a callee that did not is a broken image (or a broken service), and
// the bench stops at once with a message naming the routine.
#ifndef SIM_IMAGE_CALL_GATE_H
#define SIM_IMAGE_CALL_GATE_H

#include <cstdint>
#include <string>

namespace sim::image {

enum class Convention {
  kStdcall,  // the callee removes its arguments (NTAPI)
  kCdecl,    // the caller removes them (ScsiPortNotification, variadic)
};

// Which side of the boundary the callee is on, for the messages.
enum class Callee { kImage, kBench };

struct GateTarget {
  const void* routine = nullptr;
  std::string name;
  Callee callee = Callee::kImage;
  Convention convention = Convention::kStdcall;
  // Bytes of arguments on the stack (a stdcall callee removes these); for a
  // variadic cdecl routine, the most any of its forms passes.
  std::uint32_t argument_bytes = 0;
};

// A stub that calls `target` through the gate; stubs live as long as the
// process, and the same target gets the same stub. The stub itself follows
// the target's convention towards its caller.
const void* GateFor(const GateTarget& target);

}  // namespace sim::image

#endif  // SIM_IMAGE_CALL_GATE_H
