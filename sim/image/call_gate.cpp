/*
 * Builds small machine-code stubs that send each call through a checked gate. A stub loads its
 * descriptor into EAX and jumps to SimGateEntry, which hands the descriptor and the caller's
 * argument address to SimGateDispatch. Dispatch links a Frame into a thread-local chain and calls
 * SimGateCall, which copies the arguments, loads marker values into EBX, ESI, EDI and EBP, calls
 * the routine and records the registers and ESP it came back with. Check compares the stack bytes
 * removed and those registers with what the convention requires, and aborts with a message on any
 * mismatch. Stubs are cached per target in executable pages that are writable only while a stub is
 * written.
 */
#include "sim/image/call_gate.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#if !defined(__i386__)
#error "the call gate is 32-bit x86 code"
#endif

namespace sim::image {
namespace {

// What the gate's stub hands the common entry. The entry reads
// bytes_to_remove at offset 0 to return to the caller as the target's
// convention says.
struct Descriptor {
  std::uint32_t bytes_to_remove;
  // This points into StubArena's targets_ deque, whose push_back never moves existing elements, so
  // the pointer stays valid for the program's life.
  const GateTarget* target;
};
// The entry's assembly reads this field at 0(%ecx).
static_assert(offsetof(Descriptor, bytes_to_remove) == 0);

// One checked call as the assembly part records it. The offsets are used by
// the assembly below.
struct Frame {
  std::uint32_t saved_esp;  // 0: ESP of the gate before the arguments were pushed
  std::uint32_t saved_ebp;  // 4
  std::uint32_t esp_after;  // 8: ESP when the callee returned
  std::uint32_t ebx_after;  // 12
  std::uint32_t esi_after;  // 16
  std::uint32_t edi_after;  // 20
  std::uint32_t ebp_after;  // 24
  std::uint32_t edx_after;  // 28
  std::uint32_t eax_after;  // 32
  // This links to the enclosing checked call on the same thread, so a callee that calls back
  // through another stub restores t_innermost in nesting order.
  Frame* outer;
};
// SimGateCall stores through these offsets, 0 to 32, by number.
static_assert(offsetof(Frame, eax_after) == 32);

// Marker values the callee finds in the callee-saved registers.
constexpr std::uint32_t kMarkEbx = 0x0B0B1EB8;
constexpr std::uint32_t kMarkEsi = 0x05151E51;
constexpr std::uint32_t kMarkEdi = 0x0D1D1ED1;
constexpr std::uint32_t kMarkEbp = 0x0E0B1EB9;

// SimGateCall finds its Frame through this after the callee returns, because the callee may have
// left EBP and ESP anywhere.
thread_local Frame* t_innermost = nullptr;

// The stub: mov eax, descriptor; mov ecx, GateEntry; jmp ecx.
constexpr std::uint8_t kMovEax = 0xB8;
constexpr std::uint8_t kMovEcx = 0xB9;
constexpr std::uint8_t kJmpEcx[] = {0xFF, 0xE1};
// 1 + 4 bytes for each mov with its immediate, plus 2 for the jump: 12 bytes per stub.
constexpr std::size_t kStubLength = 1 + 4 + 1 + 4 + sizeof kJmpEcx;

}  // namespace
}  // namespace sim::image

extern "C" {
// Calls `routine` with a copy of `argument_bytes` bytes of arguments and the
// marker values in the callee-saved registers; records what came back in
// `frame`. cdecl.
void SimGateCall(const void* routine, const void* arguments, std::uint32_t argument_bytes,
                 sim::image::Frame* frame);
// Entered from a stub with EAX pointing at the descriptor and the caller's
// return address on top of the stack.
void SimGateEntry();
// Called from SimGateCall's assembly.
sim::image::Frame* SimGateInnermost() { return sim::image::t_innermost; }
std::uint64_t SimGateDispatch(const sim::image::Descriptor* descriptor, const void* arguments);
}

// SimGateCall saves the callee-saved registers, records ESP and EBP in the frame, and copies
// argument_bytes / 4 dwords, so any remainder is not copied. After the call it stacks the
// registers and ESP as they returned, where 24(%esp) is the ESP at return, then fetches the frame
// by call and restores from saved values. SimGateEntry passes the descriptor and the arguments'
// address, moves the return address up by bytes_to_remove and drops that many bytes, leaving
// EDX:EAX from dispatch untouched.
asm(R"(
  .text
  .globl SimGateCall
  .type SimGateCall, @function
SimGateCall:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 20(%ebp), %eax
  movl %esp, 0(%eax)
  movl %ebp, 4(%eax)
  movl 16(%ebp), %ecx
  subl %ecx, %esp
  movl 12(%ebp), %esi
  movl %esp, %edi
  shrl $2, %ecx
  cld
  rep movsl
  movl 8(%ebp), %eax
  movl $0x0B0B1EB8, %ebx
  movl $0x05151E51, %esi
  movl $0x0D1D1ED1, %edi
  movl $0x0E0B1EB9, %ebp
  call *%eax
  pushl %eax
  pushl %edx
  pushl %ebp
  pushl %edi
  pushl %esi
  pushl %ebx
  leal 24(%esp), %ecx
  pushl %ecx
  call SimGateInnermost
  popl %ecx
  movl %ecx, 8(%eax)
  popl %ecx
  movl %ecx, 12(%eax)
  popl %ecx
  movl %ecx, 16(%eax)
  popl %ecx
  movl %ecx, 20(%eax)
  popl %ecx
  movl %ecx, 24(%eax)
  popl %ecx
  movl %ecx, 28(%eax)
  popl %ecx
  movl %ecx, 32(%eax)
  movl 0(%eax), %esp
  movl 4(%eax), %ebp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
  .size SimGateCall, .-SimGateCall

  .globl SimGateEntry
  .type SimGateEntry, @function
SimGateEntry:
  leal 4(%esp), %ecx
  pushl %ecx
  pushl %eax
  call SimGateDispatch
  movl (%esp), %ecx
  addl $8, %esp
  movl 0(%ecx), %ecx
  pushl %eax
  movl 4(%esp), %eax
  movl %eax, 4(%esp,%ecx)
  popl %eax
  leal (%esp,%ecx), %esp
  ret
  .size SimGateEntry, .-SimGateEntry
)");

namespace sim::image {
namespace {

// This keeps the named markers and the literals in the assembly in step.
static_assert(kMarkEbx == 0x0B0B1EB8 && kMarkEsi == 0x05151E51 && kMarkEdi == 0x0D1D1ED1 &&
                  kMarkEbp == 0x0E0B1EB9,
              "the markers are also written out in the assembly");

const char* Side(Callee callee) { return callee == Callee::kImage ? "the image's" : "the bench's"; }

[[noreturn]] void Broken(const GateTarget& target, const std::string& what) {
  std::fprintf(stderr, "image bench: %s %s %s\n", Side(target.callee), target.name.c_str(),
               what.c_str());
  std::fflush(stderr);
  std::abort();
}

void Check(const GateTarget& target, const Frame& frame) {
  const std::uint32_t expected_removed =
      target.convention == Convention::kStdcall ? target.argument_bytes : 0;
  // The gate pushed argument_bytes of arguments below saved_esp and the
  // return address below them; the callee's RET took the return address.
  const std::uint32_t removed = frame.esp_after - (frame.saved_esp - target.argument_bytes);
  if (removed != expected_removed) {
    Broken(target, "removed " + std::to_string(static_cast<std::int32_t>(removed)) +
                       " bytes of arguments from the stack on return, expected " +
                       std::to_string(expected_removed) +
                       (target.convention == Convention::kStdcall
                            ? " (stdcall: the callee removes its own arguments)"
                            : " (cdecl: the caller removes the arguments)"));
  }
  const struct {
    const char* name;
    std::uint32_t value, mark;
  } registers[] = {{"EBX", frame.ebx_after, kMarkEbx},
                   {"ESI", frame.esi_after, kMarkEsi},
                   {"EDI", frame.edi_after, kMarkEdi},
                   {"EBP", frame.ebp_after, kMarkEbp}};
  // Each callee-saved register must come back holding the marker SimGateCall loaded into it.
  for (const auto& r : registers) {
    if (r.value != r.mark) {
      char detail[96];
      std::snprintf(detail, sizeof detail,
                    "did not keep the callee-saved register %s (0x%08X on return)", r.name,
                    r.value);
      Broken(target, detail);
    }
  }
}

class StubArena {
 public:
  // The key holds routine, name, callee, convention and argument bytes, so one routine under
  // another convention or size gets its own stub. The mutex covers the lookup and the whole build.
  const void* Get(const GateTarget& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto key = std::make_tuple(target.routine, target.name, static_cast<int>(target.callee),
                               static_cast<int>(target.convention), target.argument_bytes);
    if (auto found = stubs_.find(key); found != stubs_.end()) return found->second;
    // The descriptor points at this copy of the target, and the stub embeds the descriptor's
    // address; both deques keep elements in place as they grow.
    targets_.push_back(target);
    descriptors_.push_back(Descriptor{
        target.convention == Convention::kStdcall ? target.argument_bytes : 0u, &targets_.back()});
    std::uint8_t* stub = NewStub();
    std::uint8_t code[kStubLength];
    std::size_t at = 0;
    const auto put32 = [&](std::uint32_t value) {
      std::memcpy(code + at, &value, 4);
      at += 4;
    };
    code[at++] = kMovEax;
    // Addresses are truncated to 32 bits, which is exact on the i386-only build required above.
    put32(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&descriptors_.back())));
    code[at++] = kMovEcx;
    put32(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&SimGateEntry)));
    std::memcpy(code + at, kJmpEcx, sizeof kJmpEcx);
    Write(stub, code);
    stubs_.emplace(key, stub);
    return stub;
  }

 private:
  // Stubs are bump-allocated through the current page, and a new page is mapped when the next one
  // would not fit; earlier pages stay mapped because their stubs remain in use. A 4096-byte page
  // holds 341 stubs of 12 bytes.
  std::uint8_t* NewStub() {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (page_ == nullptr || used_ + kStubLength > page) {
      void* memory = mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) {
        std::fprintf(stderr, "image bench: cannot map a page for call stubs\n");
        std::abort();
      }
      page_ = static_cast<std::uint8_t*>(memory);
      used_ = 0;
    }
    std::uint8_t* stub = page_ + used_;
    used_ += kStubLength;
    return stub;
  }

  void Write(std::uint8_t* stub, const std::uint8_t (&code)[kStubLength]) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (mprotect(page_, page, PROT_READ | PROT_WRITE) != 0 ||
        (std::memcpy(stub, code, kStubLength), mprotect(page_, page, PROT_READ | PROT_EXEC)) != 0) {
      std::fprintf(stderr, "image bench: cannot write a call stub\n");
      std::abort();
    }
    __builtin___clear_cache(reinterpret_cast<char*>(stub),
                            reinterpret_cast<char*>(stub + kStubLength));
  }

  std::mutex mutex_;
  std::deque<GateTarget> targets_;
  std::deque<Descriptor> descriptors_;
  std::map<std::tuple<const void*, std::string, int, int, std::uint32_t>, const void*> stubs_;
  std::uint8_t* page_ = nullptr;
  std::size_t used_ = 0;
};

// The arena is built on first use and shared by every thread through its mutex.
StubArena& Arena() {
  static StubArena arena;
  return arena;
}

}  // namespace

// Calling the returned address as the routine itself sends the call through the checked gate.
const void* GateFor(const GateTarget& target) { return Arena().Get(target); }

}  // namespace sim::image

extern "C" std::uint64_t SimGateDispatch(const sim::image::Descriptor* descriptor,
                                         const void* arguments) {
  const sim::image::GateTarget& target = *descriptor->target;
  sim::image::Frame frame{};
  frame.outer = sim::image::t_innermost;
  sim::image::t_innermost = &frame;
  SimGateCall(target.routine, arguments, target.argument_bytes, &frame);
  // The frame is unlinked before Check, so t_innermost is already back to the outer call when
  // Check returns.
  sim::image::t_innermost = frame.outer;
  sim::image::Check(target, frame);
  // On i386 a 64-bit return travels in EDX:EAX, so the stub's caller receives both halves exactly
  // as the routine returned them.
  return (static_cast<std::uint64_t>(frame.edx_after) << 32) | frame.eax_after;
}
