/*
 * Lets a test drive a WsMgr without a network or real cryptography. The factory hands out
 * ScriptedSockets and keeps weak pointers to them, so the test can emit socket events and inspect
 * sent frames. TestLink supplies the callbacks for identity, sealing and opening, and testFrame()
 * and readSealed() build and read the plain msgpack envelopes those callbacks use.
 */
#pragma once

#include "base/Shared.h"
#include "companion/Msgpck.h"
#include "companion/WsMgr.h"

#include <QPointer>
#include <QUrlQuery>
#include <qcoro/qcorotask.h>

namespace tovi::test {

// A WebSocket whose events the test emits by hand. Sends are recorded; they
// confirm at once unless `holdSends` is set, in which case the test calls the
// kept callbacks itself.
class ScriptedSocket : public WsSocket {
public:
    QUrl url;
    std::optional<int> cancelCode;
    bool running = false;
    bool holdSends = false;
    std::optional<Error> sendError;
    QList<QByteArray> sent;
    QList<SendDone> pendingSends;

    void open(const QUrl &u) override { url = u; }
    // Only records the code and clears `running`; no signal is emitted, and callbacks kept in
    // pendingSends stay uncalled.
    void cancel(int code) override {
        cancelCode = code;
        running = false;
    }
    bool isRunning() const override { return running; }
    // Without holdSends, `done` runs before this call returns, so the caller must cope with a
    // completion inside its own send. An unset sendError is passed on as success. With holdSends,
    // sendError is not consulted and the test chooses the result itself.
    void sendBinary(const QByteArray &frame, SendDone done) override {
        sent.append(frame);
        if (holdSends)
            pendingSends.append(std::move(done));
        else
            done(sendError);
    }

    void emitOpened() {
        // Set before the signal, so a handler of opened() already sees isRunning() as true.
        running = true;
        Q_EMIT opened();
    }
    void emitData(const QByteArray &bytes) { Q_EMIT received(Message{Message::Kind::data, bytes, {}}); }
    void emitText(const QString &text) { Q_EMIT received(Message{Message::Kind::text, {}, text}); }
};

class ScriptedSocketFactory : public WsSocketFactory {
public:
    // The caller of make() owns the socket. An entry turns null when its socket is destroyed but
    // stays in the list, so the size still tells how many were made.
    QList<QPointer<ScriptedSocket>> made;
    std::unique_ptr<WsSocket> make() override {
        auto s = std::make_unique<ScriptedSocket>();
        made.append(s.get());
        return s;
    }
    // Null before the first make() and also once the newest socket is gone.
    ScriptedSocket *last() const { return made.isEmpty() ? nullptr : made.last().data(); }
};

// Test envelopes: a frame is {"zmp": {"h": header, "b": body, "raw": raw}}
// packed plainly; what this side seals is {"id", "to", "body"}.
inline QByteArray testFrame(const MsgValue::Map &header, const MsgValue::Map &body,
                            const std::optional<MsgValue::List> &raw = std::nullopt) {
    // "raw" is left out entirely when not given, which differs from an empty list.
    MsgValue::Map zmp{{"h", header}, {"b", body}};
    if (raw)
        zmp.insert("raw", *raw);
    return *Msgpck::pack(MsgValue::Map{{"zmp", zmp}, {"seal", QByteArray(96, 's')}});
}

inline QByteArray push(const QString &from, const MsgValue::Map &body = {},
                       const std::optional<MsgValue::List> &raw = std::nullopt) {
    return testFrame(MsgValue::Map{{"from", from}}, body, raw);
}

struct SealedFrame {
    QString id, to;
    MsgValue::Map body;
};

// Returns nothing only when the bytes do not unpack as a map. The three keys are read without a
// check, so pass only frames made by the seal callback of TestLink.
inline std::optional<SealedFrame> readSealed(const QByteArray &bytes) {
    const auto v = Msgpck::unpackAs(bytes, Msgpck::Container::map);
    if (!v)
        return std::nullopt;
    const MsgValue::Map &m = *v->asMap();
    return SealedFrame{*m["id"].asString(), *m["to"].asString(), *m["body"].asMap()};
}

// The link a WsMgr test runs on: identity, keys and envelopes the test controls.
struct TestLink {
    std::optional<QString> token = QStringLiteral("app.123");
    qint64 generation = 1;
    std::optional<std::pair<QByteArray, QByteArray>> keys;
    bool sealFails = false;
    double openDelay = 0; // seconds of the manual clock an open takes
    QString wsBase = QStringLiteral("wss://127.0.0.1:8443/v3/ws");
    int logouts = 0;
    QList<QByteArray> opened; // every frame handed to the opener
    std::function<std::optional<QByteArray>(const QByteArray &)> decrypt;

    // The callbacks capture this object and read its fields at each call. A test can therefore
    // change token, keys or generation midway, but the TestLink must stay in place and outlive the
    // link.
    WsMgr::Link link() {
        WsMgr::Link l;
        l.token = [this] { return token; };
        l.sessionGeneration = [this] { return generation; };
        l.signingKeys = [this] { return keys; };
        l.seal = [this](const QString &id, const QString &to, const MsgValue::Map &body) -> std::optional<QByteArray> {
            if (sealFails)
                return std::nullopt;
            return Msgpck::pack(MsgValue::Map{{"id", id}, {"to", to}, {"body", body}});
        };
        l.open = [this](QByteArray bytes) -> QCoro::Task<std::optional<WsMgr::Opened>> {
            opened.append(bytes);
            // The delay is fixed when the open starts, so later changes affect later frames only.
            // With 2 for the first frame and 0 for the second, the second can finish first.
            const double delay = openDelay;
            if (delay > 0)
                co_await Clock::shared().sleep(delay);
            const auto v = Msgpck::unpackAs(bytes, Msgpck::Container::map);
            const MsgValue *zmp = v ? v->find("zmp") : nullptr;
            const MsgValue *h = zmp ? zmp->find("h") : nullptr;
            const MsgValue *b = zmp ? zmp->find("b") : nullptr;
            // A frame needs both "h" and "b" as maps; otherwise the open fails just as for an
            // undecodable frame.
            if (!h || !h->asMap() || !b || !b->asMap())
                co_return std::nullopt;
            co_return WsMgr::Opened{*h->asMap(), *b->asMap()};
        };
        l.decryptWithAccountKey = [this](const QByteArray &b) -> std::optional<QByteArray> {
            // With no `decrypt` set, decryption fails.
            return decrypt ? decrypt(b) : std::nullopt;
        };
        l.wsBaseURL = [this] { return wsBase; };
        l.logout = [this] { ++logouts; };
        return l;
    }
};

} // namespace tovi::test
