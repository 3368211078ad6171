/*
 * Implements the behaviour every graphic shares: class checks by walking descriptor parents, file
 * loading and saving through the stream methods, copying through the Assign/AssignTo pair and
 * change and progress notifications. It also implements the canvas operations and the picture
 * holder, which forwards its graphic's changes to its own listener.
 */
#include "platform/graphic.h"

#include <algorithm>
#include <cstring>

#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/savefile.h"
#include "platform/stream.h"

namespace kelprix {

bool TGraphicClass::InheritsFrom(const TGraphicClass& other) const {
  // Starts at this class itself, so a class inherits from itself; the walk stops at a descriptor
  // with no parent, as TGraphic's.
  for (const TGraphicClass* c = this; c; c = c->parent)
    if (c == &other) return true;
  return false;
}

// ---------------------------------------------------------------------------
// TGraphic

const TGraphicClass& TGraphic::StaticClass() {
  static const TGraphicClass cls{"TGraphic", nullptr, nullptr};
  return cls;
}

// Classes that can write override this; the default names the class that cannot.
void TGraphic::SaveToStream(TStream&) const { throw EInvalidGraphic(Format(msg::kCannotSave, ClassType().name)); }

void TGraphic::LoadFromFile(const std::filesystem::path& path) {
  TFileStream stream(path, TFileStream::TMode::fmOpenRead);
  LoadFromStream(stream);
}

void TGraphic::SaveToFile(const std::filesystem::path& path) const {
  SaveFileAtomically(path, [this](TStream& out) { SaveToStream(out); });
}

void TGraphic::Assign(const TGraphic& source) {
  // A self-assignment returns before AssignTo is asked to copy a graphic onto itself.
  if (&source == this) return;
  // The source decides whether it can convert; the default AssignTo returns false, so unrelated
  // classes end in EConvertError.
  if (!source.AssignTo(*this))
    throw EConvertError(Format(msg::kCannotAssign, source.ClassType().name, ClassType().name));
}

bool TGraphic::AssignTo(TGraphic&) const { return false; }

std::unique_ptr<TGraphic> TGraphic::Clone() const {
  // Relies on the descriptor's create and on the class's Assign handling a source of its own
  // class.
  std::unique_ptr<TGraphic> copy = ClassType().create();
  copy->Assign(*this);
  return copy;
}

void TGraphic::Progress(TProgressStage stage, uint8_t percentDone, bool redrawNow, const TRect& rect,
                        const std::string& message) {
  if (OnProgress) OnProgress(*this, stage, percentDone, redrawNow, rect, message);
}

void TGraphic::Changed() {
  if (OnChange) OnChange(*this);
}

// ---------------------------------------------------------------------------
// TCanvas

void TCanvas::Draw(int32_t x, int32_t y, const TGraphic& graphic) {
  // A 100x50 graphic drawn at (10, 5) gets the rectangle (10, 5, 110, 55).
  graphic.Draw(*this, Rect(x, y, x + graphic.Width(), y + graphic.Height()));
}

void TCanvas::StretchDraw(const TRect& rect, const TGraphic& graphic) { graphic.Draw(*this, rect); }

void TCanvas::FillRect(const TRect& rect, uint32_t rgb) {
  const unsigned bits = fTarget.BitsPerPixel();
  if (bits != 24 && bits != 32) throw EInvalidGraphic(msg::kInvalidPixelFormat);
  const size_t bpp = bits / 8;
  // Clipping to the target: a rect from -5 to 20 on a 16-pixel-wide target fills x 0..15; a rect
  // wholly outside leaves the loops empty.
  const int32_t x0 = std::max(0, rect.left), x1 = std::min(fTarget.Width(), rect.right);
  const int32_t y0 = std::max(0, rect.top), y1 = std::min(fTarget.Height(), rect.bottom);
  // Bytes in blue, green, red order from the low byte of 0xRRGGBB; at 32 bits the fourth byte is
  // written as 0.
  const uint8_t pixel[4] = {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb >> 16),
                            0};
  for (int32_t y = y0; y < y1; ++y) {
    uint8_t* row = fTarget.ScanLine(y);
    for (int32_t x = x0; x < x1; ++x) std::memcpy(row + static_cast<size_t>(x) * bpp, pixel, bpp);
  }
}

// ---------------------------------------------------------------------------
// TPicture

void TPicture::SetGraphic(const TGraphic* graphic) { TakeGraphic(graphic ? graphic->Clone() : nullptr); }

void TPicture::TakeGraphic(std::unique_ptr<TGraphic> graphic) {
  // Any graphic held before is destroyed here.
  fGraphic = std::move(graphic);
  // Changes of the graphic itself (a new encoding loaded into it) reach the
  // picture's listener too.
  if (fGraphic)
    fGraphic->OnChange = [this](TGraphic&) {
      if (OnChange) OnChange(*this);
    };
  // Listeners hear the replacement once, even when the new graphic is nullptr.
  if (OnChange) OnChange(*this);
}

void TPicture::SaveToFile(const std::filesystem::path& path) const {
  if (fGraphic) fGraphic->SaveToFile(path);
}

}  // namespace kelprix
