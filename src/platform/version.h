// The program's own version (1.1.2.0) and the caption built from it.
#pragma once

#include <cstdint>
#include <string>

namespace kelprix {

// The most significant 32 bits of the file version: major in the high 16 bits,
// minor in the low 16 bits.
uint32_t FileVersionMS();

// "Kelprix v<major>.<minor>", from FileVersionMS(); with an unreadable version
// (all ones) it reads Kelprix v65535.65535.
std::string VersionCaption(uint32_t fileVersionMS = FileVersionMS());

// The full version text, "1.1.2.0".
std::string VersionString();

}  // namespace kelprix
