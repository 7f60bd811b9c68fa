// A loader for the driver's Windows image in the 32-bit bench: it checks the
// headers, maps the sections into memory of its own, applies the base
// relocations and binds the imports by name to the bench's port services,
// each through a checked call gate. It refuses, with a message that says
// why, an image it cannot run as the kernel would: one for another machine
// or subsystem, with a bad alignment, a wrong checksum, relocations or
// imports it does not know, or an import from anywhere but SCSIPORT.SYS or
// of a routine the bench does not provide.
#ifndef SIM_IMAGE_PE_IMAGE_H
#define SIM_IMAGE_PE_IMAGE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/scsiport.h"
#include "sim/image/call_gate.h"

namespace sim::image {

// The image the bench runs: the path the build compiled in, or SD_IMAGE from
// the environment.
std::string ImagePath();

// One routine the bench offers the image.
struct ServiceExport {
  const char* name;
  const void* routine;
  Convention convention;
  std::uint32_t argument_bytes;
};

// The port services of the bench, as the image may import them.
const std::vector<ServiceExport>& PortServices();

// The PE checksum of a file's bytes, as the kernel's loader computes it (the
// checksum field itself counted as zero). `checksum_offset` is where the
// field lies; pass SIZE_MAX when there is none.
std::uint32_t PeChecksum(const std::vector<std::uint8_t>& file, std::size_t checksum_offset);
// Where a PE file's checksum field lies, or SIZE_MAX when the headers are too short.
std::size_t PeChecksumOffset(const std::vector<std::uint8_t>& file);

class LoadedImage {
 public:
  ~LoadedImage();
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;

  // Loads the image's bytes; on refusal returns nullptr and sets `error`.
  static std::unique_ptr<LoadedImage> Load(
      const std::vector<std::uint8_t>& file, std::string& error,
      const std::vector<ServiceExport>& services = PortServices());
  static std::unique_ptr<LoadedImage> LoadFile(const std::string& path, std::string& error);

  // The image's entry point, called through the gate as the port driver
  // calls DriverEntry.
  using EntryPoint = ULONG(NTAPI*)(PVOID, PVOID);
  EntryPoint Entry() const { return entry_; }

  const std::uint8_t* Base() const { return base_; }
  std::size_t Size() const { return size_; }
  // Routine names the image imports, in the order of its import table.
  const std::vector<std::string>& Imports() const { return imports_; }

 private:
  LoadedImage() = default;

  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  EntryPoint entry_ = nullptr;
  std::vector<std::string> imports_;
};

}  // namespace sim::image

#endif  // SIM_IMAGE_PE_IMAGE_H
