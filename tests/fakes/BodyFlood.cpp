/*
 * Writes HTTP bodies to a socket no faster than it drains. Both senders hand a feed closure to
 * whenWritten and send more from it as the queue empties; their progress sits behind a shared_ptr
 * because the closure outlives the call that made it.
 */
#include "fakes/BodyFlood.h"
#include "fakes/HeaderFlood.h"

#include <QAbstractSocket>
#include <QVariant>
#include <algorithm>
#include <memory>

namespace tovi::test {

namespace {

constexpr qint64 kWrite = qint64(64) << 10;

QByteArray chunk(const char *data, qsizetype size) {
    return QByteArray::number(size, 16) + "\r\n" + QByteArray(data, size) + "\r\n";
}

} // namespace

// Five bytes with `chunkBytes` 2 become chunks of 2, 2 and 1, then the end chunk; an empty body
// gives the end chunk alone. `chunkBytes` must be positive or the loop does not advance.
QByteArray chunked(const QByteArray &body, qsizetype chunkBytes) {
    QByteArray out;
    for (qsizetype at = 0; at < body.size(); at += chunkBytes)
        out += chunk(body.constData() + at, std::min(chunkBytes, body.size() - at));
    return out + "0\r\n\r\n";
}

void floodChunks(QAbstractSocket *socket, qsizetype chunkBytes, qint64 limit) {
    const QByteArray one = chunk(QByteArray(chunkBytes, 'x').constData(), chunkBytes);
    QByteArray write;
    while (write.size() + one.size() <= kWrite)
        write += one;
    // Counts body bytes without the framing. With `chunkBytes` 1000 a chunk takes 1007 bytes on
    // the wire, 65 of them fit in 64 KiB, and each write adds 65000.
    const qint64 bodyPerWrite = write.size() / one.size() * chunkBytes;
    auto sent = std::make_shared<qint64>(0);
    const auto feed = [socket, write, bodyPerWrite, sent, limit] {
        // `sent` can pass `limit` by less than one write, since it is compared before writing.
        while (*sent < limit && queuedToWrite(socket) < 2 * kWrite && socket->state() == QAbstractSocket::ConnectedState) {
            socket->write(write);
            *sent += bodyPerWrite;
        }
    };
    whenWritten(socket, feed);
    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    feed();
}

void trickle(QAbstractSocket *socket, const QByteArray &head, const QByteArray &body, qsizetype step,
             QDeadlineTimer until) {
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QByteArray endless(step, 'x');
    auto at = std::make_shared<qsizetype>(0);
    const auto feed = [socket, body, step, until, endless, at] {
        // Waiting for an empty queue keeps each step a write of its own.
        if (queuedToWrite(socket) > 0 || socket->state() != QAbstractSocket::ConnectedState)
            return;
        const bool done = body.isEmpty() ? until.hasExpired() : *at >= body.size();
        if (done) {
            socket->disconnectFromHost();
            return;
        }
        if (body.isEmpty()) {
            socket->write(endless);
        } else {
            socket->write(body.mid(*at, step));
            *at += step;
        }
    };
    whenWritten(socket, feed);
    // feed is not called here: the head leaving the queue starts the chain.
    socket->write(head);
}

} // namespace tovi::test
