#pragma once

#include <QtGlobal>
#include <functional>

class QAbstractSocket;

namespace tovi::test {

// A reply head that never ends: the status line, then either one header
// line that never ends or header lines that never stop.
enum class HeaderFlood { none, oneLine, manyLines };

// Sends such a head on `socket` as fast as the peer takes it, with at most a
// few chunks queued, until the peer goes or `limit` bytes are sent (then the
// socket just stays open). Works for plain and TLS sockets.
void floodHeaders(QAbstractSocket *socket, HeaderFlood kind, qint64 limit = qint64(256) << 20);

// What `socket` still has to send, TLS records included.
qint64 queuedToWrite(QAbstractSocket *socket);

// Calls `feed` each time some of what was written to `socket` has left,
// plain or TLS.
void whenWritten(QAbstractSocket *socket, std::function<void()> feed);

} // namespace tovi::test
