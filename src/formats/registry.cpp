/*
 * Keeps a list that maps lower-cased file extensions to picture classes, builds open and save
 * dialog filter and mask strings from it, and loads a picture file with the class that its
 * extension selects. Entries are appended in order, and both lookups and BuildFilters walk from
 * the newest entry back. So a later registration of an extension shadows an earlier one and is
 * listed first. Entries marked further are left out of BuildFilters; OpenPictureFilter and
 * AcceptedFileMask append them after the per-class part. GetFileFormats fills the shared list with
 * four built-in formats on its first call.
 */
#include "formats/registry.h"

#include <algorithm>
#include <memory>

#include "icon/icon.h"
#include "metafile/metafile.h"
#include "platform/bitmap.h"
#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/paths.h"

namespace kelprix {

// Only ASCII A to Z change, so "JPG" becomes "jpg", while bytes outside that range, such as those
// of UTF-8 letters, pass through untouched.
std::string LowerCaseExtension(std::string_view extension) {
  std::string out(extension);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void TFileFormatsList::AddFormat(std::string_view extension, std::string_view description,
                                 const TGraphicClass& graphicClass) {
  // The description resource id is stored as 0, and further keeps its default of false.
  fEntries.push_back(TFileFormat{&graphicClass, LowerCaseExtension(extension), std::string(description), 0});
}

void TFileFormatsList::AddFurtherFormat(std::string_view extension, std::string_view description,
                                        const TGraphicClass& graphicClass) {
  AddFormat(extension, description, graphicClass);
  // back() is the entry that AddFormat has just appended.
  fEntries.back().further = true;
}

const TGraphicClass* TFileFormatsList::FindByExtension(std::string_view extension) const {
  const std::string key = LowerCaseExtension(extension);
  for (auto it = fEntries.rbegin(); it != fEntries.rend(); ++it)
    if (it->extension == key) return it->graphicClass;
  return nullptr;
}

void TFileFormatsList::RemoveClass(const TGraphicClass& graphicClass) {
  // InheritsFrom also matches subclasses, so removing a base class drops the entries of every
  // class derived from it.
  std::erase_if(fEntries, [&](const TFileFormat& f) { return f.graphicClass->InheritsFrom(graphicClass); });
}

TFilterStrings TFileFormatsList::BuildFilters(const TGraphicClass& graphicClass) const {
  TFilterStrings result;
  int count = 0;
  // Walking in reverse lists newer registrations first, so with wmf, emf, ico and bmp registered,
  // bmp comes first.
  for (auto it = fEntries.rbegin(); it != fEntries.rend(); ++it) {
    if (!it->graphicClass->InheritsFrom(graphicClass) || it->extension.empty() || it->further) continue;
    if (count > 0) {
      result.filter += '|';
      result.mask += ';';
    }
    result.filter += it->description + " (*." + it->extension + ")|*." + it->extension;
    result.mask += "*." + it->extension;
    ++count;
  }
  // For a class matched only by the ico and bmp entries, the mask is "*.bmp;*.ico" and the filter
  // is "All (*.bmp;*.ico)|*.bmp;*.ico|Bitmaps (*.bmp)|*.bmp|Icons (*.ico)|*.ico". A single match
  // gets no All entry.
  if (count > 1) result.filter = "All (" + result.mask + ")|" + result.mask + "|" + result.filter;
  return result;
}

TFilterStrings TFileFormatsList::BuildFurtherFilters() const {
  TFilterStrings result;
  for (const TFileFormat& f : fEntries) {
    if (!f.further || f.extension.empty()) continue;
    // An empty mask means nothing has been written yet; this works as a counter because every
    // entry reaching here has a non-empty extension.
    if (!result.mask.empty()) {
      result.filter += '|';
      result.mask += ';';
    }
    result.filter += f.description + " (*." + f.extension + ")|*." + f.extension;
    result.mask += "*." + f.extension;
  }
  return result;
}

TFileFormatsList& GetFileFormats() {
  // The lambda runs once, on the first call. The list is never deleted, so no destructor runs for
  // it at exit.
  static TFileFormatsList* list = [] {
    auto* l = new TFileFormatsList();
    l->AddFormat("wmf", "Metafiles", TMetafile::StaticClass());
    l->AddFormat("emf", "Enhanced Metafiles", TMetafile::StaticClass());
    l->AddFormat("ico", "Icons", TIcon::StaticClass());
    l->AddFormat("bmp", "Bitmaps", TBitmap::StaticClass());
    return l;
  }();
  return *list;
}

std::string ExtractExtension(const std::filesystem::path& path) {
  const std::string name = path.string();
  const size_t start = ExtensionStart(name);
  // When ExtensionStart answers the size, there is no extension; otherwise the character at start
  // is dropped and the rest is returned.
  return start < name.size() ? name.substr(start + 1) : std::string();
}

std::string PictureFilter(const TGraphicClass& graphicClass) {
  return GetFileFormats().BuildFilters(graphicClass).filter;
}

std::string PictureFileMask(const TGraphicClass& graphicClass) {
  return GetFileFormats().BuildFilters(graphicClass).mask;
}

std::string OpenPictureFilter() {
  std::string filter = PictureFilter(TGraphic::StaticClass());
  const TFilterStrings further = GetFileFormats().BuildFurtherFilters();
  // Without further entries the per-class filter is returned as it is.
  if (further.mask.empty()) return filter;
  return filter + "|" + msg::kFurtherFormats + " (" + further.mask + ")|" + further.mask + "|" + further.filter;
}

std::string AcceptedFileMask() {
  std::string mask = PictureFileMask(TGraphic::StaticClass());
  const TFilterStrings further = GetFileFormats().BuildFurtherFilters();
  return further.mask.empty() ? mask : mask + ";" + further.mask;
}

void LoadPictureFile(TPicture& picture, const std::filesystem::path& path,
                     const std::function<void(TGraphic&)>& prepare) {
  const std::string ext = ExtractExtension(path);
  const TGraphicClass* cls = GetFileFormats().FindByExtension(ext);
  // A missing class and a class without a factory raise the same error; the message shows ext with
  // its case as written, since only FindByExtension lower-cases it.
  if (!cls || !cls->create) throw EInvalidGraphic(Format(msg::kUnknownExtension, ext.c_str()));
  std::unique_ptr<TGraphic> graphic = cls->create();
  // prepare runs before LoadFromFile, so the settings it makes are in place while the file is
  // read.
  if (prepare) prepare(*graphic);
  graphic->LoadFromFile(path);
  // The picture takes the graphic only after a successful load; if LoadFromFile throws, the
  // unique_ptr frees the new graphic and the picture is left unchanged.
  picture.TakeGraphic(std::move(graphic));
}

void LoadPictureWide(TPicture& picture, const std::filesystem::path& path,
                     const std::function<void(TGraphic&)>& prepare) {
  LoadPictureFile(picture, path, prepare);
}

}  // namespace kelprix
