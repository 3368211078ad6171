/*
 * Packs the configured major and minor version into one 32-bit word and unpacks it for the
 * caption: major 1, minor 1 gives 0x00010001, shown as v1.1.
 */
#include "platform/version.h"

#include "platform/exceptions.h"
#include "version_config.h"

namespace kelprix {

uint32_t FileVersionMS() {
  return (static_cast<uint32_t>(KELPRIX_VERSION_MAJOR) << 16) | static_cast<uint32_t>(KELPRIX_VERSION_MINOR);
}

std::string VersionCaption(uint32_t fileVersionMS) {
  return Format("Kelprix v%u.%u", fileVersionMS >> 16, fileVersionMS & 0xFFFF);
}

std::string VersionString() { return KELPRIX_VERSION_STRING; }

}  // namespace kelprix
