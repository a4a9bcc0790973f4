#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

class QSocketNotifier;

namespace tovi {

// Process set-up that comes before the delegate: SIGPIPE ignored (a peer that
// goes away must not kill us), and SIGTERM/SIGINT turned into a main-thread
// signal so the app can end in order.
class ToviApp : public QObject {
    Q_OBJECT
public:
    explicit ToviApp(QObject *parent = nullptr);
    ~ToviApp() override;

    // Copies the URL argument and wipes it from the process's argument list,
    // so the token it may carry does not stay visible in the process table.
    static QString takeURLArgument(int argc, char **argv);

    // The process id after "--wait-for-pid", which an update's relaunch passes.
    static std::optional<qint64> waitForPidArgument(const QStringList &arguments);
    // Blocks until process `pid` has ended or `timeoutMs` passed; true when it ended.
    static bool waitForProcessEnd(qint64 pid, int timeoutMs);

Q_SIGNALS:
    void terminationSignal();

private:
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace tovi
