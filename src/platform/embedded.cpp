/*
 * Keeps one process-wide factory pointer, stored atomically so that installing and looking up may
 * happen on different threads, and turns a missing factory or an empty result into
 * EInvalidGraphic.
 */
#include "platform/embedded.h"

#include <atomic>
#include <string>

#include "platform/exceptions.h"
#include "platform/graphic.h"
#include "platform/messages.h"

namespace kelprix {

namespace {
std::atomic<TEmbeddedGraphicFactory> gFactory{nullptr};

// ASCII-only upper-casing for the message, so "png" reads "PNG".
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}
}  // namespace

void SetEmbeddedGraphicFactory(TEmbeddedGraphicFactory factory) { gFactory.store(factory); }

std::unique_ptr<TGraphic> CreateEmbeddedGraphic(std::string_view extension, const char* container) {
  // Both no factory yet and a factory returning nullptr fall through to the throw.
  if (const TEmbeddedGraphicFactory factory = gFactory.load())
    if (std::unique_ptr<TGraphic> g = factory(extension)) return g;
  throw EInvalidGraphic(Format(msg::kEmbeddedUnsupported, Upper(extension).c_str(), container));
}

}  // namespace kelprix
