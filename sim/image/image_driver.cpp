// The image bench runs the Windows image: the first load maps it (the path
// the build compiled in, or SD_IMAGE from the environment) and every port
// enters it through its gated entry point. The image keeps no state of its
// own (it has no writable data), so one mapping serves every bench.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "sim/image/pe_image.h"
#include "sim/port.h"

#ifndef SD_IMAGE_PATH
#error "the image bench needs the path of the image (SD_IMAGE_PATH)"
#endif

namespace sim {

std::string image::ImagePath() {
  const char* from_environment = std::getenv("SD_IMAGE");
  return from_environment != nullptr && *from_environment != '\0' ? from_environment
                                                                  : SD_IMAGE_PATH;
}

DriverEntryFn DefaultDriverEntry() {
  static const std::unique_ptr<image::LoadedImage> loaded = [] {
    std::string error;
    const std::string path = image::ImagePath();
    auto image = image::LoadedImage::LoadFile(path, error);
    if (image == nullptr) {
      std::fprintf(stderr, "image bench: %s: %s\n", path.c_str(), error.c_str());
      std::abort();
    }
    return image;
  }();
  return loaded->Entry();
}

}  // namespace sim
