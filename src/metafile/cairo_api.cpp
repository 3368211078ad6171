/*
 * Fills the table of Cairo entry points: the platform's Cairo library is opened, each function
 * named in KX_CAIRO_FUNCTIONS is looked up by name, and the table is kept in one static. The
 * define must come before the include, or the header would turn each of those names into a call of
 * CairoApi() inside this file.
 */
#define KX_CAIRO_API_IMPLEMENTATION
#include "metafile/cairo_api.h"

#include <string>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/shared_library.h"

namespace kelprix {

namespace {

#if defined(_WIN32)
constexpr const char* kCairoLibrary = "libcairo-2.dll";
#else
constexpr const char* kCairoLibrary = "libcairo.so.2";
#endif

TCairoApi LoadCairo() {
  TSharedLibrary library(kCairoLibrary);
  if (!library) throw EInvalidGraphic(Format(msg::kCairoMissing, library.Error().c_str()));
  TCairoApi api{};
#define KX_CAIRO_RESOLVE(name)                                            \
  api.name = reinterpret_cast<decltype(api.name)>(library.Symbol(#name)); \
  if (!api.name) throw EInvalidGraphic(Format(msg::kCairoMissing, (std::string(kCairoLibrary) + ": " #name).c_str()));
  KX_CAIRO_FUNCTIONS(KX_CAIRO_RESOLVE)
#undef KX_CAIRO_RESOLVE
  return api;  // the library stays loaded (see TSharedLibrary)
}

}  // namespace

const TCairoApi& CairoApi() {
  static const TCairoApi api = LoadCairo();
  return api;
}

}  // namespace kelprix
