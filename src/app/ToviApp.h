#pragma once

#include <QObject>
#include <QString>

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

Q_SIGNALS:
    void terminationSignal();

private:
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace tovi
