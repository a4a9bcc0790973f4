#pragma once

#include "companion/MsgValue.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <optional>

class QWebSocket;

namespace tovi::test {

class FakeCompanionRelay;

// The WebSocket side of the fake companion service, on the relay's port. It
// checks each connection's signed URL against the app's signing key and a
// time window, opens what the app sends, answers (or drops, or holds) the
// app's pings, and pushes sealed actions, service pings and closes.
class FakeCompanionWs : public QObject {
public:
    explicit FakeCompanionWs(FakeCompanionRelay &relay);

    enum class PingReply { pong, pingOk, drop, hold };
    PingReply pingReply = PingReply::pong;
    double signatureWindow = 300; // seconds either side of the clock's now
    bool refuseOpen = false;      // answer the upgrade with 403

    struct Connection {
        QPointer<QWebSocket> socket;
        QString query;          // the request's query, as sent
        std::optional<QString> token; // the signed "<idType>.<id>" when the signature held
    };
    QList<Connection> connections;
    int refusedOpens = 0;

    // What the app sent, opened with the device's keys.
    struct Frame {
        QString id, to;
        MsgValue::Map body;
    };
    QList<Frame> frames;
    QList<Frame> framesTo(const QString &to) const;

    // On the newest connection whose signature held.
    void push(const QString &from, const MsgValue::Map &body = {}, const std::optional<MsgValue::List> &raw = {});
    void sendRaw(const QByteArray &bytes);
    void sendText(const QString &text);
    void close(int code);
    void releaseHeldReplies();

    int accepted() const;
    QWebSocket *current() const;

private:
    void onConnected(QWebSocket *ws);
    void onFrame(QWebSocket *ws, const QByteArray &bytes);
    std::optional<QString> verifiedToken(const QString &query) const;
    QByteArray seal(const QString &from, const MsgValue::Map &body, const std::optional<MsgValue::List> &raw) const;

    FakeCompanionRelay &m_relay;
    QList<QPair<QPointer<QWebSocket>, QByteArray>> m_held;
};

} // namespace tovi::test
