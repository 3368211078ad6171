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
// inline, then the one directory with its entries sorted by tag. Offsets and
// counts of the strips are filled in unless the test sets them itself.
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

  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> out;
    out.insert(out.end(), fBig ? "MM" : "II", (fBig ? "MM" : "II") + 2);
    Put16(out, 42);
    Put32(out, 0);  // directory offset, set below
    std::map<uint16_t, TField> tags = fTags;
    std::vector<uint32_t> offsets, counts;
    for (const auto& strip : fStrips) {
      offsets.push_back(static_cast<uint32_t>(out.size()));
      counts.push_back(static_cast<uint32_t>(strip.size()));
      out.insert(out.end(), strip.begin(), strip.end());
      if (out.size() & 1) out.push_back(0);
    }
    if (!fStrips.empty()) {
      const uint16_t offsetTag = fTiles ? 324 : 273, countTag = fTiles ? 325 : 279;
      if (!tags.count(offsetTag)) tags[offsetTag] = {kLong, offsets, {}};
      if (!tags.count(countTag)) tags[countTag] = {kLong, counts, {}};
    }
    // Values that do not fit in four bytes go before the directory.
    std::map<uint16_t, uint32_t> valueOffsets;
    for (const auto& [tag, field] : tags) {
      const std::vector<uint8_t> bytes = Encode(field);
      if (bytes.size() <= 4) continue;
      valueOffsets[tag] = static_cast<uint32_t>(out.size());
      out.insert(out.end(), bytes.begin(), bytes.end());
      if (out.size() & 1) out.push_back(0);
    }
    const auto ifd = static_cast<uint32_t>(out.size());
    Set32(out, 4, ifd);
    Put16(out, static_cast<uint16_t>(tags.size()));
    for (const auto& [tag, field] : tags) {
      Put16(out, tag);
      Put16(out, field.type);
      Put32(out, Count(field));
      const std::vector<uint8_t> bytes = Encode(field);
      if (bytes.size() <= 4) {
        std::vector<uint8_t> inlined = bytes;
        inlined.resize(4, 0);
        out.insert(out.end(), inlined.begin(), inlined.end());
      } else {
        Put32(out, valueOffsets[tag]);
      }
    }
    Put32(out, 0);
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
      switch (f.type == kRational ? kLong : f.type) {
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
    const uint8_t a = static_cast<uint8_t>(v >> 8), b = static_cast<uint8_t>(v);
    out.push_back(fBig ? a : b);
    out.push_back(fBig ? b : a);
  }
  void Put32(std::vector<uint8_t>& out, uint32_t v) const {
    const size_t at = out.size();
    out.resize(at + 4);
    Set32(out, at, v);
  }
  void Set32(std::vector<uint8_t>& out, size_t at, uint32_t v) const {
    for (int k = 0; k < 4; ++k) out[at + (fBig ? 3 - k : k)] = static_cast<uint8_t>(v >> (8 * k));
  }

  bool fBig;
  std::map<uint16_t, TField> fTags;
  std::vector<std::vector<uint8_t>> fStrips;
  bool fTiles = false;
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
