// The picture format registry: which picture class reads a file, chosen by the
// file's extension alone, and the dialog filters and file mask built from the
// same entries.
//
// TFileFormatsList is the process-wide list every lookup, filter and mask uses.
// Entries are appended in registration order; a lookup searches from the last
// entry to the first, so the entry registered last wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graphic.h"

namespace kelprix {

struct TFileFormat {
  const TGraphicClass* graphicClass = nullptr;
  std::string extension;    // without the dot, lower-case
  std::string description;  // shown in dialog filters
  int32_t descriptionResId = 0;
  // Registered after the fixed table of the program's formats: found by
  // lookups, left out of BuildFilters (whose strings stay those of the
  // table) and offered after them by OpenPictureFilter and AcceptedFileMask.
  bool further = false;
};

struct TFilterStrings {
  std::string filter;  // for open and save dialogs: "Desc (*.ext)|*.ext|..."
  std::string mask;    // "*.ext;*.ext;..."
};

class TFileFormatsList {
 public:
  // An empty list; the process-wide one (GetFileFormats) starts with the four
  // formats the platform reads itself.
  TFileFormatsList() = default;

  // Appends an entry; the extension is stored lower-case. Duplicates are kept.
  void AddFormat(std::string_view extension, std::string_view description, const TGraphicClass& graphicClass);
  // The class of the last entry whose extension equals `extension` lower-cased.
  const TGraphicClass* FindByExtension(std::string_view extension) const;
  // Removes every entry of `graphicClass` or a class derived from it.
  void RemoveClass(const TGraphicClass& graphicClass);
  // Appends an entry marked `further`.
  void AddFurtherFormat(std::string_view extension, std::string_view description, const TGraphicClass& graphicClass);
  // Filter and mask over the entries of `graphicClass` and its subclasses, from
  // the last registered to the first; with more than one entry the filter starts
  // with an "All" entry offering every pattern. Further entries are left out.
  TFilterStrings BuildFilters(const TGraphicClass& graphicClass) const;
  // Filter and mask over the further entries alone, in registration order,
  // without an "All" entry.
  TFilterStrings BuildFurtherFilters() const;

  const std::vector<TFileFormat>& Entries() const { return fEntries; }

 private:
  std::vector<TFileFormat> fEntries;
};

// The process-wide list, created on first use with wmf, emf, ico and bmp.
TFileFormatsList& GetFileFormats();

// Lower-cases ASCII letters (extensions are compared this way).
std::string LowerCaseExtension(std::string_view extension);

// The extension of a file name without its dot: the text after the last "."
// that follows the last path separator; empty when there is none.
std::string ExtractExtension(const std::filesystem::path& path);

std::string PictureFilter(const TGraphicClass& graphicClass);
std::string PictureFileMask(const TGraphicClass& graphicClass);

// The open dialog's filter: PictureFilter of every picture class, then an
// entry offering the further formats together and one entry for each.
std::string OpenPictureFilter();
// The mask dropped and copied files are tested against: PictureFileMask of
// every picture class, then the further formats' patterns.
std::string AcceptedFileMask();

// Creates the picture class registered for the file's extension and loads the
// file with it. Raises EInvalidGraphic "Unknown picture file extension (.%s)"
// (extension as written) when no class has the extension; a reader failure
// passes unchanged. On failure `picture` keeps its former graphic.
// `prepare`, when given, receives the new graphic before it loads (settings
// a caller gives the reader).
void LoadPictureFile(TPicture& picture, const std::filesystem::path& path,
                     const std::function<void(TGraphic&)>& prepare = {});
// The wide-path entry point the program uses. There are no short (8.3) names
// here, so the extension looked up is the name's own, lower-cased.
void LoadPictureWide(TPicture& picture, const std::filesystem::path& path,
                     const std::function<void(TGraphic&)>& prepare = {});

}  // namespace kelprix
