// File name helpers shared by the registry and the front ends.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelprix {

// Where the extension of `name` starts: the position of the last "." that
// comes after the last path separator, or name.size() when there is none.
size_t ExtensionStart(std::string_view name);

}  // namespace kelprix
