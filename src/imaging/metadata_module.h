// The edge between the program and its metadata module (kelprix-exiv2, built
// from metadata_exiv2.cpp with the same compiler and library, so standard
// containers may cross it). The program opens the module on first use and
// looks up the two entry points by these names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "imaging/metadata.h"

#if defined(_WIN32)
#define KX_METADATA_EXPORT __declspec(dllexport)
#else
#define KX_METADATA_EXPORT __attribute__((visibility("default")))
#endif

namespace kelprix {

#if defined(_WIN32)
inline constexpr const char* kMetadataModule = "kelprix-exiv2.dll";
#else
inline constexpr const char* kMetadataModule = "libkelprix-exiv2.so";
#endif

struct TMetadataRequest {
  const std::filesystem::path* path;
  bool keep;
};

struct TExifRequest {
  std::span<const uint8_t> exif;
  int32_t width, height;
  bool srgb;
};

// ReadSourceMetadata's work, for a regular file.
using TReadSourceMetadataEntry = void (*)(const TMetadataRequest*, TSourceMetadata*, std::vector<std::string>*);
inline constexpr const char* kReadSourceMetadataEntry = "KelprixReadSourceMetadata";
// AdjustedExif's work, for EXIF that is not empty.
using TAdjustedExifEntry = void (*)(const TExifRequest*, std::vector<uint8_t>*);
inline constexpr const char* kAdjustedExifEntry = "KelprixAdjustedExif";

}  // namespace kelprix
