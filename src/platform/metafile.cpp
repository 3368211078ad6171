/*
 * Registers TMetafile with a factory that makes empty instances; loading always throws a
 * not-available error, and copying from another metafile does nothing.
 */
#include "platform/metafile.h"

#include "platform/exceptions.h"
#include "platform/messages.h"

namespace kelprix {

const TGraphicClass& TMetafile::StaticClass() {
  static const TGraphicClass cls{"TMetafile", &TGraphic::StaticClass(),
                                 []() -> std::unique_ptr<TGraphic> { return std::make_unique<TMetafile>(); }};
  return cls;
}

void TMetafile::LoadFromStream(TStream&) {
  throw EInvalidGraphic(Format(msg::kReaderNotAvailable, "Windows metafile"));
}

void TMetafile::Assign(const TGraphic& source) {
  // Another metafile holds nothing to copy, so it is accepted as is; any other source goes to the
  // base class.
  if (dynamic_cast<const TMetafile*>(&source)) return;
  TGraphic::Assign(source);
}

}  // namespace kelprix
