/*
 * Loads a 32-bit PE driver image from a byte buffer into this process so the bench can call it.
 * The headers are checked, the sections are copied into an anonymous mapping, and base relocations
 * are applied for wherever that mapping landed. Every import is then bound by name to a gate stub
 * for one of the port services, and last each section gets the page protections its flags ask for.
 * A private Loader carries the header fields between these steps, which must run in that order,
 * and keeps the first refusal as the error text. The image's callbacks reach the port through two
 * shim services that gate each routine pointer before passing it on.
 */
#include "sim/image/pe_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "driver/miniport/platform_layout.h"

namespace sim::image {
namespace {

// DOS and PE headers.
constexpr std::uint16_t kDosMagic = 0x5A4D;  // "MZ"
constexpr std::size_t kDosNewHeaderOffset = 0x3C;
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::size_t kFileHeaderLength = 20;
constexpr std::uint16_t kMachineI386 = 0x014C;
constexpr std::uint16_t kCharacteristicRelocsStripped = 0x0001;
constexpr std::uint16_t kCharacteristicExecutable = 0x0002;
constexpr std::uint16_t kCharacteristic32BitMachine = 0x0100;
constexpr std::uint16_t kOptionalMagicPe32 = 0x010B;
constexpr std::uint16_t kSubsystemNative = 1;
constexpr std::size_t kSectionHeaderLength = 40;
// The file alignment read in Headers must be a power of two between these two bounds, both
// included.
constexpr std::uint32_t kMinimumFileAlignment = 0x200;
constexpr std::uint32_t kMaximumFileAlignment = 0x10000;

// Offsets in the file header (from the PE signature + 4).
constexpr std::size_t kFhMachine = 0;
constexpr std::size_t kFhSectionCount = 2;
constexpr std::size_t kFhOptionalLength = 16;
constexpr std::size_t kFhCharacteristics = 18;

// Offsets in the PE32 optional header.
constexpr std::size_t kOhMagic = 0;
constexpr std::size_t kOhEntryPoint = 16;
constexpr std::size_t kOhImageBase = 28;
constexpr std::size_t kOhSectionAlignment = 32;
constexpr std::size_t kOhFileAlignment = 36;
constexpr std::size_t kOhSizeOfImage = 56;
constexpr std::size_t kOhSizeOfHeaders = 60;
constexpr std::size_t kOhChecksum = 64;
constexpr std::size_t kOhSubsystem = 68;
constexpr std::size_t kOhDirectoryCount = 92;
constexpr std::size_t kOhDirectories = 96;
constexpr std::size_t kDirectoryEntryLength = 8;
constexpr std::uint32_t kDirectoryImport = 1;
constexpr std::uint32_t kDirectoryBaseRelocation = 5;

// Offsets in a section header.
constexpr std::size_t kShVirtualSize = 8;
constexpr std::size_t kShVirtualAddress = 12;
constexpr std::size_t kShRawSize = 16;
constexpr std::size_t kShRawPointer = 20;
constexpr std::size_t kShCharacteristics = 36;
constexpr std::uint32_t kSectionExecute = 0x20000000;
constexpr std::uint32_t kSectionRead = 0x40000000;
constexpr std::uint32_t kSectionWrite = 0x80000000;

// Base relocations.
constexpr std::size_t kRelocationBlockHeader = 8;
constexpr unsigned kRelocationTypeShift = 12;
constexpr std::uint16_t kRelocationOffsetMask = 0x0FFF;
constexpr unsigned kRelocationAbsolute = 0;
constexpr unsigned kRelocationHighLow = 3;

// Imports.
constexpr std::size_t kImportDescriptorLength = 20;
constexpr std::size_t kIdLookupTable = 0;
constexpr std::size_t kIdName = 12;
constexpr std::size_t kIdAddressTable = 16;
constexpr std::uint32_t kImportByOrdinal = 0x80000000;
constexpr std::size_t kHintLength = 2;
constexpr const char* kPortDriverName = "SCSIPORT.SYS";

// PeChecksumOffset returns this when the field cannot be located, and PeChecksum takes it to mean
// that no bytes are skipped.
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

template <typename T>
bool ReadAt(const std::uint8_t* data, std::size_t length, std::size_t offset, T& value) {
  // The offset is tested first so that length - offset cannot wrap. An offset exactly at length
  // passes that test and then fails on the size. memcpy reads fields that are not aligned without
  // breaking alignment rules.
  if (offset > length || length - offset < sizeof(T)) return false;
  std::memcpy(&value, data + offset, sizeof(T));
  return true;
}

// Zero is excluded explicitly, because 0 & (0 - 1) is 0 as well.
bool IsPowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// Folding is ASCII-only: just a to z are raised, so any other bytes must match exactly. A length
// mismatch fails before any byte is compared.
bool SameNameIgnoringCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto upper = [](char c) {
      return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// What the image's imports are bound to: the port services, two of them
// through a shim that routes the image's own routines back through the gate.

// The registration's callbacks, as the port driver will call them.
struct CallbackShape {
  std::size_t offset;
  const char* name;
  std::uint32_t argument_bytes;
};
// Each entry gives where one callback pointer sits in HW_INITIALIZATION_DATA and how many bytes of
// stdcall arguments it takes; HwFindAdapter's 24 bytes are six 4-byte arguments.
// ImageScsiPortInitialize walks this table to gate every pointer.
constexpr CallbackShape kCallbacks[] = {
    {offsetof(HW_INITIALIZATION_DATA, HwInitialize), "HwInitialize", 4},
    {offsetof(HW_INITIALIZATION_DATA, HwStartIo), "HwStartIo", 8},
    {offsetof(HW_INITIALIZATION_DATA, HwInterrupt), "HwInterrupt", 4},
    {offsetof(HW_INITIALIZATION_DATA, HwFindAdapter), "HwFindAdapter", 24},
    {offsetof(HW_INITIALIZATION_DATA, HwResetBus), "HwResetBus", 8},
    {offsetof(HW_INITIALIZATION_DATA, HwDmaStarted), "HwDmaStarted", 4},
    {offsetof(HW_INITIALIZATION_DATA, HwAdapterState), "HwAdapterState", 12},
    {offsetof(HW_INITIALIZATION_DATA, HwAdapterControl), "HwAdapterControl", 12},
};

// A null routine stays null, so the port still sees the callback as absent rather than getting a
// stub to nothing. Every other routine becomes a stdcall stub marked as an image callee. Because
// GateFor gives the same target the same stub, gating a routine again under the same name yields
// the same stub.
void* GatedImageRoutine(void* routine, const char* name, std::uint32_t argument_bytes) {
  if (routine == nullptr) return nullptr;
  return const_cast<void*>(
      GateFor(GateTarget{routine, name, Callee::kImage, Convention::kStdcall, argument_bytes}));
}

ULONG NTAPI ImageScsiPortInitialize(PVOID Argument1, PVOID Argument2,
                                    struct _HW_INITIALIZATION_DATA* HwInitializationData,
                                    PVOID HwContext) {
  // Without a registration there is nothing to gate, so the call goes through unchanged and the
  // port decides what a null structure means.
  if (HwInitializationData == nullptr)
    return ScsiPortInitialize(Argument1, Argument2, HwInitializationData, HwContext);
  // The registration is copied rather than edited in place. The image's own structure is left
  // untouched, since its sections may already be protected, and only the copy handed to the port
  // carries gated pointers.
  HW_INITIALIZATION_DATA gated = *HwInitializationData;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&gated);
  for (const CallbackShape& callback : kCallbacks) {
    void* routine;
    // Pointers are moved with memcpy through byte offsets, so one loop can handle every callback
    // field whatever its declared function type.
    std::memcpy(&routine, bytes + callback.offset, sizeof routine);
    routine = GatedImageRoutine(routine, callback.name, callback.argument_bytes);
    std::memcpy(bytes + callback.offset, &routine, sizeof routine);
  }
  return ScsiPortInitialize(Argument1, Argument2, &gated, HwContext);
}

// The variadic notification, its arguments by type; the image's routines it
// names are gated like the callbacks.
VOID ImageScsiPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension,
                               ...) {
  // A variadic call cannot be forwarded as it stands. Each known notification type therefore
  // re-reads its extra arguments with their types and repeats the call with them spelled out. Any
  // other type is passed on with only the two fixed arguments.
  va_list args;
  va_start(args, HwDeviceExtension);
  switch (NotificationType) {
    case RequestComplete: {
      PVOID srb = va_arg(args, PVOID);
      ScsiPortNotification(NotificationType, HwDeviceExtension, srb);
      break;
    }
    case NextLuRequest: {
      const int path = va_arg(args, int);
      const int target = va_arg(args, int);
      const int lun = va_arg(args, int);
      ScsiPortNotification(NotificationType, HwDeviceExtension, path, target, lun);
      break;
    }
    case RequestTimerCall: {
      // The timer routine belongs to the image, so the port receives its gated stub. A null
      // routine stays null through GatedImageRoutine.
      void* routine = GatedImageRoutine(va_arg(args, void*), "HwTimer", 4);
      const ULONG interval = va_arg(args, ULONG);
      ScsiPortNotification(NotificationType, HwDeviceExtension, routine, interval);
      break;
    }
    case CallDisableInterrupts:
    case CallEnableInterrupts: {
      // Both interrupt notifications name an image routine, gated here as stdcall with 4 bytes of
      // arguments.
      void* routine = GatedImageRoutine(va_arg(args, void*), "interrupt-synchronised routine", 4);
      ScsiPortNotification(NotificationType, HwDeviceExtension, routine);
      break;
    }
    default: ScsiPortNotification(NotificationType, HwDeviceExtension); break;
  }
  va_end(args);
}

// The most arguments any form of the notification passes: type, extension
// and three more (NextLuRequest).
constexpr std::uint32_t kNotificationArgumentBytes = 5 * 4;

}  // namespace

// Built once on first use and shared by every load. Each entry gives the name an import binds to,
// the bench routine behind it, its convention, and the stack bytes the gate expects to be removed
// (for the cdecl notification, the most any form passes). ScsiPortInitialize and
// ScsiPortNotification point at the shims above; the rest point at the port services directly.
const std::vector<ServiceExport>& PortServices() {
  static const std::vector<ServiceExport> services = {
      {"ScsiPortInitialize", reinterpret_cast<const void*>(&ImageScsiPortInitialize),
       Convention::kStdcall, 16},
      {"ScsiPortValidateRange", reinterpret_cast<const void*>(&ScsiPortValidateRange),
       Convention::kStdcall, 28},
      {"ScsiPortGetDeviceBase", reinterpret_cast<const void*>(&ScsiPortGetDeviceBase),
       Convention::kStdcall, 28},
      {"ScsiPortGetBusData", reinterpret_cast<const void*>(&ScsiPortGetBusData),
       Convention::kStdcall, 24},
      {"ScsiPortSetBusDataByOffset", reinterpret_cast<const void*>(&ScsiPortSetBusDataByOffset),
       Convention::kStdcall, 28},
      {"ScsiPortReadRegisterUchar", reinterpret_cast<const void*>(&ScsiPortReadRegisterUchar),
       Convention::kStdcall, 4},
      {"ScsiPortReadRegisterUshort", reinterpret_cast<const void*>(&ScsiPortReadRegisterUshort),
       Convention::kStdcall, 4},
      {"ScsiPortReadRegisterUlong", reinterpret_cast<const void*>(&ScsiPortReadRegisterUlong),
       Convention::kStdcall, 4},
      {"ScsiPortWriteRegisterUchar", reinterpret_cast<const void*>(&ScsiPortWriteRegisterUchar),
       Convention::kStdcall, 8},
      {"ScsiPortWriteRegisterUshort", reinterpret_cast<const void*>(&ScsiPortWriteRegisterUshort),
       Convention::kStdcall, 8},
      {"ScsiPortWriteRegisterUlong", reinterpret_cast<const void*>(&ScsiPortWriteRegisterUlong),
       Convention::kStdcall, 8},
      {"ScsiPortReadRegisterBufferUlong",
       reinterpret_cast<const void*>(&ScsiPortReadRegisterBufferUlong), Convention::kStdcall, 12},
      {"ScsiPortWriteRegisterBufferUlong",
       reinterpret_cast<const void*>(&ScsiPortWriteRegisterBufferUlong), Convention::kStdcall, 12},
      {"ScsiPortStallExecution", reinterpret_cast<const void*>(&ScsiPortStallExecution),
       Convention::kStdcall, 4},
      {"ScsiPortNotification", reinterpret_cast<const void*>(&ImageScsiPortNotification),
       Convention::kCdecl, kNotificationArgumentBytes},
      {"ScsiPortCompleteRequest", reinterpret_cast<const void*>(&ScsiPortCompleteRequest),
       Convention::kStdcall, 20},
      {"ScsiPortMoveMemory", reinterpret_cast<const void*>(&ScsiPortMoveMemory),
       Convention::kStdcall, 12},
  };
  return services;
}

// The checksum field lies at the PE offset stored at 0x3C, plus the 4-byte signature, the 20-byte
// file header and 64 bytes into the optional header. With a PE offset of 0x80 that is 0x80 + 4 +
// 20 + 64 = 0xD8. kNotFound comes back when the file is too short to hold either the offset or the
// whole field.
std::size_t PeChecksumOffset(const std::vector<std::uint8_t>& file) {
  std::uint32_t new_header = 0;
  if (!ReadAt(file.data(), file.size(), kDosNewHeaderOffset, new_header)) return kNotFound;
  const std::size_t offset = std::size_t{new_header} + 4 + kFileHeaderLength + kOhChecksum;
  return offset + 4 <= file.size() ? offset : kNotFound;
}

// Sums the file as little-endian 16-bit words, folding each carry out of the low 16 bits back in,
// then adds the file length. A trailing odd byte counts as a word whose high byte is zero.
// Example: bytes 01 02 03 with nothing skipped give 0x0201, then 0x0201 + 0x0003 = 0x0204, and
// adding the length 3 gives 0x0207.
std::uint32_t PeChecksum(const std::vector<std::uint8_t>& file, std::size_t checksum_offset) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < file.size(); i += 2) {
    std::uint32_t word = file[i];
    if (i + 1 < file.size()) word |= std::uint32_t{file[i + 1]} << 8;
    // Any word that starts inside the four checksum bytes counts as zero, so a file's stored
    // checksum does not feed into its own sum. For an even offset these are exactly the two words
    // that hold the field.
    if (checksum_offset != kNotFound && i >= checksum_offset && i < checksum_offset + 4) word = 0;
    sum += word;
    // The carry is folded back at once. For example, 0xFFFF + 0x0002 = 0x10001 becomes 0x0001 +
    // 0x1 = 0x0002.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum + static_cast<std::uint32_t>(file.size());
}

namespace {

// Carries one load's state between its steps. It holds references to the file and the service
// table, so both must outlive it. Headers must succeed first, because it fills the offsets and
// sizes the other steps read. Map, Relocate, Bind and Protect then run in that order on the same
// base, and each refusal leaves its reason in Error().
class Loader {
 public:
  Loader(const std::vector<std::uint8_t>& file, const std::vector<ServiceExport>& services)
      : file_(file), services_(services) {}

  bool Headers();
  bool Map(std::uint8_t*& base, std::size_t& size);
  bool Relocate(std::uint8_t* base);
  bool Bind(std::uint8_t* base, std::vector<std::string>& imports);
  bool Protect(std::uint8_t* base);
  std::uint32_t EntryRva() const { return entry_rva_; }
  const std::string& Error() const { return error_; }

 private:
  // Always returns false, so a check can refuse by returning Fail directly. A later failure
  // overwrites an earlier message.
  bool Fail(std::string what) {
    error_ = "image refused: " + std::move(what);
    return false;
  }
  // Reads a field from the raw file and turns a short file into a refusal that names the structure
  // being read.
  template <typename T>
  bool Field(std::size_t offset, T& value, const char* what) {
    if (ReadAt(file_.data(), file_.size(), offset, value)) return true;
    return Fail(std::string("file too short for the ") + what);
  }
  // Reads inside the mapped image, bounded by SizeOfImage.
  template <typename T>
  bool Mapped(const std::uint8_t* base, std::uint32_t rva, T& value, const char* what) {
    // Offsets here are RVAs into the mapping, so the bound is image_size_ rather than the file
    // length. Map has made exactly image_size_ bytes readable at base.
    if (ReadAt(base, image_size_, rva, value)) return true;
    return Fail(std::string(what) + " at " + Hex(rva) + " lies outside the image");
  }
  bool MappedName(const std::uint8_t* base, std::uint32_t rva, std::string& name, const char* what);
  bool Directory(std::uint32_t index, std::uint32_t& rva, std::uint32_t& length);

  const std::vector<std::uint8_t>& file_;
  const std::vector<ServiceExport>& services_;
  std::string error_;
  // file_header_, optional_header_ and sections_ are byte offsets into the file that Headers works
  // out. The size, alignment, base and entry fields below come straight from the optional header.
  std::size_t file_header_ = 0;
  std::size_t optional_header_ = 0;
  std::size_t sections_ = 0;
  std::uint16_t section_count_ = 0;
  std::uint16_t characteristics_ = 0;
  std::uint32_t image_base_ = 0;
  std::uint32_t section_alignment_ = 0;
  std::uint32_t image_size_ = 0;
  std::uint32_t headers_size_ = 0;
  std::uint32_t entry_rva_ = 0;
  std::uint32_t directory_count_ = 0;
};

// Checks the DOS magic, then the PE signature at the offset stored at 0x3C, then the file header
// and then the PE32 optional header, stopping at the first mismatch. It also stores the fields the
// later steps rely on. Those steps may therefore trust that the section table lies within the
// headers and that the image size is a nonzero multiple of an alignment of at least one page.
bool Loader::Headers() {
  std::uint16_t dos_magic = 0;
  if (!Field(0, dos_magic, "DOS header")) return false;
  if (dos_magic != kDosMagic) return Fail("no DOS header (MZ)");
  std::uint32_t new_header = 0;
  if (!Field(kDosNewHeaderOffset, new_header, "DOS header")) return false;
  std::uint32_t signature = 0;
  if (!Field(new_header, signature, "PE signature")) return false;
  if (signature != kPeSignature) return Fail("no PE signature");
  file_header_ = std::size_t{new_header} + 4;

  std::uint16_t machine = 0, optional_length = 0;
  if (!Field(file_header_ + kFhMachine, machine, "file header") ||
      !Field(file_header_ + kFhSectionCount, section_count_, "file header") ||
      !Field(file_header_ + kFhOptionalLength, optional_length, "file header") ||
      !Field(file_header_ + kFhCharacteristics, characteristics_, "file header"))
    return false;
  if (machine != kMachineI386) return Fail("machine " + Hex(machine) + " is not i386 (0x14C)");
  if ((characteristics_ & kCharacteristicExecutable) == 0)
    return Fail("not marked as an executable image");
  if ((characteristics_ & kCharacteristic32BitMachine) == 0)
    return Fail("not marked for a 32-bit machine");

  optional_header_ = file_header_ + kFileHeaderLength;
  std::uint16_t magic = 0, subsystem = 0;
  std::uint32_t file_alignment = 0, checksum = 0;
  if (!Field(optional_header_ + kOhMagic, magic, "optional header")) return false;
  if (magic != kOptionalMagicPe32)
    return Fail("optional header " + Hex(magic) + " is not PE32 (0x10B)");
  // The directories start 96 bytes into the optional header, so a shorter optional header cannot
  // hold the fixed fields read below.
  if (optional_length < kOhDirectories)
    return Fail("optional header of " + std::to_string(optional_length) + " bytes is too short");
  if (!Field(optional_header_ + kOhEntryPoint, entry_rva_, "optional header") ||
      !Field(optional_header_ + kOhImageBase, image_base_, "optional header") ||
      !Field(optional_header_ + kOhSectionAlignment, section_alignment_, "optional header") ||
      !Field(optional_header_ + kOhFileAlignment, file_alignment, "optional header") ||
      !Field(optional_header_ + kOhSizeOfImage, image_size_, "optional header") ||
      !Field(optional_header_ + kOhSizeOfHeaders, headers_size_, "optional header") ||
      !Field(optional_header_ + kOhChecksum, checksum, "optional header") ||
      !Field(optional_header_ + kOhSubsystem, subsystem, "optional header") ||
      !Field(optional_header_ + kOhDirectoryCount, directory_count_, "optional header"))
    return false;
  if (subsystem != kSubsystemNative)
    return Fail("subsystem " + std::to_string(subsystem) + " is not native (1)");
  if (!IsPowerOfTwo(file_alignment) || file_alignment < kMinimumFileAlignment ||
      file_alignment > kMaximumFileAlignment)
    return Fail("file alignment " + Hex(file_alignment) +
                " is not a power of two from 0x200 to 0x10000");
  // The section alignment must be at least the page size, so each aligned section starts on a page
  // boundary and Protect can change its protection on its own.
  const auto page = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
  if (!IsPowerOfTwo(section_alignment_) || section_alignment_ < page)
    return Fail("section alignment " + Hex(section_alignment_) +
                " is not a power of two of at least the page size (" + Hex(page) + ")");
  // Map allocates exactly image_size_ bytes, so zero is refused here rather than producing an
  // empty mapping.
  if (image_size_ == 0 || image_size_ % section_alignment_ != 0)
    return Fail("size of image " + Hex(image_size_) +
                " is not a multiple of the section alignment");
  // Map copies headers_size_ bytes from the file into the mapping, and both bounds keep that copy
  // in range.
  if (headers_size_ > file_.size() || headers_size_ > image_size_)
    return Fail("size of headers " + Hex(headers_size_) + " runs past the file or the image");
  // Each directory entry is 8 bytes long and follows the 96-byte fixed part. For example, 16
  // directories need 96 + 16 * 8 = 224 bytes of optional header.
  if (kOhDirectories + std::size_t{directory_count_} * kDirectoryEntryLength > optional_length)
    return Fail("the data directories run past the optional header");
  // The stored checksum must match the one computed with its own field taken as zero. Any change
  // to the file must therefore be followed by writing a new checksum.
  const std::uint32_t computed = PeChecksum(file_, optional_header_ + kOhChecksum);
  if (checksum != computed)
    return Fail("checksum " + Hex(checksum) + " does not match the file's (" + Hex(computed) + ")");
  // The section table follows the optional header at its declared length, not at the end of the
  // fields read here.
  sections_ = optional_header_ + optional_length;
  if (sections_ + std::size_t{section_count_} * kSectionHeaderLength > headers_size_)
    return Fail("the section table runs past the headers");
  return true;
}

// An index past the declared directory count is not an error. It reports an empty directory with
// RVA and length 0, which the callers treat as absent.
bool Loader::Directory(std::uint32_t index, std::uint32_t& rva, std::uint32_t& length) {
  rva = length = 0;
  if (index >= directory_count_) return true;
  const std::size_t at = optional_header_ + kOhDirectories + index * kDirectoryEntryLength;
  return Field(at, rva, "data directory") && Field(at + 4, length, "data directory");
}

// The mapping is anonymous, so every byte not copied from the file starts as zero; this includes
// the tail of a section whose virtual size exceeds its raw data. The mapping stays readable and
// writable until Protect runs, because relocation and binding write into it.
bool Loader::Map(std::uint8_t*& base, std::size_t& size) {
  void* memory =
      mmap(nullptr, image_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return Fail("cannot map " + Hex(image_size_) + " bytes");
  base = static_cast<std::uint8_t*>(memory);
  size = image_size_;
  std::memcpy(base, file_.data(), headers_size_);
  for (std::uint16_t i = 0; i < section_count_; ++i) {
    const std::size_t header = sections_ + i * kSectionHeaderLength;
    std::uint32_t virtual_size = 0, virtual_address = 0, raw_size = 0, raw_pointer = 0;
    if (!Field(header + kShVirtualSize, virtual_size, "section header") ||
        !Field(header + kShVirtualAddress, virtual_address, "section header") ||
        !Field(header + kShRawSize, raw_size, "section header") ||
        !Field(header + kShRawPointer, raw_pointer, "section header"))
      return false;
    // Section names are up to 8 bytes and have no terminator when all 8 are used, hence strnlen.
    const std::string name(reinterpret_cast<const char*>(file_.data() + header),
                           strnlen(reinterpret_cast<const char*>(file_.data() + header), 8));
    // The larger of the two sizes must fit, so neither the copy nor Protect's range can run past
    // the mapping. A section must also begin on an alignment boundary after the headers.
    const std::uint32_t extent = std::max(virtual_size, raw_size);
    if (virtual_address % section_alignment_ != 0 || virtual_address < headers_size_ ||
        virtual_address > image_size_ || extent > image_size_ - virtual_address)
      return Fail("section " + name + " at " + Hex(virtual_address) +
                  " is misaligned or outside the image");
    // Only raw data up to the virtual size is copied, and a virtual size of 0 means the raw size.
    // Virtual 0x1800 with raw 0x2000 copies 0x1800 bytes; virtual 0 with raw 0x400 copies 0x400.
    const std::uint32_t copied = std::min(raw_size, virtual_size == 0 ? raw_size : virtual_size);
    if (raw_pointer > file_.size() || copied > file_.size() - raw_pointer)
      return Fail("section " + name + " runs past the end of the file");
    std::memcpy(base + virtual_address, file_.data() + raw_pointer, copied);
  }
  // Checked after the sections, so a bad section is reported first. A zero entry point is refused
  // as well.
  if (entry_rva_ == 0 || entry_rva_ >= image_size_)
    return Fail("entry point " + Hex(entry_rva_) + " outside the image");
  return true;
}

// Adds the difference between the actual mapping address and the preferred base to each HIGHLOW
// word, in 32-bit arithmetic. Example: a preferred base of 0x10000 and a mapping at 0x40000000
// give a delta of 0x3FFF0000, so a stored 0x10100 becomes 0x40000100.
bool Loader::Relocate(std::uint8_t* base) {
  const std::uint32_t delta =
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base)) - image_base_;
  std::uint32_t rva = 0, length = 0;
  if (!Directory(kDirectoryBaseRelocation, rva, length)) return false;
  // Without a relocation table the image can only run if the mapping landed at its preferred base.
  // The message says whether the file marks its relocations as stripped.
  if (length == 0) {
    if (delta == 0) return true;
    return Fail((characteristics_ & kCharacteristicRelocsStripped) != 0
                    ? "its base relocations are stripped, and it cannot be moved from its base"
                    : "it has no base relocations, and it cannot be moved from its base");
  }
  // After this check rva + length cannot wrap, so the walk below stays inside the image.
  if (rva > image_size_ || length > image_size_ - rva)
    return Fail("base relocations outside the image");
  std::uint32_t at = rva;
  // Each block is a 4-byte page RVA and a 4-byte total length, followed by 16-bit entries. The
  // length must cover at least that header, stay within the table and be even, so the entries come
  // in whole words.
  while (at < rva + length) {
    std::uint32_t page = 0, block = 0;
    if (!Mapped(base, at, page, "relocation block") ||
        !Mapped(base, at + 4, block, "relocation block"))
      return false;
    if (block < kRelocationBlockHeader || block > rva + length - at || block % 2 != 0)
      return Fail("relocation block at " + Hex(at) + " has a bad length " + Hex(block));
    for (std::uint32_t entry = at + kRelocationBlockHeader; entry < at + block; entry += 2) {
      std::uint16_t word = 0;
      if (!Mapped(base, entry, word, "relocation")) return false;
      // The top 4 bits give the type and the low 12 bits an offset into the block's page. With
      // page 0x1000, entry 0x3123 is type 3 (HIGHLOW) at RVA 0x1123.
      const unsigned type = word >> kRelocationTypeShift;
      const std::uint32_t target = page + (word & kRelocationOffsetMask);
      // Absolute entries carry no fixup and are skipped.
      if (type == kRelocationAbsolute) continue;
      if (type != kRelocationHighLow)
        return Fail("relocation of type " + std::to_string(type) + " at " + Hex(target) +
                    " (only HIGHLOW is known)");
      std::uint32_t value = 0;
      // The target word must also lie inside the mapping; this is checked before the word is
      // rewritten.
      if (!Mapped(base, target, value, "relocated word")) return false;
      value += delta;
      std::memcpy(base + target, &value, sizeof value);
    }
    at += block;
  }
  return true;
}

// Collects bytes up to the terminating zero. A string with no zero before the end of the image is
// refused rather than read past the mapping.
bool Loader::MappedName(const std::uint8_t* base, std::uint32_t rva, std::string& name,
                        const char* what) {
  name.clear();
  for (std::uint32_t at = rva;; ++at) {
    if (at >= image_size_)
      return Fail(std::string(what) + " at " + Hex(rva) + " runs past the image");
    if (base[at] == 0) return true;
    name.push_back(static_cast<char>(base[at]));
  }
}

// Walks the import descriptors until one has both its name and its address table at 0. Each
// descriptor must name the port driver. Every address-table slot is written with the address of a
// gate stub for the named service, and the bound names are appended to imports in table order.
bool Loader::Bind(std::uint8_t* base, std::vector<std::string>& imports) {
  std::uint32_t rva = 0, length = 0;
  if (!Directory(kDirectoryImport, rva, length)) return false;
  if (length == 0)
    return Fail("it imports nothing (a miniport imports from " + std::string(kPortDriverName) +
                ")");
  for (std::uint32_t descriptor = rva;; descriptor += kImportDescriptorLength) {
    std::uint32_t lookup = 0, name_rva = 0, address_table = 0;
    if (!Mapped(base, descriptor + kIdLookupTable, lookup, "import descriptor") ||
        !Mapped(base, descriptor + kIdName, name_rva, "import descriptor") ||
        !Mapped(base, descriptor + kIdAddressTable, address_table, "import descriptor"))
      return false;
    if (name_rva == 0 && address_table == 0) return true;
    std::string module;
    if (!MappedName(base, name_rva, module, "module name")) return false;
    if (!SameNameIgnoringCase(module, kPortDriverName))
      return Fail("it imports from " + module + "; a miniport may import from " + kPortDriverName +
                  " alone");
    // When the lookup table is absent, the name RVAs are read from the address table itself. Each
    // slot is read before it is overwritten.
    if (lookup == 0) lookup = address_table;
    for (std::uint32_t slot = 0;; slot += 4) {
      std::uint32_t entry = 0;
      if (!Mapped(base, lookup + slot, entry, "import lookup entry")) return false;
      if (entry == 0) break;
      // Only imports by name are bound. An entry with the top bit set is an ordinal, and its low
      // 16 bits are reported.
      if ((entry & kImportByOrdinal) != 0)
        return Fail("it imports ordinal " + std::to_string(entry & 0xFFFF) + " of " + module +
                    " (imports are bound by name)");
      std::string routine;
      // The entry is the RVA of a 2-byte hint followed by the name. The hint is skipped and not
      // used.
      if (!MappedName(base, entry + kHintLength, routine, "import name")) return false;
      const ServiceExport* service = nullptr;
      // Names are matched exactly, case included, against the service table, and the last matching
      // entry is the one used.
      for (const ServiceExport& candidate : services_)
        if (routine == candidate.name) service = &candidate;
      if (service == nullptr)
        return Fail("it imports " + routine + " from " + module +
                    ", which the bench does not provide");
      // The stub gates a call from the image into the bench and follows the service's convention
      // towards the image.
      const void* stub = GateFor(GateTarget{service->routine, service->name, Callee::kBench,
                                            service->convention, service->argument_bytes});
      // The stub's address is stored in a 32-bit slot, the pointer width of the 32-bit bench.
      const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(stub));
      std::uint32_t unused = 0;
      // This read only proves that the slot lies inside the image before it is overwritten.
      if (!Mapped(base, address_table + slot, unused, "import address entry")) return false;
      std::memcpy(base + address_table + slot, &address, sizeof address);
      imports.push_back(routine);
    }
  }
}

// Makes the headers read-only, then gives each section the protections its flags name. Each range
// is rounded up to whole alignment units and clipped to the image end: an extent of 0x1234 with
// alignment 0x1000 covers 0x2000 bytes. Execute implies read, and a section with none of the three
// flags becomes inaccessible.
bool Loader::Protect(std::uint8_t* base) {
  if (mprotect(base, headers_size_, PROT_READ) != 0) return Fail("cannot protect the headers");
  for (std::uint16_t i = 0; i < section_count_; ++i) {
    const std::size_t header = sections_ + i * kSectionHeaderLength;
    std::uint32_t virtual_size = 0, virtual_address = 0, raw_size = 0, flags = 0;
    if (!Field(header + kShVirtualSize, virtual_size, "section header") ||
        !Field(header + kShVirtualAddress, virtual_address, "section header") ||
        !Field(header + kShRawSize, raw_size, "section header") ||
        !Field(header + kShCharacteristics, flags, "section header"))
      return false;
    const std::uint32_t extent = std::max(virtual_size, raw_size);
    // A section of size zero has nothing to protect and is skipped.
    if (extent == 0) continue;
    const std::uint32_t length =
        (extent + section_alignment_ - 1) / section_alignment_ * section_alignment_;
    int protection = PROT_NONE;
    if ((flags & kSectionRead) != 0) protection |= PROT_READ;
    if ((flags & kSectionWrite) != 0) protection |= PROT_WRITE;
    if ((flags & kSectionExecute) != 0) protection |= PROT_EXEC | PROT_READ;
    // image_size_ - virtual_address cannot wrap, because Map refused any section that starts past
    // the image end.
    if (mprotect(base + virtual_address,
                 std::min<std::uint32_t>(length, image_size_ - virtual_address), protection) != 0)
      return Fail("cannot protect a section");
  }
  return true;
}

}  // namespace

// Map stores base_ as soon as the mapping exists. An image whose load failed after that point is
// therefore unmapped here when it is dropped.
LoadedImage::~LoadedImage() {
  if (base_ != nullptr) munmap(base_, size_);
}

// Runs the loader steps in order and stops at the first that refuses, returning null with its
// message in error. The partly built image is destroyed at that point, which releases any mapping.
// On success the entry point is wrapped in a stdcall gate taking 8 bytes of arguments, so
// DriverEntry is reached through the same checks as every other image routine.
std::unique_ptr<LoadedImage> LoadedImage::Load(const std::vector<std::uint8_t>& file,
                                               std::string& error,
                                               const std::vector<ServiceExport>& services) {
  Loader loader(file, services);
  std::unique_ptr<LoadedImage> image(new LoadedImage);
  if (!loader.Headers() || !loader.Map(image->base_, image->size_) ||
      !loader.Relocate(image->base_) || !loader.Bind(image->base_, image->imports_) ||
      !loader.Protect(image->base_)) {
    error = loader.Error();
    return nullptr;
  }
  image->entry_ = reinterpret_cast<EntryPoint>(const_cast<void*>(GateFor(GateTarget{
      image->base_ + loader.EntryRva(), "DriverEntry", Callee::kImage, Convention::kStdcall, 8})));
  return image;
}

// Reads the whole file into memory before loading. A file that cannot be opened is reported with
// its path, and every other check is left to Load.
std::unique_ptr<LoadedImage> LoadedImage::LoadFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open the image " + path;
    return nullptr;
  }
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  return Load(file, error);
}

}  // namespace sim::image
