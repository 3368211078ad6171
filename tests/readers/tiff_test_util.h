// Test helpers for TIFF fixtures: a builder that writes a TIFF file field by
// field (either byte order), loading through the TIFF reader from memory, and
// running libtiff's tools on fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "readers/tiff.h"
#include "support/test_support.h"

namespace kelprix::test {

// TIFF field types used by the builder.
enum : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7, kFloat = 11 };

// Builds a TIFF file: header, the strip (or tile) data, values that do not fit
// inline, then the one directory with its entries sorted by tag (or the
// directory first). Offsets and counts of the strips are filled in unless
// the test sets them itself.
class TTiffBuilder {
 public:
  explicit TTiffBuilder(bool bigEndian = false) : fBig(bigEndian) {}

  // Values of a numeric type (BYTE, SHORT, LONG); RATIONAL takes pairs.
  TTiffBuilder& Tag(uint16_t tag, uint16_t type, std::vector<uint32_t> values) {
    fTags[tag] = {type, std::move(values), {}};
    return *this;
  }
  // Items given as bytes in file order (UNDEFINED, ASCII, BYTE arrays).
  TTiffBuilder& Raw(uint16_t tag, uint16_t type, std::vector<uint8_t> bytes, uint32_t count) {
    fTags[tag] = {type, {}, std::move(bytes), count};
    return *this;
  }
  TTiffBuilder& Remove(uint16_t tag) {
    fTags.erase(tag);
    return *this;
  }
  // The data of each strip (or tile); offsets (273 or 324) and byte counts
  // (279 or 325) are written as LONG arrays unless already set.
  TTiffBuilder& Strips(std::vector<std::vector<uint8_t>> strips, bool tiles = false) {
    fStrips = std::move(strips);
    fTiles = tiles;
    return *this;
  }
  // The usual tags of a stored picture of one strip per `rowsPerStrip` rows.
  TTiffBuilder& Picture(uint32_t width, uint32_t height, uint32_t samples, uint32_t bits, uint32_t photometric,
                        uint32_t compression = 1) {
    Tag(256, kLong, {width});
    Tag(257, kLong, {height});
    Tag(258, kShort, std::vector<uint32_t>(samples, bits));
    Tag(259, kShort, {compression});
    Tag(262, kShort, {photometric});
    Tag(277, kShort, {samples});
    return *this;
  }

  // The directory says `count` values for `tag` while the file holds what
  // Tag() gave (a lying count).
  TTiffBuilder& Count(uint16_t tag, uint32_t count) {
    fCounts[tag] = count;
    return *this;
  }
  // Header, directory and values first, the strips last (as many writers
  // lay files out), instead of the strips first and the directory last.
  TTiffBuilder& DirectoryFirst() {
    fDirectoryFirst = true;
    return *this;
  }

  std::vector<uint8_t> Build() const {
    std::map<uint16_t, TField> tags = fTags;
    const uint16_t offsetTag = fTiles ? 324 : 273, countTag = fTiles ? 325 : 279;
    const bool setOffsets = !fStrips.empty() && !tags.count(offsetTag);
    if (!fStrips.empty()) {
      std::vector<uint32_t> counts;
      for (const auto& strip : fStrips) counts.push_back(static_cast<uint32_t>(strip.size()));
      if (setOffsets) tags[offsetTag] = {kLong, std::vector<uint32_t>(fStrips.size()), {}};
      if (!tags.count(countTag)) tags[countTag] = {kLong, counts, {}};
    }
    // Positions: header, then either strips, values, directory or
    // directory, values, strips. Each block starts on an even offset.
    auto even = [](size_t n) { return (n + 1) & ~size_t{1}; };
    const size_t directorySize = 2 + 12 * tags.size() + 4;
    size_t valuesSize = 0;
    for (const auto& [tag, field] : tags)
      if (Encode(field).size() > 4) valuesSize += even(Encode(field).size());
    size_t stripsSize = 0;
    for (const auto& strip : fStrips) stripsSize += even(strip.size());
    const size_t stripsAt = fDirectoryFirst ? 8 + directorySize + valuesSize : 8;
    const size_t valuesAt = fDirectoryFirst ? 8 + directorySize : 8 + stripsSize;
    const size_t directoryAt = fDirectoryFirst ? 8 : 8 + stripsSize + valuesSize;
    if (setOffsets) {
      size_t at = stripsAt;
      for (size_t i = 0; i < fStrips.size(); ++i, at += even(fStrips[i - 1].size()))
        tags[offsetTag].values[i] = static_cast<uint32_t>(at);
    }

    std::vector<uint8_t> out(8 + directorySize + valuesSize + stripsSize, 0);
    out[0] = out[1] = fBig ? 'M' : 'I';
    Set16(out, 2, 42);
    Set32(out, 4, static_cast<uint32_t>(directoryAt));
    size_t at = stripsAt;
    for (const auto& strip : fStrips) {
      std::copy(strip.begin(), strip.end(), out.begin() + static_cast<ptrdiff_t>(at));
      at += even(strip.size());
    }
    size_t value = valuesAt, entry = directoryAt + 2;
    Set16(out, directoryAt, static_cast<uint16_t>(tags.size()));
    for (const auto& [tag, field] : tags) {
      const std::vector<uint8_t> bytes = Encode(field);
      const auto overridden = fCounts.find(tag);
      Set16(out, entry, tag);
      Set16(out, entry + 2, field.type);
      Set32(out, entry + 4, overridden != fCounts.end() ? overridden->second : Count(field));
      if (bytes.size() <= 4) {
        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<ptrdiff_t>(entry + 8));
      } else {
        Set32(out, entry + 8, static_cast<uint32_t>(value));
        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<ptrdiff_t>(value));
        value += even(bytes.size());
      }
      entry += 12;
    }
    return out;
  }

 private:
  struct TField {
    uint16_t type = kShort;
    std::vector<uint32_t> values;
    std::vector<uint8_t> raw;
    uint32_t rawCount = 0;
  };

  static uint32_t Size(uint16_t type) {
    switch (type) {
      case kShort:
        return 2;
      case kLong:
      case kFloat:
        return 4;
      case kRational:
        return 8;
      default:
        return 1;
    }
  }
  static uint32_t Count(const TField& f) {
    if (!f.raw.empty() || f.rawCount) return f.rawCount;
    return static_cast<uint32_t>(f.type == kRational ? f.values.size() / 2 : f.values.size());
  }
  std::vector<uint8_t> Encode(const TField& f) const {
    if (!f.raw.empty() || f.rawCount) return f.raw;
    std::vector<uint8_t> out;
    for (const uint32_t v : f.values) {
      switch (f.type == kRational ? uint16_t{kLong} : f.type) {
        case kShort:
          Put16(out, static_cast<uint16_t>(v));
          break;
        case kLong:
        case kFloat:
          Put32(out, v);
          break;
        default:
          out.push_back(static_cast<uint8_t>(v));
          break;
      }
    }
    return out;
  }
  void Put16(std::vector<uint8_t>& out, uint16_t v) const {
    out.resize(out.size() + 2);
    Set16(out, out.size() - 2, v);
  }
  void Put32(std::vector<uint8_t>& out, uint32_t v) const {
    out.resize(out.size() + 4);
    Set32(out, out.size() - 4, v);
  }
  void Set16(std::vector<uint8_t>& out, size_t at, uint16_t v) const {
    for (int k = 0; k < 2; ++k) out[at + (fBig ? 1 - k : k)] = static_cast<uint8_t>(v >> (8 * k));
  }
  void Set32(std::vector<uint8_t>& out, size_t at, uint32_t v) const {
    for (int k = 0; k < 4; ++k) out[at + (fBig ? 3 - k : k)] = static_cast<uint8_t>(v >> (8 * k));
  }

  bool fBig;
  std::map<uint16_t, TField> fTags;
  std::map<uint16_t, uint32_t> fCounts;
  std::vector<std::vector<uint8_t>> fStrips;
  bool fTiles = false;
  bool fDirectoryFirst = false;
};

// Loads `bytes` with the TIFF reader.
inline void LoadTiff(TTIFFGraphic& tiff, const std::vector<uint8_t>& bytes) {
  TReadOnlyMemoryStream stream(bytes);
  tiff.LoadFromStream(stream);
}

// Pixels of a raster as blue, green, red bytes, row after row.
inline std::vector<uint8_t> BGRPixels(const TBitmap& raster) {
  std::vector<uint8_t> out(static_cast<size_t>(raster.Width()) * raster.Height() * 3);
  for (int32_t y = 0; y < raster.Height(); ++y)
    raster.RowToBGR(y, 0, raster.Width(), out.data() + static_cast<size_t>(y) * raster.Width() * 3);
  return out;
}

// Runs libtiff's tiffcp with `args` from `in` to `out`; false (with the
// reason in the test log) when it fails.
inline bool Tiffcp(const std::vector<std::string>& args, const std::filesystem::path& in,
                   const std::filesystem::path& out) {
  std::vector<std::string> all = args;
  all.push_back(in.string());
  all.push_back(out.string());
  const TProcessResult r = RunProcess("tiffcp", all);
  if (r.status != 0) ADD_FAILURE() << "tiffcp failed: " << r.err;
  return r.status == 0;
}

inline constexpr const char* kNoTiffcp = "tiffcp (libtiff-tools) not found; skipping";

}  // namespace kelprix::test
