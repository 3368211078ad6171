// File names and sizes as the front ends show and save them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kelprix {

// `path` without its extension, followed by `ext` (which brings its own dot).
// The extension starts at the last "." after the last path separator; a name
// without one keeps all its characters and gets `ext` appended.
std::filesystem::path ChangeExt(const std::filesystem::path& path, const std::string& ext);

// ChangeExt(path, ext) when no file of that name exists; otherwise the first of
// name[1]ext, name[2]ext, ... that does not exist.
std::filesystem::path NumberedJpegName(const std::filesystem::path& path, const std::string& ext);

// Size in bytes of the file at `path`, 0 when there is none.
int64_t SourceFileSize(const std::filesystem::path& path);

// The decimal separator of the user's locale (LC_NUMERIC).
char LocaleDecimalSeparator();

// A byte count as kilobytes: two decimals, no thousands separators, then "KB".
// 153600 -> "150.00KB", 1000 -> "0.98KB".
std::string FormatKB(int64_t bytes, char decimalSeparator = LocaleDecimalSeparator());

}  // namespace kelprix
