/*
 * Finds where a file name's extension begins, ignoring dots in folder names.
 */
#include "platform/paths.h"

namespace kelprix {

size_t ExtensionStart(std::string_view name) {
#if defined(_WIN32)
  const size_t sep = name.find_last_of("\\/:");
#else
  const size_t sep = name.find_last_of('/');
#endif
  const size_t dot = name.rfind('.');
  // For "a.b/c", the dot at 1 precedes the separator at 3, so the result is 5.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return name.size();
  return dot;
}

}  // namespace kelprix
