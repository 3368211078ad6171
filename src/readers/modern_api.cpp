/*
 * Opens the shared libraries of the newer formats on demand and fills their function tables. Each
 * format has a list of file names per platform. OpenFirst tries the names in order, and
 * OpenLibrary turns a total failure into EInvalidGraphic. The Load functions resolve every
 * function of the required library and raise on the first one missing. Companion libraries (WebP
 * demux, JPEG XL threads) are optional: when absent their flag stays false, and when present their
 * functions are resolved like the rest. The accessors cache each table in a function-local static.
 */
#include "readers/modern_api.h"

#include <initializer_list>
#include <memory>
#include <string>

#include <jxl/version.h>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/shared_library.h"
#include "platform/stream.h"

namespace kelprix {

namespace {

#if defined(_WIN32)
constexpr std::initializer_list<const char*> kWebPNames = {"libwebp.dll", "libwebp-7.dll"};
constexpr std::initializer_list<const char*> kWebPDemuxNames = {"libwebpdemux.dll", "libwebpdemux-2.dll"};
constexpr std::initializer_list<const char*> kHeifNames = {"heif.dll", "libheif.dll"};
constexpr std::initializer_list<const char*> kJxlNames = {"jxl.dll", "libjxl.dll"};
constexpr std::initializer_list<const char*> kJxlThreadsNames = {"jxl_threads.dll", "libjxl_threads.dll"};
#else
constexpr std::initializer_list<const char*> kWebPNames = {"libwebp.so.7"};
constexpr std::initializer_list<const char*> kWebPDemuxNames = {"libwebpdemux.so.2"};
constexpr std::initializer_list<const char*> kHeifNames = {"libheif.so.1"};
// The library's soname carries its minor version: the one of the headers
// this program is built with, whose prototypes the table takes.
#define KX_STR2(x) #x
#define KX_STR(x) KX_STR2(x)
// Major M and minor N give "libjxl.so.M.N", so only a library whose soname matches the headers'
// version is opened.
#define KX_JXL_SOVERSION KX_STR(JPEGXL_MAJOR_VERSION) "." KX_STR(JPEGXL_MINOR_VERSION)
constexpr std::initializer_list<const char*> kJxlNames = {"libjxl.so." KX_JXL_SOVERSION};
constexpr std::initializer_list<const char*> kJxlThreadsNames = {"libjxl_threads.so." KX_JXL_SOVERSION};
#endif

[[noreturn]] void RaiseMissing(const char* library, const std::string& detail) {
  throw EInvalidGraphic(Format(msg::kLibraryMissing, library, detail.c_str()));
}

// The first of `names` that opens, or an empty library whose error is the
// last failure's.
std::unique_ptr<TSharedLibrary> OpenFirst(std::initializer_list<const char*> names, const char** opened) {
  // Each try replaces the previous object, so after the loop `library` holds either the opened one
  // or the last failure with its error. *opened names that same file in both cases.
  std::unique_ptr<TSharedLibrary> library;
  for (const char* name : names) {
    library = std::make_unique<TSharedLibrary>(name);
    *opened = name;
    if (*library) break;
  }
  return library;
}

// Relies on `api`, `library`, `label` and `opened` being in the calling scope. The symbol is cast
// to the prototype type the headers give; a missing one raises with the file name and function
// name as detail.
#define KX_RESOLVE(name)                                                   \
  api.name = reinterpret_cast<decltype(api.name)>(library->Symbol(#name)); \
  if (!api.name) RaiseMissing(label, std::string(opened) + ": " #name);

TWebPApi LoadWebP() {
  const char* label = "WebP";
  const char* opened = nullptr;
  TWebPApi api{};
  {
    auto library = OpenLibrary(label, kWebPNames, &opened);
    KX_WEBP_FUNCTIONS(KX_RESOLVE)
  }
  auto library = OpenFirst(kWebPDemuxNames, &opened);
  // A demux library that opens but lacks one of its functions raises for WebP as a whole, instead
  // of leaving demux false.
  if (*library) {
    KX_WEBPDEMUX_FUNCTIONS(KX_RESOLVE)
    api.demux = true;
  }
  return api;
}

THeifApi LoadHeif() {
  const char* label = "HEIF";
  const char* opened = nullptr;
  THeifApi api{};
  auto library = OpenLibrary(label, kHeifNames, &opened);
  KX_HEIF_FUNCTIONS(KX_RESOLVE)
  // Loads the decoder plugins, once for the process; never undone.
  api.heif_init(nullptr);
  return api;
}

TJxlApi LoadJxl() {
  const char* label = "JPEG XL";
  const char* opened = nullptr;
  TJxlApi api{};
  {
    auto library = OpenLibrary(label, kJxlNames, &opened);
    KX_JXL_FUNCTIONS(KX_RESOLVE)
  }
  auto library = OpenFirst(kJxlThreadsNames, &opened);
  if (*library) {
    KX_JXL_THREADS_FUNCTIONS(KX_RESOLVE)
    api.threads = true;
  }
  return api;
}

#undef KX_RESOLVE

}  // namespace

std::unique_ptr<TSharedLibrary> OpenLibrary(const char* format, std::initializer_list<const char*> names,
                                            const char** opened) {
  const char* last = nullptr;
  // `last` gives OpenFirst somewhere to write when the caller wants no name back.
  auto library = OpenFirst(names, opened ? opened : &last);
  if (!*library) RaiseMissing(format, library->Error());
  return library;
}

const TWebPApi& WebPApi() {
  // If LoadWebP throws, the static stays uninitialised, so the next call tries the load again.
  static const TWebPApi api = LoadWebP();
  return api;
}

const THeifApi& HeifApi() {
  static const THeifApi api = LoadHeif();
  return api;
}

const TJxlApi& JxlApi() {
  static const TJxlApi api = LoadJxl();
  return api;
}

std::span<const uint8_t> RemainingBytes(TStream& stream, std::vector<uint8_t>& storage) {
  const int64_t position = stream.Position();
  const int64_t size = stream.Size();
  // A position at or past the end yields an empty span, which the readers' signature checks then
  // refuse.
  if (position >= size) return {};
  const std::span<const uint8_t> memory = stream.MemoryView();
  // The view is used only when it covers the whole stream. Otherwise the rest is copied into
  // `storage`, which the returned span then points into and which must outlive it.
  if (static_cast<int64_t>(memory.size()) == size) return memory.subspan(static_cast<size_t>(position));
  storage.resize(static_cast<size_t>(size - position));
  stream.ReadBuffer(storage.data(), storage.size());
  return storage;
}

}  // namespace kelprix
