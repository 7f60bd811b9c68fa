// The image bench's loader and call gate: the shipped image loads and runs;
// an image the kernel would not run, or that the bench cannot run faithfully,
// is refused with a message that says why; a callee on either side of the
// boundary that breaks the calling convention stops the bench.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sim/bench.h"
#include "sim/image/call_gate.h"
#include "sim/image/pe_image.h"

namespace {

using sim::image::Callee;
using sim::image::Convention;
using sim::image::GateFor;
using sim::image::GateTarget;
using sim::image::LoadedImage;

// PE32 layout, written out here rather than shared with the loader.
constexpr std::size_t kNewHeaderPointer = 0x3C;
// The COFF header fields follow the 4-byte PE signature, so each offset here is the field's place
// in that header plus 4. The optional header begins after the 20-byte COFF header, at 24.
constexpr std::size_t kMachine = 4;  // from the PE signature
constexpr std::size_t kSectionCount = 6;
constexpr std::size_t kOptionalHeaderSize = 20;
constexpr std::size_t kCharacteristics = 22;
constexpr std::size_t kOptionalHeader = 24;
constexpr std::size_t kMagic = kOptionalHeader + 0;
constexpr std::size_t kSectionAlignment = kOptionalHeader + 32;
constexpr std::size_t kFileAlignment = kOptionalHeader + 36;
constexpr std::size_t kSubsystem = kOptionalHeader + 68;
// Each section header is 40 bytes. Its first 8 bytes hold the name, and the file offset of its raw
// data is at byte 20.
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSectionRawPointer = 20;

// Reads the whole file as bytes. A missing file gives an empty vector, which ShippedImage's size
// check then reports.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The reads and writes go through memcpy, so any byte offset works whatever its alignment. There
// is no bounds check, so the offset plus the width must lie inside the file.
std::uint32_t Get32(const std::vector<std::uint8_t>& file, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, file.data() + at, 4);
  return value;
}
std::uint16_t Get16(const std::vector<std::uint8_t>& file, std::size_t at) {
  std::uint16_t value;
  std::memcpy(&value, file.data() + at, 2);
  return value;
}
void Put16(std::vector<std::uint8_t>& file, std::size_t at, std::uint16_t value) {
  std::memcpy(file.data() + at, &value, 2);
}
void Put32(std::vector<std::uint8_t>& file, std::size_t at, std::uint32_t value) {
  std::memcpy(file.data() + at, &value, 4);
}

// The DOS header's 4-byte field at 0x3C gives the file offset of the PE signature.
std::size_t PeHeader(const std::vector<std::uint8_t>& file) { return Get32(file, kNewHeaderPointer); }

// The file offset of a section's raw data, by name.
std::size_t SectionData(const std::vector<std::uint8_t>& file, const char* name) {
  const std::size_t pe = PeHeader(file);
  // The section table follows the optional header, whose size is read from the COFF header rather
  // than assumed. For example, with the signature at 0x80 and a 0xE0-byte optional header, the
  // table starts at 0x80 + 24 + 0xE0 = 0x178.
  const std::size_t table = pe + kOptionalHeader + Get16(file, pe + kOptionalHeaderSize);
  for (std::size_t i = 0; i < Get16(file, pe + kSectionCount); ++i) {
    const std::size_t header = table + i * kSectionHeaderSize;
    // Names are compared over at most 8 bytes. A NUL-padded ".reloc" therefore matches, and so
    // does a name that fills all 8 bytes with no terminator.
    if (std::strncmp(reinterpret_cast<const char*>(file.data() + header), name, 8) == 0)
      return Get32(file, header + kSectionRawPointer);
  }
  // The helper returns a value, so it records a non-fatal failure instead of using ASSERT, and
  // returns 0.
  ADD_FAILURE() << "no section " << name;
  return 0;
}

// Replaces the first occurrence of a NUL-terminated name with another of the
// same length.
void Rename(std::vector<std::uint8_t>& file, const std::string& from, const std::string& to) {
  // Equal lengths keep every later byte of the file at its offset. A failed ASSERT here returns
  // from this helper only, leaving the file unchanged.
  ASSERT_EQ(from.size(), to.size());
  // Because the needle includes the terminator, only a whole name matches, not the start of a
  // longer one. The copy leaves that terminator in place.
  const std::string needle = from + '\0';
  auto at = std::search(file.begin(), file.end(), needle.begin(), needle.end());
  ASSERT_NE(at, file.end()) << from << " is not in the image";
  std::copy(to.begin(), to.end(), at);
}

// After a deliberate edit the checksum is recomputed. The loader then sees a valid checksum, and
// only the intended fault is left to refuse.
void SetChecksum(std::vector<std::uint8_t>& file) {
  const std::size_t at = sim::image::PeChecksumOffset(file);
  Put32(file, at, sim::image::PeChecksum(file, at));
}

// Returns the loader's message, or "(loaded)" if the image was accepted. A search for an expected
// message then fails visibly instead of running against an empty string.
std::string Refusal(const std::vector<std::uint8_t>& file,
                    const std::vector<sim::image::ServiceExport>& services = sim::image::PortServices()) {
  std::string error;
  auto image = LoadedImage::Load(file, error, services);
  if (image != nullptr) return "(loaded)";
  return error;
}

class ShippedImage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The size check catches a missing or truncated image before any header offset is read from
    // it.
    file = ReadFile(sim::image::ImagePath());
    ASSERT_GT(file.size(), 1024u) << "no image at " << sim::image::ImagePath();
  }
  std::vector<std::uint8_t> file;
};

TEST_F(ShippedImage, LoadsWithItsImportsBoundToThePortServices) {
  std::string error;
  auto image = LoadedImage::Load(file, error);
  ASSERT_NE(image, nullptr) << error;
  std::vector<std::string> offered;
  for (const auto& service : sim::image::PortServices()) offered.push_back(service.name);
  // Every import must be one of the offered services, and the three services listed next must be
  // among the imports.
  for (const std::string& name : image->Imports())
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
  for (const char* needed : {"ScsiPortInitialize", "ScsiPortNotification", "ScsiPortReadRegisterBufferUlong"})
    EXPECT_NE(std::find(image->Imports().begin(), image->Imports().end(), needed), image->Imports().end()) << needed;
  // The checksum the build wrote is the one the loader computes.
  const std::size_t at = sim::image::PeChecksumOffset(file);
  EXPECT_EQ(Get32(file, at), sim::image::PeChecksum(file, at));
}

TEST_F(ShippedImage, RunsInTheBenchAwayFromItsPreferredBase) {
  std::string error;
  auto image = LoadedImage::Load(file, error);
  ASSERT_NE(image, nullptr) << error;
  // The load address must differ from 0x10000, so the image can only run if its relocations were
  // applied.
  EXPECT_NE(reinterpret_cast<std::uintptr_t>(image->Base()), 0x10000u);
  sim::Bench bench;
  // Load runs the image's entry point. A nonzero result fails the test and prints the
  // calling-convention violations the bench recorded.
  ASSERT_EQ(bench.port.Load(image->Entry()), 0u) << bench.violations.Describe();
  auto inquiry = bench.Inquiry();
  ASSERT_EQ(inquiry->SrbStatus(), SRB_STATUS_SUCCESS);
  // Bytes 8 to 15 of standard inquiry data are the vendor identification, padded with spaces to 8
  // characters.
  EXPECT_EQ(std::string(inquiry->data.begin() + 8, inquiry->data.begin() + 16), "Kestrel ");
  EXPECT_TRUE(bench.violations.Empty()) << bench.violations.Describe();
}

// One case of a spoiled image: a name for the trace, the edit to apply, and text the refusal must
// contain.
struct HeaderFault {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> spoil;
  bool keep_checksum;  // false: the checksum is set again after the change
  const char* message;
};

TEST_F(ShippedImage, RefusesAnImageTheKernelWouldNotRun) {
  // Each fault alters one field of a copy of the shipped image. Every case except the checksum
  // case then resets the checksum, so the refusal comes from the intended fault.
  const HeaderFault faults[] = {
      {"no MZ", [](auto& f) { f[0] = 'X'; }, false, "no DOS header"},
      {"no PE signature", [](auto& f) { f[PeHeader(f)] = 'X'; }, false, "no PE signature"},
      {"x64 machine", [](auto& f) { Put16(f, PeHeader(f) + kMachine, 0x8664); }, false, "is not i386"},
      {"not executable",
       [](auto& f) { Put16(f, PeHeader(f) + kCharacteristics, Get16(f, PeHeader(f) + kCharacteristics) & ~2u); }, false,
       "not marked as an executable image"},
      {"PE32+ header", [](auto& f) { Put16(f, PeHeader(f) + kMagic, 0x20B); }, false, "is not PE32"},
      {"Windows GUI subsystem", [](auto& f) { Put16(f, PeHeader(f) + kSubsystem, 2); }, false, "is not native"},
      {"file alignment 0x100", [](auto& f) { Put32(f, PeHeader(f) + kFileAlignment, 0x100); }, false,
       "file alignment 0x100"},
      {"section alignment 0x200", [](auto& f) { Put32(f, PeHeader(f) + kSectionAlignment, 0x200); }, false,
       "section alignment 0x200"},
      {"a byte changed after the checksum", [](auto& f) { f[f.size() - 1] ^= 0x5A; }, true, "checksum"},
      {"a 64-bit relocation",
       [](auto& f) {
         // A relocation block starts with an 8-byte header, so its first entry is 8 bytes in. An
         // entry's top 4 bits are the type and its low 12 bits the offset within the page.
         const std::size_t first = SectionData(f, ".reloc") + 8;
         // Sets the type to 10 and keeps the offset; for example, entry 0x3123 becomes 0xA123.
         Put16(f, first, static_cast<std::uint16_t>(0xA000 | (Get16(f, first) & 0x0FFF)));
       },
       false, "relocation of type 10"},
      {"an import from another module", [](auto& f) { Rename(f, "scsiport.sys", "ntoskrnl.exe"); }, false,
       "imports from ntoskrnl.exe; a miniport may import from SCSIPORT.SYS alone"},
      {"an import that does not exist", [](auto& f) { Rename(f, "ScsiPortMoveMemory", "ScsiPortMoveMemorx"); }, false,
       "imports ScsiPortMoveMemorx from scsiport.sys, which the bench does not provide"},
  };
  // Each fault works on a fresh copy of the file, so faults never add up across cases.
  for (const HeaderFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    std::vector<std::uint8_t> spoiled = file;
    fault.spoil(spoiled);
    if (!fault.keep_checksum) SetChecksum(spoiled);
    const std::string error = Refusal(spoiled);
    // The refusal must carry the common prefix as well as the fault's own text.
    EXPECT_NE(error.find("image refused: "), std::string::npos) << error;
    EXPECT_NE(error.find(fault.message), std::string::npos) << error;
  }
}

TEST_F(ShippedImage, RefusesAnImportTheBenchDoesNotOffer) {
  auto services = sim::image::PortServices();
  // Removing one service from the offered list shows the import check uses the list passed in.
  std::erase_if(services, [](const auto& s) { return std::strcmp(s.name, "ScsiPortStallExecution") == 0; });
  EXPECT_NE(Refusal(file, services)
                .find("imports ScsiPortStallExecution from scsiport.sys, which the bench "
                      "does not provide"),
            std::string::npos);
}

// Broken images: they load, and the gate stops the first call that breaks
// the convention.
std::string TestImage(const char* name) { return std::string(SD_TEST_IMAGE_DIR) + "/" + name; }

// A load failure is printed rather than asserted, so the death test's pattern decides the outcome.
// If the image loads and runs to the end, the process survives and the death expectation fails.
void LoadIntoBench(const std::string& path) {
  std::string error;
  auto image = LoadedImage::LoadFile(path, error);
  if (image == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return;
  }
  sim::Bench bench;
  bench.port.Load(image->Entry());
  std::fprintf(stderr, "the broken image ran\n");
}

TEST(BrokenImageDeathTest, CallbackThatLeavesItsArgumentsStops) {
  // With the fast style, the statement runs in a forked child and the message on stderr is
  // matched.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(LoadIntoBench(TestImage("broken_convention.sys")),
               "the image's HwInitialize removed 0 bytes of arguments from the stack on return, "
               "expected 4 \\(stdcall");
}

TEST(BrokenImageDeathTest, CallbackThatChangesACalleeSavedRegisterStops) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(LoadIntoBench(TestImage("broken_register.sys")),
               "the image's HwInitialize did not keep the callee-saved register EBX \\(0x00000000");
}

// The bench's side: a service whose definition has the wrong convention.
extern "C" __attribute__((cdecl, noinline)) void CdeclStall(ULONG microseconds) {
  // The empty asm uses the argument, so the call and its argument are not optimised away. Being
  // cdecl, the routine leaves its 4 argument bytes on the stack where the gate expects stdcall.
  asm volatile("" : : "r"(microseconds));
}

TEST(BrokenServiceDeathTest, ServiceThatLeavesTheImagesArgumentsStops) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        auto services = sim::image::PortServices();
        for (auto& service : services)
          if (std::strcmp(service.name, "ScsiPortStallExecution") == 0)
            service.routine = reinterpret_cast<const void*>(&CdeclStall);
        std::string error;
        auto image = LoadedImage::Load(ReadFile(sim::image::ImagePath()), error, services);
        if (image == nullptr) return;
        sim::Bench bench;
        bench.port.Load(image->Entry());
      },
      "the bench's ScsiPortStallExecution removed 0 bytes of arguments from the stack on return, "
      "expected 4");
}

// The gate alone, on routines of this program.
extern "C" __attribute__((stdcall, noinline)) std::uint32_t StdcallSum(std::uint32_t a, std::uint32_t b,
                                                                       std::uint32_t c) {
  // Weighting the arguments makes their order visible: (1, 2, 3) gives 123, while swapped
  // arguments would give a different number such as 321.
  return a * 100 + b * 10 + c;
}
extern "C" __attribute__((cdecl, noinline)) std::uint64_t CdeclWide(std::uint32_t a, std::uint32_t b) {
  // A 64-bit result comes back in EDX:EAX on i386, so this checks that the gate keeps both halves:
  // 0x12345678 and 0x9ABCDEF0 give 0x123456789ABCDEF0.
  return (std::uint64_t{a} << 32) | b;
}

TEST(CallGate, PassesArgumentsAndResultsThrough) {
  using Sum = std::uint32_t(__attribute__((stdcall))*)(std::uint32_t, std::uint32_t, std::uint32_t);
  // The gate receives the routine, its name for messages, the side it belongs to, its convention,
  // and its argument bytes (three 4-byte arguments, so 12).
  auto sum = reinterpret_cast<Sum>(const_cast<void*>(GateFor(
      GateTarget{reinterpret_cast<const void*>(&StdcallSum), "StdcallSum", Callee::kBench, Convention::kStdcall, 12})));
  EXPECT_EQ(sum(1, 2, 3), 123u);
  EXPECT_EQ(sum(4, 5, 6), 456u);
  using Wide = std::uint64_t (*)(std::uint32_t, std::uint32_t);
  auto wide = reinterpret_cast<Wide>(const_cast<void*>(GateFor(
      GateTarget{reinterpret_cast<const void*>(&CdeclWide), "CdeclWide", Callee::kBench, Convention::kCdecl, 8})));
  EXPECT_EQ(wide(0x12345678, 0x9ABCDEF0), 0x123456789ABCDEF0ull);
}

TEST(CallGateDeathTest, StdcallRoutineCalledAsCdeclStops) {
  GTEST_FLAG_SET(death_test_style, "fast");
  using Sum = std::uint32_t (*)(std::uint32_t, std::uint32_t, std::uint32_t);
  // StdcallSum pops its own 12 bytes, but the gate is told cdecl with the image as callee. It
  // expects 0 bytes removed and stops with a message naming the image.
  EXPECT_DEATH(
      {
        auto sum = reinterpret_cast<Sum>(const_cast<void*>(GateFor(GateTarget{
            reinterpret_cast<const void*>(&StdcallSum), "StdcallSum", Callee::kImage, Convention::kCdecl, 12})));
        sum(1, 2, 3);
      },
      "the image's StdcallSum removed 12 bytes of arguments from the stack on return, expected 0 \\(cdecl");
}

}  // namespace
