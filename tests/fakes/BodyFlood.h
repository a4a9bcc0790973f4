#pragma once

#include <QByteArray>
#include <QDeadlineTimer>

class QAbstractSocket;

namespace tovi::test {

// `body` in chunks of `chunkBytes` (the last one shorter), with the end
// chunk: a chunked body as sent on the wire.
QByteArray chunked(const QByteArray &body, qsizetype chunkBytes);

// Sends a chunked reply whose body is 'x' in chunks of `chunkBytes`,
// without end, as fast as the peer takes it, with at most a few writes
// queued, until the peer goes or `limit` body bytes are sent (then the
// socket just stays open). Works for plain and TLS sockets.
void floodChunks(QAbstractSocket *socket, qsizetype chunkBytes, qint64 limit = qint64(256) << 20);

// Sends `head`, then `body` `step` bytes per write, each once the one
// before has left, and closes when all is sent. With an empty `body`, sends
// 'x' without end instead, and closes when `until` passes. Works for plain
// and TLS sockets; small segments are not held back to be joined.
void trickle(QAbstractSocket *socket, const QByteArray &head, const QByteArray &body, qsizetype step,
             QDeadlineTimer until = QDeadlineTimer(QDeadlineTimer::Forever));

} // namespace tovi::test
