/*
 * Wraps the platform's loader: the constructor keeps the handle or the loader's error text, Symbol
 * looks up names only through a handle that opened, and ProgramFolder reads the running program's
 * path from the system.
 */
#include "platform/shared_library.h"

#include <iterator>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kelprix {

TSharedLibrary::TSharedLibrary(const std::filesystem::path& name) {
#if defined(_WIN32)
  fHandle = reinterpret_cast<void*>(LoadLibraryW(name.c_str()));
  if (!fHandle) fError = name.string() + ": error " + std::to_string(GetLastError());
#else
  // RTLD_NOW resolves every symbol at open, so a missing one fails here rather than at a later
  // call; RTLD_LOCAL keeps its symbols from other libraries.
  fHandle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!fHandle) {
    const char* text = dlerror();
    fError = text ? text : name.string();
  }
#endif
}

void* TSharedLibrary::Symbol(const char* symbol) const {
  if (!fHandle) return nullptr;
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(fHandle), symbol));
#else
  return dlsym(fHandle, symbol);
#endif
}

std::filesystem::path ProgramFolder() {
  std::error_code ec;
#if defined(_WIN32)
  wchar_t buffer[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  // A count equal to the buffer's size means the path was cut short.
  if (n == 0 || n >= std::size(buffer)) return {};
  return std::filesystem::path(std::wstring(buffer, n)).parent_path();
#else
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
#endif
}

}  // namespace kelprix
