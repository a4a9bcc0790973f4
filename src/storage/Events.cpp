/*
 * Turns UI state changes into Debug lines of the system log, and window states into text and back.
 * The event functions hand write() a lambda that builds the line, and write() runs it only once
 * the log reports the category as enabled. The lambdas may capture by reference because write()
 * calls them before it returns.
 */
#include "storage/Events.h"

#include "platform/SystemLog.h"

namespace tovi {

QString rawValue(MainWindowState s) {
    switch (s) {
    case MainWindowState::visible:
        return QStringLiteral("visible");
    case MainWindowState::occluded:
        return QStringLiteral("occluded");
    case MainWindowState::closed:
        return QStringLiteral("closed");
    }
    return {};
}

// Compares against rawValue(), so both directions share one spelling; "Closed" gives nullopt. A
// new state has to join this list as well.
std::optional<MainWindowState> mainWindowStateFromRaw(const QString &raw) {
    for (auto s : {MainWindowState::visible, MainWindowState::occluded, MainWindowState::closed})
        if (rawValue(s) == raw)
            return s;
    return std::nullopt;
}

namespace Events {
namespace {
const QString kCategory = QStringLiteral("events");

template <class Build>
void write(Build build) {
    SystemLog &log = SystemLog::shared();
    if (!log.isEnabled(kCategory, LogType::Debug))
        return;
    log.write(kCategory, LogType::Debug, build());
}
} // namespace

void mainWindow(MainWindowState state) {
    write([&] { return QStringLiteral("[Events] main window %1").arg(rawValue(state)); });
}

void nodeList(bool published, qint64 count) {
    write([&] {
        return QStringLiteral("[Events] node list %1 count=%2")
            .arg(published ? QStringLiteral("published") : QStringLiteral("skipped-unchanged"))
            .arg(count);
    });
}

void trafficWriteBack(bool committed, bool rateOwner) {
    write([&] {
        return QStringLiteral("[Events] traffic write-back %1 rateOwner=%2")
            .arg(committed ? QStringLiteral("committed") : QStringLiteral("unchanged"),
                 rateOwner ? QStringLiteral("yes") : QStringLiteral("no"));
    });
}

void statusMenu(bool opened) {
    write([&] { return QStringLiteral("[Events] status menu %1").arg(opened ? "opened" : "closed"); });
}
} // namespace Events

} // namespace tovi
