/*
 * Lets a second start of the program hand its files to the window already running, over a local
 * socket named for the user's display session. The sender builds one message with OpenMessage,
 * sends it and waits for "ok\n". The server buffers each connection's bytes and reparses the whole
 * buffer on every read with ParseOpenMessage, until the message is complete or invalid. On a
 * complete message it answers, disconnects and emits filesArrived.
 */
#include "app/one_window.h"

#include <unistd.h>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <QtEndian>

namespace kelprix {

namespace fs = std::filesystem;

namespace {

const QByteArray kMagic = QByteArrayLiteral("kelprix-open 1\n");
const QByteArray kTaken = QByteArrayLiteral("ok\n");
constexpr int kAnswerMs = 3000;
// A client that says nothing for this long is dropped.
constexpr int kIdleMs = 5000;

void AppendNumber(QByteArray& out, quint32 n) {
  char bytes[4];
  qToBigEndian(n, bytes);
  out.append(bytes, 4);
}

}  // namespace

// Hashing "DISPLAY|WAYLAND_DISPLAY" gives each display session its own name, using the first 16
// hex digits. Inside XDG_RUNTIME_DIR the name is a full path; otherwise it carries the user id.
QString OneWindowServerName() {
  const QByteArray display = qgetenv("DISPLAY") + '|' + qgetenv("WAYLAND_DISPLAY");
  const QString hash =
      QString::fromLatin1(QCryptographicHash::hash(display, QCryptographicHash::Sha256).toHex().left(16));
  const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime + "/kelprix-" + hash;
  return QStringLiteral("kelprix-%1-%2").arg(getuid()).arg(hash);
}

// Layout: the magic line, a big-endian file count, then for each file a big-endian byte length
// followed by the path's bytes.
QByteArray OpenMessage(const std::vector<fs::path>& files) {
  QByteArray out = kMagic;
  AppendNumber(out, static_cast<quint32>(files.size()));
  for (const fs::path& file : files) {
    const std::string& bytes = file.native();
    AppendNumber(out, static_cast<quint32>(bytes.size()));
    out.append(bytes.data(), static_cast<qsizetype>(bytes.size()));
  }
  return out;
}

// Data shorter than the magic is only compared with the magic's prefix, and number() then fails,
// so a partial head counts as incomplete rather than invalid. For example, count 1 and "/a.j"
// complete the message at exactly 15+4+4+4 = 27 bytes.
TMessageState ParseOpenMessage(const QByteArray& data, std::vector<fs::path>* files) {
  if (data.size() > kMaxOpenMessage) return TMessageState::msInvalid;
  const qsizetype head = std::min(data.size(), kMagic.size());
  if (data.left(head) != kMagic.left(head)) return TMessageState::msInvalid;
  qsizetype at = kMagic.size();
  auto number = [&](quint32* n) {
    if (data.size() - at < 4) return false;
    *n = qFromBigEndian<quint32>(data.constData() + at);
    at += 4;
    return true;
  };
  quint32 count = 0;
  if (!number(&count)) return TMessageState::msIncomplete;
  if (count > kMaxOpenFiles) return TMessageState::msInvalid;
  std::vector<fs::path> found;
  for (quint32 i = 0; i < count; ++i) {
    quint32 length = 0;
    if (!number(&length)) return TMessageState::msIncomplete;
    if (length == 0 || length > kMaxOpenPath) return TMessageState::msInvalid;
    if (data.size() - at < static_cast<qsizetype>(length)) return TMessageState::msIncomplete;
    const std::string bytes(data.constData() + at, length);
    at += length;
    // front() is reached only for a nonzero length. Each path must be absolute and free of NUL
    // bytes.
    if (bytes.front() != '/' || bytes.find('\0') != std::string::npos) return TMessageState::msInvalid;
    found.emplace_back(bytes);
  }
  // Bytes after the last path make the whole message invalid.
  if (at != data.size()) return TMessageState::msInvalid;
  if (files) *files = std::move(found);
  return TMessageState::msComplete;
}

// Paths are made absolute and normalized here because the running window resolves them from its
// own working directory. The result is true only when the answer begins with "ok\n" within the
// timeouts.
bool HandToRunningWindow(const QString& server, const std::vector<fs::path>& files) {
  std::vector<fs::path> absolute;
  for (const fs::path& file : files) {
    std::error_code ec;
    fs::path full = fs::absolute(file, ec);
    absolute.push_back(ec ? file : full.lexically_normal());
  }
  const QByteArray message = OpenMessage(absolute);
  if (message.size() > kMaxOpenMessage) return false;
  QLocalSocket socket;
  socket.connectToServer(server);
  if (!socket.waitForConnected(kAnswerMs)) return false;
  socket.write(message);
  if (!socket.waitForBytesWritten(kAnswerMs)) return false;
  QByteArray answer;
  while (answer.size() < kTaken.size() && socket.waitForReadyRead(kAnswerMs)) answer += socket.readAll();
  return answer.startsWith(kTaken);
}

TOneWindowServer::TOneWindowServer(QObject* parent) : QObject(parent) {
  // Limits connections to the same user.
  fServer.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&fServer, &QLocalServer::newConnection, this, &TOneWindowServer::Accept);
}

bool TOneWindowServer::Listen(const QString& name) {
  if (fServer.listen(name)) return true;
  if (fServer.serverError() != QAbstractSocket::AddressInUseError) return false;
  // Nobody answered there (the hand-over failed): a socket file left behind.
  QLocalServer::removeServer(name);
  return fServer.listen(name);
}

void TOneWindowServer::Accept() {
  while (QLocalSocket* socket = fServer.nextPendingConnection()) {
    // Each socket deletes itself on disconnect, and its buffer is freed when the socket is
    // destroyed.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto* buffer = new QByteArray;
    connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
    // The abort fires kIdleMs after acceptance unless the socket is already gone.
    QTimer::singleShot(kIdleMs, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
      *buffer += socket->read(kMaxOpenMessage + 1 - buffer->size());
      std::vector<fs::path> files;
      switch (ParseOpenMessage(*buffer, &files)) {
        case TMessageState::msIncomplete:
          return;
        case TMessageState::msInvalid:
          socket->abort();
          return;
        case TMessageState::msComplete:
          // The answer is written before the files are emitted.
          socket->write(kTaken);
          socket->disconnectFromServer();
          emit filesArrived(files);
          return;
      }
    });
  }
}

}  // namespace kelprix
