/*
 * Keeps two lists of owned records, one per extension and one per picture class, and forwards each
 * registration to the platform list. Each extension record points at a shared class record, and
 * the class record's count says how many extension records point at it. The class record is freed
 * once that count drops to 0. Unregistering a whole class, clearing, and the destructor also
 * remove the class from the platform list. For example, registering "tif" and "tiff" for one class
 * gives a count of 2; unregistering "tif" leaves 1, and unregistering "tiff" then removes the
 * class.
 */
#include "formats/formatlist.h"

#include <algorithm>

#include "platform/exceptions.h"
#include "platform/messages.h"

namespace kelprix {

TFileFormatList::TFileFormatList(TFileFormatsList& platform) : fPlatform(platform) {}

TFileFormatList::~TFileFormatList() { ClearFormats(); }

// Both sides are lowercased at every comparison, so "TIF" finds "tif". The search is linear and
// returns the first match.
int TFileFormatList::IndexOfExtension(std::string_view extension) const {
  if (extension.empty()) return -1;
  const std::string key = LowerCaseExtension(extension);
  for (size_t i = 0; i < fExtensions.size(); ++i)
    if (LowerCaseExtension(fExtensions[i]->extension) == key) return static_cast<int>(i);
  return -1;
}

int TFileFormatList::IndexOfClass(const TGraphicClass& graphicClass) const {
  for (size_t i = 0; i < fClasses.size(); ++i)
    if (fClasses[i]->graphicClass == &graphicClass) return static_cast<int>(i);
  return -1;
}

// A non-empty `common` replaces the description even on an existing record. Each call adds one to
// the count, so each call must stand for one more extension record pointing here.
TClassEntry* TFileFormatList::FindOrAddClass(const TGraphicClass& graphicClass, std::string_view common) {
  TClassEntry* entry = nullptr;
  if (const int c = IndexOfClass(graphicClass); c >= 0) {
    entry = fClasses[static_cast<size_t>(c)].get();
  } else {
    fClasses.push_back(std::make_unique<TClassEntry>(TClassEntry{&graphicClass, {}, 0}));
    entry = fClasses.back().get();
  }
  if (!common.empty()) entry->description = std::string(common);
  ++entry->count;
  return entry;
}

// Destroys the record itself. Callers release a record only once no extension record points at it
// any more.
void TFileFormatList::ReleaseClassEntry(TClassEntry* entry) {
  std::erase_if(fClasses, [&](const std::unique_ptr<TClassEntry>& c) { return c.get() == entry; });
}

void TFileFormatList::RegisterFormat(std::string_view extension, std::string_view common, std::string_view individual,
                                     uint8_t formatKinds, bool replace, const TGraphicClass& graphicClass) {
  if (extension.empty()) return;
  const int e = IndexOfExtension(extension);
  TExtensionEntry* ext = nullptr;
  if (e < 0) {
    fExtensions.push_back(std::make_unique<TExtensionEntry>(
        TExtensionEntry{std::string(extension), std::string(individual), formatKinds, nullptr}));
    ext = fExtensions.back().get();
    ext->classEntry = FindOrAddClass(graphicClass, common);
  } else if (!replace) {
    throw EInvalidGraphic(Format(msg::kRegisterTwice, std::string(extension).c_str()));
  } else {
    // The replace path: the extension is moved to the new class first, and only then is the former
    // class's count lowered. This way a record shared by both is never freed while it is still in
    // use.
    ext = fExtensions[static_cast<size_t>(e)].get();
    if (ext->classEntry->graphicClass != &graphicClass) {
      TClassEntry* former = ext->classEntry;
      ext->classEntry = FindOrAddClass(graphicClass, common);
      if (--former->count <= 0) ReleaseClassEntry(former);
    }
  }
  // The platform list gets the individual description when there is one, otherwise the class's
  // common description.
  fPlatform.AddFormat(extension, !individual.empty() ? individual : std::string_view(ext->classEntry->description),
                      graphicClass);
}

void TFileFormatList::UnregisterFormat(std::string_view extension, const TGraphicClass& graphicClass) {
  if (!extension.empty()) {
    const int e = IndexOfExtension(extension);
    if (e < 0) return;
    TClassEntry* cls = fExtensions[static_cast<size_t>(e)]->classEntry;
    if (--cls->count <= 0) {
      fPlatform.RemoveClass(*cls->graphicClass);
      ReleaseClassEntry(cls);
    }
    fExtensions.erase(fExtensions.begin() + e);
    return;
  }
  const int c = IndexOfClass(graphicClass);
  if (c >= 0) {
    TClassEntry* cls = fClasses[static_cast<size_t>(c)].get();
    // Walks backwards, so erasing an entry does not shift the entries still to be visited. It
    // stops as soon as the count shows that no extension of the class is left.
    for (size_t i = fExtensions.size(); i-- > 0 && cls->count > 0;) {
      if (fExtensions[i]->classEntry != cls) continue;
      fExtensions.erase(fExtensions.begin() + static_cast<ptrdiff_t>(i));
      --cls->count;
    }
    ReleaseClassEntry(cls);
  }
  // Runs even when the class had no record here.
  fPlatform.RemoveClass(graphicClass);
}

void TFileFormatList::ClearFormats() {
  for (const auto& cls : fClasses) fPlatform.RemoveClass(*cls->graphicClass);
  fClasses.clear();
  fExtensions.clear();
}

}  // namespace kelprix
