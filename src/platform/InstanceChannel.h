#pragma once

#include <QObject>
#include <QString>
#include <QVector>

class QLocalServer;

namespace tovi {

// Carries requests from a second `tovi` invocation to the running one: open a
// URL, reopen the window, quit for an update. The running instance is the one
// that listens.
class InstanceChannel : public QObject {
    Q_OBJECT
public:
    static InstanceChannel &shared();

    // Becomes the running instance; false when another one already listens.
    virtual bool listen() = 0;
    // From a second invocation: true once the running instance acknowledged.
    virtual bool sendOpenURL(const QString &url) = 0;
    virtual bool sendReopen() = 0;
    virtual bool sendUpdateQuit(quint32 eventClass, quint32 eventID) = 0;

Q_SIGNALS:
    void openURLReceived(const QString &url);
    void reopenReceived();
    void updateQuitReceived(quint32 eventClass, quint32 eventID);
};

// A per-user QLocalServer in `$XDG_RUNTIME_DIR/tovi/` (0700; without a
// runtime directory under /tmp, in a parent that must belong to the user or
// root). Requests from another uid are refused, and a sender talks only to a
// listener of its own uid; one short JSON line per request.
class LocalInstanceChannel : public InstanceChannel {
    Q_OBJECT
public:
    explicit LocalInstanceChannel(QString socketPath = defaultSocketPath());
    ~LocalInstanceChannel() override;
    static QString defaultSocketPath();
    QString socketPath() const { return m_path; }

    bool listen() override;
    bool sendOpenURL(const QString &url) override;
    bool sendReopen() override;
    bool sendUpdateQuit(quint32 eventClass, quint32 eventID) override;

    // Upper bound of one request line; a URL beyond it is not a command.
    static constexpr int maxRequestBytes = 16 * 1024;
    // A connection that has not sent its whole request by then is closed.
    static constexpr double requestTimeout = 5;
    // Connections served at once; more are closed at once.
    static constexpr int maxOpenConnections = 8;
    int openConnections() const { return m_open; }
    // Parses one request line and emits the matching signal; false if malformed.
    bool dispatch(const QByteArray &line);

private:
    bool send(const QByteArray &line);
    void onNewConnection();
    QString m_path;
    QLocalServer *m_server = nullptr;
    int m_open = 0;
};

// Test fake: records what was sent; emit the signals directly to simulate a
// second invocation.
class FakeInstanceChannel : public InstanceChannel {
    Q_OBJECT
public:
    bool listen() override { return listenResult; }
    bool sendOpenURL(const QString &url) override;
    bool sendReopen() override;
    bool sendUpdateQuit(quint32 eventClass, quint32 eventID) override;

    bool listenResult = true;
    bool deliver = true;
    QStringList sent;
};

} // namespace tovi
