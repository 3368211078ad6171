/*
 * Supplies class descriptors for formats that have no reader yet. Each descriptor's factory makes
 * a TPendingGraphic bound to that descriptor's info. The graphic reports itself as empty and of
 * size 0, draws nothing, and its load raises the reader-not-available message with the format's
 * name.
 */
#include "formats/pending.h"

#include "formats/readerbase.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/messages.h"

namespace kelprix::pending {

namespace {

// Lives as a function-local static, one per pending class, so the reference each graphic keeps
// stays valid for the life of the program.
struct TPendingInfo {
  TGraphicClass cls;
  const char* formatName;
};

// A picture of a format that cannot be read yet: empty, and its load raises.
class TPendingGraphic : public TGraphic {
 public:
  explicit TPendingGraphic(const TPendingInfo& info) : fInfo(info) {}
  const TGraphicClass& ClassType() const override { return fInfo.cls; }
  int32_t Width() const override { return 0; }
  int32_t Height() const override { return 0; }
  bool Empty() const override { return true; }
  void LoadFromStream(TStream&) override { throw EInvalidGraphic(Format(msg::kReaderNotAvailable, fInfo.formatName)); }
  void Draw(TCanvas&, const TRect&) const override {}
  // Another graphic of the same pending class holds nothing to copy, so assigning from it does
  // nothing.
  void Assign(const TGraphic& source) override {
    if (&source.ClassType() == &fInfo.cls) return;
    TGraphic::Assign(source);
  }

 private:
  const TPendingInfo& fInfo;
};

}  // namespace

// The real reader base descriptor, so the pending classes already sit under it in the class tree.
const TGraphicClass& ReaderGraphic() { return TReaderGraphic::StaticClass(); }

// Each pending class: its descriptor, whose virtual constructor makes a
// TPendingGraphic naming the format.
#define KX_PENDING(Fn, Name, Parent, Format)                                                                         \
  static const TPendingInfo& Fn##Info();                                                                             \
  const TGraphicClass& Fn() { return Fn##Info().cls; }                                                               \
  static const TPendingInfo& Fn##Info() {                                                                            \
    static const TPendingInfo info{                                                                                  \
        {Name, Parent, []() -> std::unique_ptr<TGraphic> { return std::make_unique<TPendingGraphic>(Fn##Info()); }}, \
        Format};                                                                                                     \
    return info;                                                                                                     \
  }

// Expands to PNGGraphic(), a descriptor named "TPNGGraphic" under the reader base, whose loads
// report "PNG". The factory lambda calls PNGGraphicInfo() only when a picture is made, after the
// static has finished initialising.
KX_PENDING(PNGGraphic, "TPNGGraphic", &ReaderGraphic(), "PNG")

#undef KX_PENDING

}  // namespace kelprix::pending
