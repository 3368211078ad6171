#include "formats/readerbase.h"

#include <cmath>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"

namespace kelprix {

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

bool CompressedDataCanFill(uint64_t available, uint64_t needed, uint64_t maxExpansion) {
  if (maxExpansion == 0) return needed == 0;
  // needed <= available * maxExpansion, without overflow.
  return available >= needed / maxExpansion + (needed % maxExpansion != 0 ? 1 : 0);
}

void TReaderGraphic::CheckCompressedCanFill(uint64_t available, uint64_t needed, uint64_t maxExpansion,
                                            uint64_t offset) {
  if (CompressedDataCanFill(available, needed, maxExpansion)) return;
  const uint64_t least = maxExpansion == 0 ? needed : needed / maxExpansion + (needed % maxExpansion != 0 ? 1 : 0);
  throw ETruncatedData(Format(msg::kTruncated, static_cast<unsigned long long>(least),
                              static_cast<unsigned long long>(offset), static_cast<unsigned long long>(available)));
}

void TReaderGraphic::BeginLoad(TStream& stream) {
  ReleaseImage();
  fBasePosition = stream.Position();
  fSourceStream = &stream;
}

void TReaderGraphic::ProgressStart(const char* text) {
  Progress(TProgressStage::psStarting, 0, false, fProgressRect, text);
}

void TReaderGraphic::ProgressEnd() { Progress(TProgressStage::psEnding, 0, false, fProgressRect, ""); }

void TReaderGraphic::ProgressRow(uint32_t row, uint32_t height) {
  const auto percent =
      height == 0 ? 0 : static_cast<uint8_t>(std::nearbyint(static_cast<double>(row) * 100.0 / height));
  Progress(TProgressStage::psRunning, percent, true, fProgressRect, "");
  fProgressRect.top += 1;
  fProgressRect.bottom += 1;
}

}  // namespace kelprix
