// TFileFormatList: the raster reader family's own list of formats. It keeps an
// extension list and a class list with descriptions and format kinds, and
// forwards every registration to the platform list (registry.h), which serves
// all lookups.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/registry.h"

namespace kelprix {

// Format kinds, stored as a set of bits and never read by the program.
enum TFormatKind : uint8_t {
  fkLayered = 2,     // layers
  fkMultiImage = 4,  // several images in one file
  fkRaster = 8,
  fkVector = 16,
};

struct TClassEntry {
  const TGraphicClass* graphicClass = nullptr;
  std::string description;  // common description
  int32_t count = 0;        // extensions currently registered for the class
};

struct TExtensionEntry {
  std::string extension;    // as registered
  std::string description;  // individual description
  uint8_t formatKinds = 0;
  TClassEntry* classEntry = nullptr;
};

class TFileFormatList {
 public:
  // Forwards registrations to `platform`, the process-wide list by default.
  explicit TFileFormatList(TFileFormatsList& platform = GetFileFormats());
  ~TFileFormatList();
  TFileFormatList(const TFileFormatList&) = delete;
  TFileFormatList& operator=(const TFileFormatList&) = delete;

  // Registers `extension` for `graphicClass`. An empty extension does nothing.
  // An extension already in this list raises "Attempt to register %s twice."
  // unless `replace` is set, which moves it to `graphicClass`. Every
  // registration that gets past those checks is appended to the platform list.
  void RegisterFormat(std::string_view extension, std::string_view common, std::string_view individual,
                      uint8_t formatKinds, bool replace, const TGraphicClass& graphicClass);
  // With an extension: drops that one registration (a class whose count
  // reaches 0 leaves the platform list). Without (empty): drops every extension
  // of `graphicClass` and the class itself.
  void UnregisterFormat(std::string_view extension, const TGraphicClass& graphicClass);

  // Index in the extension list (ASCII case-insensitive, from the first), or -1.
  int IndexOfExtension(std::string_view extension) const;
  // Index in the class list (identity), or -1.
  int IndexOfClass(const TGraphicClass& graphicClass) const;
  // Removes every class of the class list from the platform list and drops all records.
  void ClearFormats();

  const std::vector<std::unique_ptr<TExtensionEntry>>& Extensions() const { return fExtensions; }
  const std::vector<std::unique_ptr<TClassEntry>>& Classes() const { return fClasses; }

 private:
  TClassEntry* FindOrAddClass(const TGraphicClass& graphicClass, std::string_view common);
  void ReleaseClassEntry(TClassEntry* entry);

  TFileFormatsList& fPlatform;
  std::vector<std::unique_ptr<TClassEntry>> fClasses;
  std::vector<std::unique_ptr<TExtensionEntry>> fExtensions;
};

}  // namespace kelprix
