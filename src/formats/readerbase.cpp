/*
 * Base behaviour shared by raster readers: the abstract class descriptor, default header probes,
 * error helpers, the size plausibility check for compressed data, load setup, held CMYK samples
 * and progress steps. A CMYK load runs in order: BeginLoad, then SetSize, then KeepCmykSamples,
 * then rows filled through CmykSampleRow, and later SetCmykConverter, which turns the samples into
 * raster colours and frees them.
 */
#include "formats/readerbase.h"

#include <cmath>

#include "platform/exceptions.h"
#include "platform/limits.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

// The nullptr factory means no picture of this class itself can be made.
const TGraphicClass& TReaderGraphic::StaticClass() {
  // Abstract: only the readers derived from it are created.
  static const TGraphicClass cls{"TReaderGraphic", &TBitmap::StaticClass(), nullptr};
  return cls;
}

TReaderGraphic::TReaderGraphic() = default;
TReaderGraphic::TReaderGraphic(const TReaderGraphic& other) = default;
TReaderGraphic::~TReaderGraphic() = default;

void TReaderGraphic::Assign(const TGraphic& source) {
  if (const auto* reader = dynamic_cast<const TReaderGraphic*>(&source)) fImageProperties = reader->fImageProperties;
  TBitmap::Assign(source);
}

// The file stream closes when it leaves scope, after the probe has answered.
bool TReaderGraphic::AcceptsFile(const std::filesystem::path& fileName) const {
  TFileStream stream(fileName, TFileStream::TMode::fmOpenRead);
  return AcceptsStream(stream);
}

bool TReaderGraphic::AcceptsStream(TStream&) const { return false; }

bool TReaderGraphic::FetchImageProperties(TStream&, uint32_t) {
  fImageProperties = TImageProperties{};
  return false;
}

void TReaderGraphic::RaiseGraphicError(const std::string& message) { throw EInvalidGraphic(message); }

void TReaderGraphic::RaiseFormatError(const char* format, const char* argument) {
  throw EInvalidGraphic(Format(format, argument));
}

void TReaderGraphic::RaiseFormatError(const char* format, const char* argument1, const char* argument2) {
  throw EInvalidGraphic(Format(format, argument1, argument2));
}

// Uses a ceiling division instead of multiplying, so large values cannot overflow. For example,
// needed 100 at 64 gives 100/64 = 1, plus 1 for the remainder, so 2 bytes are needed: available 1
// fails and 2 passes. An expansion of 0 can fill only a need of 0.
bool CompressedDataCanFill(uint64_t available, uint64_t needed, uint64_t maxExpansion) {
  if (maxExpansion == 0) return needed == 0;
  // needed <= available * maxExpansion, without overflow.
  return available >= needed / maxExpansion + (needed % maxExpansion != 0 ? 1 : 0);
}

void TReaderGraphic::CheckCompressedCanFill(uint64_t available, uint64_t needed, uint64_t maxExpansion,
                                            uint64_t offset) {
  if (CompressedDataCanFill(available, needed, maxExpansion)) return;
  // The same least byte count, computed again for the message; with an expansion of 0 it is the
  // whole need.
  const uint64_t least = maxExpansion == 0 ? needed : needed / maxExpansion + (needed % maxExpansion != 0 ? 1 : 0);
  throw ETruncatedData(Format(msg::kTruncated, static_cast<unsigned long long>(least),
                              static_cast<unsigned long long>(offset), static_cast<unsigned long long>(available)));
}

// Releases the memory of any earlier samples as well. The remembered position is where the
// format's header offsets count from, and the stream is not owned.
void TReaderGraphic::BeginLoad(TStream& stream) {
  ReleaseImage();
  fIccProfile.clear();
  fCmykSamples.clear();
  fCmykSamples.shrink_to_fit();
  fBasePosition = stream.Position();
  fSourceStream = &stream;
}

// Width and height are multiplied as 64-bit values. The times-4 step is checked for overflow, and
// the SIZE_MAX test covers 32-bit builds. For example, 1000 x 800 pixels needs 3,200,000 bytes. On
// any failure the samples stay empty, so HoldsCmykSamples reports false.
void TReaderGraphic::KeepCmykSamples(bool inverted) {
  fCmykSamples.clear();
  fCmykInverted = inverted;
  uint64_t bytes = 0;
  if (PixelFormat() != TPixelFormat::pf24bit ||
      !CheckedMul(static_cast<uint64_t>(Width()) * static_cast<uint64_t>(Height()), 4, &bytes) || bytes > SIZE_MAX)
    return;
  fCmykSamples.assign(static_cast<size_t>(bytes), 0);
}

uint8_t* TReaderGraphic::CmykSampleRow(uint32_t y) {
  if (fCmykSamples.empty()) return nullptr;
  return fCmykSamples.data() + size_t{y} * static_cast<size_t>(Width()) * 4;
}

// Does nothing without a converter, without held samples, or on a raster that is not 24-bit.
// Changed() tells viewers the pixels are new.
void TReaderGraphic::SetCmykConverter(std::shared_ptr<const TCmykConverter> converter) {
  if (!converter || fCmykSamples.empty() || PixelFormat() != TPixelFormat::pf24bit) return;
  const auto width = static_cast<uint32_t>(Width());
  for (int32_t y = 0; y < Height(); ++y)
    converter->ConvertRow(CmykSampleRow(static_cast<uint32_t>(y)), ScanLine(y), width, fCmykInverted);
  fCmykSamples.clear();
  fCmykSamples.shrink_to_fit();
  Changed();
}

void TReaderGraphic::ProgressStart(const char* text) {
  Progress(TProgressStage::psStarting, 0, false, fProgressRect, text);
}

void TReaderGraphic::ProgressEnd() { Progress(TProgressStage::psEnding, 0, false, fProgressRect, ""); }

// A height of 0 gives 0% instead of dividing by zero. nearbyint in the default rounding mode
// rounds halves to even, so row 49 of 200 gives 24.5, which becomes 24.
void TReaderGraphic::ProgressRow(uint32_t row, uint32_t height) {
  const auto percent =
      height == 0 ? 0 : static_cast<uint8_t>(std::nearbyint(static_cast<double>(row) * 100.0 / height));
  Progress(TProgressStage::psRunning, percent, true, fProgressRect, "");
  fProgressRect.top += 1;
  fProgressRect.bottom += 1;
}

}  // namespace kelprix
