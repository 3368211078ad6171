// Files written by independent software (Pillow under Debian's Python,
// ImageMagick), each checked against the same tool's own reading of it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kelprix::test {

inline constexpr const char* kPython = "/usr/bin/python3";

inline bool HavePillow() {
  static const bool have = [] {
    if (!std::filesystem::exists(kPython)) return false;
    return RunProcess(kPython, {"-c", "import PIL"}).status == 0;
  }();
  return have;
}

// The tools missing among `names` ("pillow" for Debian's Python with
// Pillow), joined by commas, each followed by its package in brackets when
// `packageOf` names one; empty when all are there.
inline std::string MissingTools(std::initializer_list<std::string> names,
                                const char* (*packageOf)(const std::string&) = nullptr) {
  std::string missing;
  for (const std::string& n : names) {
    const bool pillow = n == "pillow";
    if (pillow ? HavePillow() : !FindProgram(n).empty()) continue;
    if (!missing.empty()) missing += ", ";
    missing += n;
    if (packageOf) missing += std::string(" (") + (pillow ? "python3-pil" : packageOf(n)) + ")";
  }
  return missing;
}

inline std::string ImageMagick() { return FindProgram("convert-im6.q16"); }

// A photo-like picture of odd size, RGB and RGBA (with graded and fully
// transparent areas), written by Pillow as source.png and source-alpha.png.
inline void WriteSources(const std::filesystem::path& folder) {
  static const char* kScript = R"(
import sys
from PIL import Image
w, h = 37, 23
rgb = Image.new("RGB", (w, h))
alpha = Image.new("L", (w, h))
for y in range(h):
    for x in range(w):
        rgb.putpixel((x, y), ((x * 7 + y * 3) % 256, (x * 13) % 256, (y * 11 + (x * y) % 17) % 256))
        alpha.putpixel((x, y), 0 if x < 5 else min(255, (x - 5) * 12))
rgb.save(sys.argv[1] + "/source.png")
rgba = rgb.copy()
rgba.putalpha(alpha)
rgba.save(sys.argv[1] + "/source-alpha.png")
)";
  const TProcessResult r = RunProcess(kPython, {"-c", kScript, folder.string()});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Runs a Python script with Pillow (arguments after the script); the test
// fails on any error.
inline void RunPillow(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", script};
  all.insert(all.end(), args.begin(), args.end());
  const TProcessResult r = RunProcess(kPython, all);
  ASSERT_EQ(r.status, 0) << r.err;
}

// Runs ImageMagick's convert; the test fails on any error.
inline void RunImageMagick(const std::vector<std::string>& args) {
  const TProcessResult r = RunProcess(ImageMagick(), args);
  ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace kelprix::test
