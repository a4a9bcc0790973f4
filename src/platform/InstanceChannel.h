#pragma once

#include <QObject>
#include <QString>
#include <QVector>
#include <sys/types.h>

class QLocalServer;

namespace tovi {

// Carries requests from a second `tovi` invocation to the running one: open a
// URL, reopen the window, quit for an update. The running instance is the one
// that listens.
class InstanceChannel : public QObject {
    Q_OBJECT
public:
    static InstanceChannel &shared();

    enum class Listen {
        listening,     // this is the running instance now
        anotherRuns,   // another one listens: hand the request over
        noSafeChannel, // no channel only this user can reach: failure() says why
    };
    virtual Listen listen() = 0;
    // Why listen() found no safe channel, for the user.
    virtual QString failure() const { return {}; }
    // From a second invocation: true once the running instance acknowledged.
    virtual bool sendOpenURL(const QString &url) = 0;
    virtual bool sendReopen() = 0;
    virtual bool sendUpdateQuit(quint32 eventClass, quint32 eventID) = 0;

Q_SIGNALS:
    void openURLReceived(const QString &url);
    void reopenReceived();
    void updateQuitReceived(quint32 eventClass, quint32 eventID);
};

// A per-user QLocalServer in a folder only the user can reach:
// `$XDG_RUNTIME_DIR/tovi/`, else `/run/user/<uid>/tovi/` when logind made
// that runtime folder, else `/tmp/tovi-<uid>/`. The folder is made 0700 by
// us (whatever the umask); one that exists must be ours and closed to
// others, in a parent that only we or root can change. Requests from
// another uid are refused, and a sender talks only to a listener of its own
// uid; one short JSON line per request.
class LocalInstanceChannel : public InstanceChannel {
    Q_OBJECT
public:
    explicit LocalInstanceChannel(QString socketPath = defaultSocketPath());
    ~LocalInstanceChannel() override;
    static QString defaultSocketPath();
    // The same choice with the environment and the logind folder given.
    static QString socketPathFor(const QString &runtimeDir, const QString &logindDir, uid_t uid);
    QString socketPath() const { return m_path; }

    Listen listen() override;
    QString failure() const override { return m_failure; }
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
    QString m_failure;
    QLocalServer *m_server = nullptr;
    int m_open = 0;
};

// Test fake: records what was sent; emit the signals directly to simulate a
// second invocation.
class FakeInstanceChannel : public InstanceChannel {
    Q_OBJECT
public:
    Listen listen() override { return listenResult; }
    bool sendOpenURL(const QString &url) override;
    bool sendReopen() override;
    bool sendUpdateQuit(quint32 eventClass, quint32 eventID) override;

    Listen listenResult = Listen::listening;
    bool deliver = true;
    QStringList sent;
};

} // namespace tovi
