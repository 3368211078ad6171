// TCUTGraphic: Dr. Halo cut files: width, height and run-length coded 8-bit
// rows, top row first. The colors come from a palette file of the same name
// with the extension ".pal" beside the picture when there is one, else from a
// 256-step gray ramp.
#pragma once

#include <filesystem>

#include "formats/readerbase.h"

namespace kelprix {

class TCUTGraphic : public TReaderGraphic {
  KX_GRAPHIC_CLASS(TCUTGraphic)

 public:
  // The format has no signature: always false.
  bool AcceptsStream(TStream& stream) const override;
  // Takes every header (returns true); raises only when it is cut short.
  bool FetchImageProperties(TStream& stream, uint32_t imageIndex) override;
  // Uses the palette file named by PaletteFileName() when it exists.
  void LoadFromStream(TStream& stream) override;
  // Names the palette file beside `path`, then loads the file.
  void LoadFromFile(const std::filesystem::path& path) override;

  const std::filesystem::path& PaletteFileName() const { return fPaletteFileName; }
  void SetPaletteFileName(const std::filesystem::path& name) { fPaletteFileName = name; }

  // The entries of a palette file: the highest index it names plus one, of
  // which at most 256 are read. A file too short for them raises ETruncatedData.
  static TPaletteEntries ReadPaletteFile(TStream& stream);

 private:
  std::filesystem::path fPaletteFileName;
};

}  // namespace kelprix
