// Libraries opened while the program runs, for the few that only some files
// need: a process that never meets such a file never pays for loading them.
#pragma once

#include <filesystem>
#include <string>

namespace kelprix {

class TSharedLibrary {
 public:
  // Opens `name` (a bare name is searched as the system searches for
  // libraries; a path is taken as it is). Empty when that fails; Error() says why.
  explicit TSharedLibrary(const std::filesystem::path& name);
  TSharedLibrary(const TSharedLibrary&) = delete;
  TSharedLibrary& operator=(const TSharedLibrary&) = delete;
  // Libraries stay loaded for the life of the process: what they registered
  // (handlers, threads, static objects) may still be in use at exit.
  ~TSharedLibrary() = default;

  explicit operator bool() const { return fHandle != nullptr; }
  // The address of `symbol`, or nullptr.
  void* Symbol(const char* symbol) const;
  // The system's text for the last failure to open.
  const std::string& Error() const { return fError; }

 private:
  void* fHandle = nullptr;
  std::string fError;
};

// The folder of the running program's file, empty when unknown.
std::filesystem::path ProgramFolder();

}  // namespace kelprix
