// Metafiles written record by record for the tests: a WMF writer (placeable
// or plain) and an EMF writer, each adding its header and end record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/bitmap.h"

namespace kelprix::test {

inline void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
inline void PutF32(std::vector<uint8_t>& out, float f) {
  uint32_t v;
  static_cast<void>(std::memcpy(&v, &f, 4));
  Put32(out, v);
}

// A packed DIB (40-byte header, 24 bits, bottom-up) of a raster.
inline std::vector<uint8_t> PackedDib24(const TBitmap& raster, std::vector<uint8_t>* bitsOnly = nullptr) {
  std::vector<uint8_t> header, bits;
  const uint32_t w = static_cast<uint32_t>(raster.Width()), h = static_cast<uint32_t>(raster.Height());
  const uint32_t stride = (w * 3 + 3) & ~3u;
  Put32(header, 40);
  Put32(header, w);
  Put32(header, h);
  Put16(header, 1);
  Put16(header, 24);
  Put32(header, 0);
  Put32(header, stride * h);
  for (int i = 0; i < 4; ++i) Put32(header, 0);
  for (uint32_t y = h; y-- > 0;) {
    std::vector<uint8_t> row(stride, 0);
    raster.RowToBGR(static_cast<int32_t>(y), 0, static_cast<int32_t>(w), row.data());
    bits.insert(bits.end(), row.begin(), row.end());
  }
  if (bitsOnly) {
    *bitsOnly = bits;
    return header;
  }
  header.insert(header.end(), bits.begin(), bits.end());
  return header;
}

class TWmfWriter {
 public:
  // One record: its function and 16-bit parameters in file order.
  TWmfWriter& Rec(uint16_t function, std::initializer_list<int> words) {
    std::vector<uint8_t> params;
    for (const int w : words) Put16(params, static_cast<uint32_t>(w) & 0xFFFF);
    return Raw(function, params);
  }
  // One record with parameter bytes as given (padded to whole words).
  TWmfWriter& Raw(uint16_t function, std::vector<uint8_t> params) {
    if (params.size() % 2) params.push_back(0);
    const uint32_t words = 3 + static_cast<uint32_t>(params.size() / 2);
    Put32(fRecords, words);
    Put16(fRecords, function);
    fRecords.insert(fRecords.end(), params.begin(), params.end());
    fMaxRecord = std::max(fMaxRecord, words);
    return *this;
  }
  // Objects the records create (the header declares the table's size).
  TWmfWriter& Objects(uint16_t count) {
    fObjects = count;
    return *this;
  }
  // The file: a placeable header when `inch` is not 0, then the standard
  // header, the records and the end record.
  std::vector<uint8_t> Bytes(int16_t left, int16_t top, int16_t right, int16_t bottom, uint16_t inch) const {
    std::vector<uint8_t> out;
    if (inch != 0) {
      Put32(out, 0x9AC6CDD7);
      Put16(out, 0);
      for (const int16_t v : {left, top, right, bottom}) Put16(out, static_cast<uint16_t>(v));
      Put16(out, inch);
      Put32(out, 0);
      uint16_t sum = 0;
      for (size_t i = 0; i < 20; i += 2) sum ^= static_cast<uint16_t>(out[i] | out[i + 1] << 8);
      Put16(out, sum);
    }
    std::vector<uint8_t> records = fRecords;
    Put32(records, 3);  // end of file
    Put16(records, 0);
    Put16(out, 1);
    Put16(out, 9);
    Put16(out, 0x300);
    Put32(out, static_cast<uint32_t>(9 + records.size() / 2));
    Put16(out, fObjects);
    Put32(out, std::max<uint32_t>(fMaxRecord, 3));
    Put16(out, 0);
    out.insert(out.end(), records.begin(), records.end());
    return out;
  }

 private:
  std::vector<uint8_t> fRecords;
  uint32_t fMaxRecord = 3;
  uint16_t fObjects = 0;
};

class TEmfWriter {
 public:
  // One record: type and 32-bit parameters.
  TEmfWriter& Rec(uint32_t type, std::initializer_list<int64_t> values) {
    std::vector<uint8_t> params;
    for (const int64_t v : values) Put32(params, static_cast<uint32_t>(v));
    return Raw(type, params);
  }
  TEmfWriter& Raw(uint32_t type, std::vector<uint8_t> params) {
    while (params.size() % 4) params.push_back(0);
    Put32(fRecords, type);
    Put32(fRecords, static_cast<uint32_t>(8 + params.size()));
    fRecords.insert(fRecords.end(), params.begin(), params.end());
    ++fCount;
    return *this;
  }
  TEmfWriter& Handles(uint16_t count) {
    fHandles = count;
    return *this;
  }
  // The file: a reference device of 1000 x 1000 pixels on 250 x 250 mm
  // (4 pixels per mm) and the picture frame in 0.01 mm.
  std::vector<uint8_t> Bytes(int32_t frameLeft, int32_t frameTop, int32_t frameRight, int32_t frameBottom) const {
    std::vector<uint8_t> records = fRecords;
    Put32(records, 14);  // end of file
    Put32(records, 20);
    Put32(records, 0);
    Put32(records, 16);
    Put32(records, 20);
    std::vector<uint8_t> out;
    Put32(out, 1);
    Put32(out, 88);
    for (const int32_t v : {frameLeft * 4 / 100, frameTop * 4 / 100, frameRight * 4 / 100, frameBottom * 4 / 100})
      Put32(out, static_cast<uint32_t>(v));
    for (const int32_t v : {frameLeft, frameTop, frameRight, frameBottom}) Put32(out, static_cast<uint32_t>(v));
    Put32(out, 0x464D4520);
    Put32(out, 0x10000);
    Put32(out, static_cast<uint32_t>(88 + records.size()));
    Put32(out, fCount + 2);
    Put16(out, fHandles);
    Put16(out, 0);
    Put32(out, 0);  // no description
    Put32(out, 0);
    Put32(out, 0);  // no palette
    Put32(out, 1000);
    Put32(out, 1000);
    Put32(out, 250);
    Put32(out, 250);
    out.insert(out.end(), records.begin(), records.end());
    return out;
  }

 private:
  std::vector<uint8_t> fRecords;
  uint32_t fCount = 0;
  uint16_t fHandles = 1;
};

}  // namespace kelprix::test
