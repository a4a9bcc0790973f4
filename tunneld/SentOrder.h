#pragma once

#include "platform/tunnel/TunnelProtocol.h"

#include <QCborMap>
#include <QtGlobal>

namespace tovi::tunneld {

// When a request was taken off its connection: its place among every
// request the daemon read, the connection (0: none, an in-process caller),
// and the time (ms on tunnelproto::bootClockMs()).
struct ReadStamp {
    quint64 serial = 0;
    quint64 connection = 0;
    qint64 readMs = 0;
};

// What decides whether a start, or a save that switched On-Demand on, was
// sent before a user's stop. A request counts from the earlier of its
// `sentAt` and when it was read: a `sentAt` in the future, or none, counts
// as the time read.
struct SentKey {
    qint64 sentMs = 0;
    quint64 serial = 0;
    quint64 connection = 0;

    static SentKey of(const ReadStamp &stamp, const QCborMap &request) {
        const QCborValue sentAt = request.value(QLatin1String(tunnelproto::kSentAtKey));
        const qint64 sent = sentAt.isInteger() && sentAt.toInteger() <= stamp.readMs ? sentAt.toInteger() : stamp.readMs;
        return {sent, stamp.serial, stamp.connection};
    }
    // Whether this was sent before `stop`: on one connection what was read
    // first was written first, whatever the clocks say; across connections
    // the earlier send wins, and of two in the same millisecond the one read
    // first.
    bool before(const SentKey &stop) const {
        if (connection != 0 && connection == stop.connection)
            return serial < stop.serial;
        return sentMs < stop.sentMs || (sentMs == stop.sentMs && serial < stop.serial);
    }
};

} // namespace tovi::tunneld
