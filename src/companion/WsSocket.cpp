/*
 * Adapts a QWebSocket to the WsSocket interface by turning its Qt signals into opened, closed,
 * received and completedWithError. Callers get a socket from the shared factory, open it once,
 * send binary frames and end it with cancel(). The signals are wired in the constructor, so no
 * event of a later open() can slip past them.
 */
#include "companion/WsSocket.h"

#include "base/Shared.h"

#include <QWebSocket>

namespace tovi {

namespace {

// The socket error as an Error for errDesc(); its text is never used because
// Qt's error strings may quote the URL, and the URL holds the signature.
Error socketError(QAbstractSocket::SocketError e) {
    return Error(QStringLiteral("QAbstractSocket"), qint64(e), {}, QStringLiteral("QWebSocketError"));
}

class QtWsSocket : public WsSocket {
public:
    QtWsSocket() {
        // Set before open(), so the limit of 4 * 1024 * 1024 = 4194304 bytes covers the first
        // message too.
        m_ws.setMaxAllowedIncomingMessageSize(quint64(QtWsSocketFactory::maxMessageBytes));
        QObject::connect(&m_ws, &QWebSocket::connected, this, [this] { Q_EMIT opened(); });
        QObject::connect(&m_ws, &QWebSocket::disconnected, this, [this] {
            // Only the UTF-8 length of the close reason is passed on, not its text.
            Q_EMIT closed(int(m_ws.closeCode()), int(m_ws.closeReason().toUtf8().size()));
        });
        QObject::connect(&m_ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                         [this](QAbstractSocket::SocketError e) { Q_EMIT completedWithError(socketError(e)); });
        QObject::connect(&m_ws, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &data) {
            Q_EMIT received(Message{Message::Kind::data, data, {}});
        });
        QObject::connect(&m_ws, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
            Q_EMIT received(Message{Message::Kind::text, {}, text});
        });
    }

    void open(const QUrl &url) override { m_ws.open(url); }

    void cancel(int closeCode) override {
        // Cutting the connections first keeps the close or abort below from emitting closed() or
        // an error. They are not restored, so a cancelled socket emits nothing more.
        m_ws.disconnect(this);
        // A close code can only be sent over an established connection. In other states, such as
        // connecting, the attempt is dropped and closeCode is unused.
        if (m_ws.state() == QAbstractSocket::ConnectedState)
            m_ws.close(QWebSocketProtocol::CloseCode(closeCode));
        else
            m_ws.abort();
    }

    bool isRunning() const override { return m_ws.state() == QAbstractSocket::ConnectedState; }

    // `done` runs before this method returns, so the caller must be ready for it during the call.
    void sendBinary(const QByteArray &frame, SendDone done) override {
        // QWebSocket queues the frame at once; its count is the confirmation.
        const qint64 sent = m_ws.sendBinaryMessage(frame);
        // A count short of the frame size is a failure. If the socket holds no specific error,
        // NetworkError is reported instead of the unknown one.
        if (sent == frame.size())
            done(std::nullopt);
        else
            done(socketError(m_ws.error() == QAbstractSocket::UnknownSocketError ? QAbstractSocket::NetworkError
                                                                                  : m_ws.error()));
    }

private:
    QWebSocket m_ws;
};

} // namespace

WsSocketFactory &WsSocketFactory::shared() {
    return SharedInstances::get<WsSocketFactory>([] { return std::make_unique<QtWsSocketFactory>(); });
}

std::unique_ptr<WsSocket> QtWsSocketFactory::make() { return std::make_unique<QtWsSocket>(); }

} // namespace tovi
