#pragma once

#include "app/APITokenFile.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

namespace tovi {

// One query item of a command URL. An item written without "=" has no value,
// which differs from an empty one.
struct URLQueryItem {
    QString name;
    std::optional<QString> value;
};

// The parts of a "tovi:" URL as written, for case-sensitive checks: QUrl
// lowercases scheme and host and would accept "TOVI://Connect".
struct RawCommandURL {
    QString scheme;              // empty when there is none
    QString host;                // empty when there is none
    QList<URLQueryItem> items;   // in order; values percent-decoded, "+" kept
};
RawCommandURL parseCommandURL(const QString &text);

// What a command URL led to; the delegate only logs it.
struct URLCommandResult {
    enum class Kind { rejected, connectNode, handled, unknown };
    Kind kind = Kind::rejected;
    APITokenFile::Failure failure = APITokenFile::Failure::badContent; // rejected
    qint64 nodeId = 0;                                                // connectNode

    static URLCommandResult rejected(APITokenFile::Failure f) { return {Kind::rejected, f, 0}; }
    bool operator==(const URLCommandResult &o) const {
        return kind == o.kind && (kind != Kind::rejected || failure == o.failure)
            && (kind != Kind::connectNode || nodeId == o.nodeId);
    }
};

// The two connects a command may start; the defaults are the app's own.
struct URLCommandActions {
    std::function<void(qint64 nodeId)> connectNode;
    std::function<void()> connectLastUsed;
    std::function<APITokenFile::TokenResult()> readToken;
    static URLCommandActions app();
};

namespace APITokenFile {
// Checks the presented token against the token file (read afresh) and runs
// the one command, "connect". Main thread; the connect starts before it returns.
URLCommandResult evaluateURLCommand(const QString &command, const QList<URLQueryItem> &items);
URLCommandResult evaluateURLCommand(const QString &command, const QList<URLQueryItem> &items,
                                    const URLCommandActions &actions);
// A signed decimal within 64 bits ("+" or "-" allowed), else nothing.
std::optional<qint64> parseNodeId(const QString &text);
} // namespace APITokenFile

} // namespace tovi
