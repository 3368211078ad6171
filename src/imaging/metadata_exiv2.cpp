// The metadata step itself, built as a module of its own (kelprix-exiv2) that
// the program opens the first time a file may carry metadata: exiv2 builds
// its tag tables when it is loaded, which would cost every process, even one
// that squeezes a bitmap, some milliseconds at start. The module exports the
// two entry points below; nothing raises across its edge.
#include "imaging/metadata.h"
#include "imaging/metadata_module.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "jpeg/jpegimage.h"
#include "platform/exceptions.h"
#include "platform/messages.h"

// exiv2 0.27 hands out its objects in std::auto_ptr.
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
#include <exiv2/exiv2.hpp>

namespace kelprix {

namespace {

std::mutex gXmpLock;

void LockXmp(void*, bool lock) {
  if (lock)
    gXmpLock.lock();
  else
    gXmpLock.unlock();
}

// Once per process: the library's own messages go nowhere (the core prints
// nothing), and its XMP toolkit gets a lock, since files are read on several
// threads at once by the command line's jobs.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::LogMsg::setHandler(nullptr);
    Exiv2::XmpParser::initialize(LockXmp, nullptr);
  });
}

// Tags of the first directory that describe how the source stored its pixels
// (TIFF files keep them beside the camera's tags), or that other segments of
// the output carry. None of them is true of the output JPEG.
bool DescribesStoredPixels(uint16_t tag) {
  static constexpr uint16_t kTags[] = {
      254,    // NewSubfileType
      255,    // SubfileType
      256,    // ImageWidth
      257,    // ImageLength
      258,    // BitsPerSample
      259,    // Compression
      262,    // PhotometricInterpretation
      263,    // Thresholding
      266,    // FillOrder
      273,    // StripOffsets
      277,    // SamplesPerPixel
      278,    // RowsPerStrip
      279,    // StripByteCounts
      284,    // PlanarConfiguration
      317,    // Predictor
      320,    // ColorMap
      322,    // TileWidth
      323,    // TileLength
      324,    // TileOffsets
      325,    // TileByteCounts
      330,    // SubIFDs
      338,    // ExtraSamples
      339,    // SampleFormat
      347,    // JPEGTables
      512,    // JPEGProc
      513,    // JPEGInterchangeFormat
      514,    // JPEGInterchangeFormatLength
      530,    // YCbCrSubSampling
      700,    // XMLPacket (XMP: its own segment)
      33723,  // IPTC-NAA
      34377,  // Photoshop image resources
      34675,  // InterColorProfile (the ICC profile: its own segments)
  };
  return std::find(std::begin(kTags), std::end(kTags), tag) != std::end(kTags);
}

bool IsMakerNote(const Exiv2::Exifdatum& d) {
  return Exiv2::ExifTags::isMakerGroup(d.groupName()) || d.groupName() == "MakerNote" ||
         d.key() == "Exif.Photo.MakerNote";
}

// The groups an EXIF segment of a JPEG holds: the first directory, the EXIF,
// GPS and interoperability directories and the maker's notes.
bool BelongsInJpeg(const Exiv2::Exifdatum& d) {
  const std::string group = d.groupName();
  if (group == "Image") return !DescribesStoredPixels(d.tag());
  return group == "Photo" || group == "GPSInfo" || group == "Iop" || IsMakerNote(d);
}

std::vector<uint8_t> Encode(const Exiv2::ExifData& data, Exiv2::ByteOrder order) {
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, order, data);
  return blob;
}

// The EXIF to keep: orientation 1, no thumbnail, only what belongs in a JPEG.
// Maker notes go first when the whole does not fit its segment.
std::vector<uint8_t> PrepareExif(const Exiv2::ExifData& source, Exiv2::ByteOrder order,
                                 std::vector<std::string>& warnings) {
  Exiv2::ExifData data = source;
  Exiv2::ExifThumb(data).erase();
  for (auto it = data.begin(); it != data.end();) it = BelongsInJpeg(*it) ? std::next(it) : data.erase(it);
  if (data.empty()) return {};
  const auto orientation = data.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  if (orientation != data.end()) *orientation = uint16_t{1};
  if (order == Exiv2::invalidByteOrder) order = Exiv2::littleEndian;
  std::vector<uint8_t> exif = Encode(data, order);
  if (exif.size() > kMaxExifBytes) {
    for (auto it = data.begin(); it != data.end();) it = IsMakerNote(*it) ? data.erase(it) : std::next(it);
    exif = Encode(data, order);
  }
  if (exif.size() > kMaxExifBytes) {
    warnings.push_back(Format(msg::kExifTooLarge, static_cast<unsigned long long>(exif.size())));
    return {};
  }
  return exif;
}

// The XMP packet to keep, as stored unless it names an orientation other than 1.
std::string PrepareXmp(const std::string& packet, std::vector<std::string>& warnings) {
  if (packet.empty()) return {};
  std::string out = packet;
  Exiv2::XmpData data;
  if (Exiv2::XmpParser::decode(data, packet) == 0) {
    const auto orientation = data.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation"));
    if (orientation != data.end() && orientation->toString() != "1") {
      orientation->setValue("1");
      std::string encoded;
      if (Exiv2::XmpParser::encode(encoded, data, Exiv2::XmpParser::useCompactFormat) == 0) out = encoded;
    }
  }
  if (out.size() > kMaxXmpBytes) {
    warnings.push_back(Format(msg::kXmpTooLarge, static_cast<unsigned long long>(out.size())));
    return {};
  }
  return out;
}

TSourceMetadata ReadMetadataWithExiv2(const std::filesystem::path& path, bool keep,
                                      std::vector<std::string>& warnings) {
  TSourceMetadata result;
  InitLibrary();
  try {
    // A file of our own opening: the library's own open would take some names
    // for web addresses or standard input.
    Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(path.string()));
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(io);
    if (!image.get()) return result;  // a format the library does not know
    image->readMetadata();
    const Exiv2::ExifData& exif = image->exifData();
    const auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (orientation != exif.end() && orientation->count() >= 1) {
      const long value = orientation->toLong(0);
      if (value >= 1 && value <= 8) result.orientation = static_cast<int>(value);
    }
    if (image->iccProfileDefined()) {
      const Exiv2::DataBuf* icc = image->iccProfile();
      result.iccProfile.assign(icc->pData_, icc->pData_ + icc->size_);
    }
    if (keep) {
      try {
        result.exif = PrepareExif(exif, image->byteOrder(), warnings);
      } catch (const std::exception& e) {
        warnings.push_back(Format(msg::kExifNotKept, e.what()));
      }
      try {
        result.xmp = PrepareXmp(image->xmpPacket(), warnings);
      } catch (const std::exception& e) {
        warnings.push_back(Format(msg::kXmpNotKept, e.what()));
      }
    }
  } catch (const Exiv2::AnyError& e) {
    warnings.push_back(Format(msg::kMetadataUnreadable, e.what()));
    return TSourceMetadata{};
  } catch (const std::exception& e) {
    // Out of memory, or the library's own containers refusing a lying size.
    warnings.push_back(Format(msg::kMetadataUnreadable, e.what()));
    return TSourceMetadata{};
  }
  return result;
}

std::vector<uint8_t> AdjustExifWithExiv2(std::span<const uint8_t> exif, int32_t width, int32_t height, bool srgb) {
  std::vector<uint8_t> same(exif.begin(), exif.end());
  if (exif.empty() || exif.size() > UINT32_MAX) return same;
  InitLibrary();
  try {
    Exiv2::ExifData data;
    const Exiv2::ByteOrder order = Exiv2::ExifParser::decode(data, exif.data(), static_cast<uint32_t>(exif.size()));
    bool changed = false;
    const auto set = [&](const char* key, uint32_t value) {
      const auto it = data.findKey(Exiv2::ExifKey(key));
      if (it == data.end() || (it->count() == 1 && it->toLong(0) == static_cast<long>(value))) return;
      *it = value;
      changed = true;
    };
    set("Exif.Photo.PixelXDimension", static_cast<uint32_t>(std::max(width, 0)));
    set("Exif.Photo.PixelYDimension", static_cast<uint32_t>(std::max(height, 0)));
    if (srgb) {
      const auto space = data.findKey(Exiv2::ExifKey("Exif.Photo.ColorSpace"));
      if (space != data.end() && space->toLong(0) != 1) {
        *space = uint16_t{1};
        changed = true;
      }
    }
    if (!changed) return same;
    std::vector<uint8_t> out = Encode(data, order == Exiv2::invalidByteOrder ? Exiv2::littleEndian : order);
    return out.size() <= kMaxExifBytes ? out : same;
  } catch (const std::exception&) {
    return same;
  }
}

}  // namespace

}  // namespace kelprix

extern "C" KX_METADATA_EXPORT void KelprixReadSourceMetadata(const kelprix::TMetadataRequest* request,
                                                             kelprix::TSourceMetadata* result,
                                                             std::vector<std::string>* warnings) noexcept {
  try {
    *result = kelprix::ReadMetadataWithExiv2(*request->path, request->keep, *warnings);
  } catch (const std::exception& e) {
    *result = {};
    warnings->push_back(kelprix::Format(kelprix::msg::kMetadataUnreadable, e.what()));
  }
}

extern "C" KX_METADATA_EXPORT void KelprixAdjustedExif(const kelprix::TExifRequest* request,
                                                       std::vector<uint8_t>* result) noexcept {
  try {
    *result = kelprix::AdjustExifWithExiv2(request->exif, request->width, request->height, request->srgb);
  } catch (const std::exception&) {
    result->assign(request->exif.begin(), request->exif.end());
  }
}

#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif
