#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

namespace tovi {

// One companion WebSocket connection, as WsMgr drives it: open once, receive
// messages, send binary frames, cancel with a close code. Events arrive as
// signals on the main thread. The app uses QtWsSocket; tests script their own.
class WsSocket : public QObject {
    Q_OBJECT
public:
    struct Message {
        enum class Kind { data, text, other };
        Kind kind = Kind::data;
        QByteArray data;
        QString text;
    };
    using SendDone = std::function<void(std::optional<Error>)>;

    virtual void open(const QUrl &url) = 0;
    // Ends the connection; no event of this socket is wanted afterwards.
    virtual void cancel(int closeCode) = 0;
    // True while the connection is established.
    virtual bool isRunning() const = 0;
    // Sends one binary frame; `done` runs once the socket has taken it or failed.
    virtual void sendBinary(const QByteArray &frame, SendDone done) = 0;

Q_SIGNALS:
    void opened();
    void closed(int closeCode, int reasonBytes);
    // The connection (or its opening) ended with an error.
    void completedWithError(const tovi::Error &error);
    void received(const tovi::WsSocket::Message &message);
    void receiveFailed(const tovi::Error &error);
};

// Makes the socket of each new connection. Tests install their own through
// SharedInstances::install<WsSocketFactory>().
class WsSocketFactory {
public:
    virtual ~WsSocketFactory() = default;
    static WsSocketFactory &shared();
    virtual std::unique_ptr<WsSocket> make() = 0;
};

// QWebSocket with Qt's default TLS checks. Frames above `maxMessageBytes` are
// refused by Qt, which closes the connection (1009).
class QtWsSocketFactory : public WsSocketFactory {
public:
    static constexpr qint64 maxMessageBytes = 4 * 1024 * 1024;
    std::unique_ptr<WsSocket> make() override;
};

} // namespace tovi
