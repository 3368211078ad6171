#include "platform/savefile.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/exceptions.h"
#include "platform/messages.h"
#include "platform/stream.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace kelprix {

namespace fs = std::filesystem;

namespace {

fs::path TemporaryNameBeside(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
#if defined(_WIN32)
  const unsigned long pid = 0;
#else
  const auto pid = static_cast<unsigned long>(getpid());
#endif
  std::string name(1, '.');
  name += target.filename().string();
  name += '.';
  name += std::to_string(pid);
  name += '.';
  name += std::to_string(counter.fetch_add(1));
  name += ".tmp";
  return target.parent_path() / name;
}

}  // namespace

void SaveFileAtomically(const fs::path& target, const std::function<void(TStream&)>& write) {
  const fs::path temp = TemporaryNameBeside(target);
  try {
    std::unique_ptr<TFileStream> out;
    try {
      out = std::make_unique<TFileStream>(temp, TFileStream::TMode::fmCreate);
    } catch (const EFCreateError& e) {
      // Report the name the user asked for, not our temporary one.
      std::string text = e.what();
      if (const size_t at = text.find(temp.string()); at != std::string::npos)
        text.replace(at, temp.string().size(), target.string());
      throw EFCreateError(text);
    }
    write(*out);
    out->Flush(true);
    out.reset();
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
      // Some file systems refuse to rename over an existing file. A directory
      // of the target's name is never removed, not even an empty one.
      const std::error_code renameError = ec;
      if (fs::is_directory(fs::symlink_status(target, ec))) {
        ec = renameError;
      } else {
        fs::remove(target, ec);
        fs::rename(temp, target, ec);
      }
      if (ec) throw EFCreateError(Format(msg::kFileCreateError, target.string().c_str(), ec.message().c_str()));
    }
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
}

void SaveBytesAtomically(const fs::path& target, std::span<const uint8_t> bytes) {
  SaveFileAtomically(target, [&](TStream& out) { out.WriteBuffer(bytes); });
}

}  // namespace kelprix
