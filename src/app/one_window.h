// One window per user and display: a second start hands its files to the
// window that runs already, through a local socket, and ends.
//
// The message is data from another process: the magic line, a count and that
// many length-prefixed paths (big-endian 32-bit numbers). It is refused
// unless it is complete, no longer than kMaxOpenMessage, and every path is
// absolute and free of NUL bytes; the paths then open the way dropped files
// do.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <filesystem>
#include <optional>
#include <vector>

namespace kelprix {

inline constexpr qsizetype kMaxOpenMessage = 256 * 1024;
inline constexpr quint32 kMaxOpenFiles = 4096;
inline constexpr quint32 kMaxOpenPath = 4096;

// The socket of the user's window on this display: in $XDG_RUNTIME_DIR when
// there is one (a folder only the user may enter), otherwise a name with the
// user id in the system's temporary folder. The display part is a hash of
// $DISPLAY and $WAYLAND_DISPLAY.
QString OneWindowServerName();

QByteArray OpenMessage(const std::vector<std::filesystem::path>& files);

enum class TMessageState { msIncomplete, msInvalid, msComplete };
// Reads a message from `data`; `files` receives the paths of a complete one.
TMessageState ParseOpenMessage(const QByteArray& data, std::vector<std::filesystem::path>* files);

// Hands `files` (made absolute here) to the window serving `server`. True
// when a window took them; false when none answers.
bool HandToRunningWindow(const QString& server, const std::vector<std::filesystem::path>& files);

// The running window's end: listens on the socket and reports each message
// that is valid; anything else is dropped with its connection.
class TOneWindowServer : public QObject {
  Q_OBJECT

 public:
  explicit TOneWindowServer(QObject* parent = nullptr);
  // Starts to serve `name`; a socket file left by a window that ended
  // without removing it is replaced. False when that fails.
  bool Listen(const QString& name);

 signals:
  void filesArrived(const std::vector<std::filesystem::path>& files);

 private:
  void Accept();
  QLocalServer fServer;
};

}  // namespace kelprix
