#include "cli/raster_out.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "color/rowswap_p.h"
#include "formats/registry.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/savefile.h"
#include "platform/stream.h"

namespace kelprix {

namespace {

void RowToRGB(const TBitmap& raster, int32_t y, uint8_t* rgb) {
  const int32_t width = raster.Width();
  raster.RowToBGR(y, 0, width, rgb);
  for (int32_t x = 0; x < width; ++x) std::swap(rgb[x * 3], rgb[x * 3 + 2]);
}

// Rows still being made (a quarter turn hands its rows on as they are
// finished) are waited for; a raster whose making failed is not written.
void WaitForRows(const TBitmap& raster, int32_t rows) {
  if (!raster.WaitForRows(rows)) throw EWriteError("The raster was not finished.");
}

// Rows go out several at a time, in blocks of about this size.
constexpr size_t kPpmBlockBytes = 256 * 1024;

void WritePpm(const TBitmap& raster, TStream& out) {
  const std::string header =
      "P6\n" + std::to_string(raster.Width()) + " " + std::to_string(raster.Height()) + "\n255\n";
  out.WriteBuffer(header.data(), header.size());
  const size_t rowBytes = static_cast<size_t>(raster.Width()) * 3;
  if (rowBytes == 0) return;
  const size_t rowsPerBlock = std::max<size_t>(1, kPpmBlockBytes / rowBytes);
  std::vector<uint8_t> block(rowsPerBlock * rowBytes);
  const bool bgrx = raster.PixelFormat() == TPixelFormat::pf32bit;
  const int32_t width = raster.Width();
  for (int32_t y = 0; y < raster.Height();) {
    const int32_t rows = static_cast<int32_t>(std::min<size_t>(rowsPerBlock, static_cast<size_t>(raster.Height() - y)));
    WaitForRows(raster, y + rows);
    for (int32_t i = 0; i < rows; ++i, ++y) {
      uint8_t* rgb = block.data() + static_cast<size_t>(i) * rowBytes;
      if (bgrx) {
        // Blue, green, red and a fourth byte to red, green, blue in one pass.
        const uint8_t* s = raster.ScanLine(y);
        for (int32_t x = 0; x < width; ++x, s += 4, rgb += 3) {
          rgb[0] = s[2];
          rgb[1] = s[1];
          rgb[2] = s[0];
        }
      } else if (raster.PixelFormat() == TPixelFormat::pf24bit) {
        detail::SwapRedBlue3(raster.ScanLine(y), rgb, static_cast<uint32_t>(width));
      } else {
        RowToRGB(raster, y, rgb);
      }
    }
    out.WriteBuffer(block.data(), static_cast<size_t>(rows) * rowBytes);
  }
}

void PutU32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

void WriteChunk(TStream& out, const char* type, const uint8_t* data, size_t size) {
  std::vector<uint8_t> head;
  PutU32(head, static_cast<uint32_t>(size));
  head.insert(head.end(), type, type + 4);
  out.WriteBuffer(head.data(), head.size());
  if (size) out.WriteBuffer(data, size);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  // zlib answers a null buffer with its initial value: an empty payload adds nothing.
  if (size) crc = crc32_z(crc, data, size);
  std::vector<uint8_t> tail;
  PutU32(tail, static_cast<uint32_t>(crc));
  out.WriteBuffer(tail.data(), tail.size());
}

// RGB, 8 bits, no interlace; every row with the "Sub" filter, which suits
// photographs and costs one subtraction per byte.
void WritePng(const TBitmap& raster, TStream& out) {
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  out.WriteBuffer(signature, sizeof signature);
  std::vector<uint8_t> ihdr;
  PutU32(ihdr, static_cast<uint32_t>(raster.Width()));
  PutU32(ihdr, static_cast<uint32_t>(raster.Height()));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  WriteChunk(out, "IHDR", ihdr.data(), ihdr.size());

  z_stream z{};
  if (deflateInit(&z, 3) != Z_OK) throw EWriteError("Cannot start the PNG compressor.");
  struct TGuard {
    z_stream* z;
    ~TGuard() { deflateEnd(z); }
  } guard{&z};

  const size_t rowBytes = static_cast<size_t>(raster.Width()) * 3;
  std::vector<uint8_t> rgb(rowBytes), filtered(rowBytes + 1);
  std::vector<uint8_t> compressed(256 * 1024);
  auto pump = [&](int flush) {
    for (;;) {
      z.next_out = compressed.data();
      z.avail_out = static_cast<uInt>(compressed.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw EWriteError("PNG compression failed.");
      const size_t have = compressed.size() - z.avail_out;
      if (have) WriteChunk(out, "IDAT", compressed.data(), have);
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) break;
    }
  };
  for (int32_t y = 0; y < raster.Height(); ++y) {
    WaitForRows(raster, y + 1);
    RowToRGB(raster, y, rgb.data());
    filtered[0] = 1;  // Sub
    for (size_t i = 0; i < rowBytes; ++i) filtered[i + 1] = static_cast<uint8_t>(rgb[i] - (i >= 3 ? rgb[i - 3] : 0));
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(filtered.size());
    pump(Z_NO_FLUSH);
  }
  z.next_in = nullptr;
  z.avail_in = 0;
  pump(Z_FINISH);
  WriteChunk(out, "IEND", nullptr, 0);
}

// Writes the raster file; `beforeRename` runs after the last byte, before
// the file is put in place, and may still call the save off by raising.
void WriteRaster(const TBitmap& raster, const std::filesystem::path& path,
                 const std::function<void(TStream&)>& beforeRename) {
  const std::string ext = LowerCaseExtension(ExtractExtension(path));
  if (ext != "ppm" && ext != "png")
    throw EInvalidGraphic("Cannot write the raster: the file name must end in .ppm or .png.");
  SaveFileAtomically(path, [&](TStream& out) {
    if (ext == "ppm")
      WritePpm(raster, out);
    else
      WritePng(raster, out);
    if (beforeRename) beforeRename(out);
  });
}

// Raised inside the writer's thread when the file is not wanted after all.
struct TAbandoned {};

}  // namespace

void WriteRasterFile(const TBitmap& raster, const std::filesystem::path& path) { WriteRaster(raster, path, nullptr); }

TRasterFileWriter::TRasterFileWriter(const TBitmap& raster, std::filesystem::path path)
    : fRaster(raster), fPath(std::move(path)) {
  fThread = std::thread([this] {
    try {
      WriteRaster(fRaster, fPath, [this](TStream& out) {
        // On the device before the wait, so that the flush of the save
        // overlaps the caller's work too.
        if (auto* file = dynamic_cast<TFileStream*>(&out)) file->Flush(true);
        std::unique_lock<std::mutex> lock(fLock);
        fDecided.wait(lock, [this] { return fDecision != TDecision::dPending; });
        if (fDecision == TDecision::dAbandon) throw TAbandoned{};
      });
    } catch (const TAbandoned&) {
    } catch (...) {
      fError = std::current_exception();
    }
  });
}

TRasterFileWriter::~TRasterFileWriter() { Decide(TDecision::dAbandon); }

void TRasterFileWriter::Decide(TDecision decision) {
  {
    std::lock_guard<std::mutex> lock(fLock);
    if (fDecision == TDecision::dPending) fDecision = decision;
  }
  fDecided.notify_all();
  if (fThread.joinable()) fThread.join();
}

void TRasterFileWriter::Commit() {
  Decide(TDecision::dCommit);
  if (fError) std::rethrow_exception(fError);
}

}  // namespace kelprix
