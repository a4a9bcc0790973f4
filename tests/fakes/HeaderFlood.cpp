/*
 * Feeds a peer an HTTP head without end while keeping little in memory. One chunk is built up
 * front and written again whenever the socket reports progress, as long as the queue is short and
 * the limit is not reached.
 */
#include "fakes/HeaderFlood.h"

#include <QSslSocket>
#include <memory>

namespace tovi::test {

namespace {

constexpr qint64 kChunk = qint64(64) << 10;

} // namespace

qint64 queuedToWrite(QAbstractSocket *socket) {
    qint64 n = socket->bytesToWrite();
    // A TLS socket holds plain bytes and encrypted bytes in separate buffers, so both count.
    if (auto *tls = qobject_cast<QSslSocket *>(socket))
        n += tls->encryptedBytesToWrite();
    return n;
}

void whenWritten(QAbstractSocket *socket, std::function<void()> feed) {
    QObject::connect(socket, &QIODevice::bytesWritten, socket, feed);
    if (auto *tls = qobject_cast<QSslSocket *>(socket))
        QObject::connect(tls, &QSslSocket::encryptedBytesWritten, socket, feed);
}

void floodHeaders(QAbstractSocket *socket, HeaderFlood kind, qint64 limit) {
    if (kind == HeaderFlood::none)
        return;
    QByteArray chunk;
    if (kind == HeaderFlood::oneLine) {
        // No line break in the chunk, so repeating it only lengthens the same header line.
        chunk = QByteArray(kChunk, 'a');
    } else {
        // Lines of a kilobyte: the byte bound comes before any count of fields.
        const QByteArray line = "X-Flood: " + QByteArray(1013, 'b') + "\r\n";
        while (chunk.size() + line.size() <= kChunk)
            chunk += line;
    }
    // The lambda is copied into each connection; the shared counter makes all copies count towards
    // one limit.
    auto sent = std::make_shared<qint64>(0);
    const auto feed = [socket, chunk, sent, limit] {
        // Checked before each write, so the total may pass `limit` by less than one chunk.
        while (*sent < limit && queuedToWrite(socket) < 2 * kChunk && socket->state() == QAbstractSocket::ConnectedState) {
            socket->write(chunk);
            *sent += chunk.size();
        }
    };
    whenWritten(socket, feed);
    socket->write(kind == HeaderFlood::oneLine ? "HTTP/1.1 200 OK\r\nX-Flood: " : "HTTP/1.1 200 OK\r\n");
    feed();
}

} // namespace tovi::test
