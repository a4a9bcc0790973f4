#pragma once

#include "platform/SystemLog.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QUuid>
#include <exception>

namespace tovi {

enum class LogLevel { debug, info, warning, error, success };

struct LogEntry {
    QUuid id;
    QDateTime timestamp;
    LogLevel level = LogLevel::info;
    QString msg;
};

// "type=<T>, domain=<d>, code=<n>" of an error, appended to failure lines.
QString errDesc(const std::exception &e);
// The same of any caught failure; "type=unknown" for one that is no std::exception.
QString errDesc(const std::exception_ptr &failure);

// The application log: each message goes to the system log (category "app")
// and to the in-memory list of the About page's Logs tab.
class AppLogger : public QObject {
    Q_OBJECT
public:
    static constexpr int maxLogCount = 200;
    static AppLogger &shared();

    // System-log half of the pair. Debug-type lines are dropped.
    void emit(LogType type, const QString &msg);
    // In-memory half; from any thread, appended later on the main thread.
    void record(LogLevel level, const QString &msg);

    // The pairs that call sites use.
    static void info(const QString &msg);
    static void warning(const QString &msg);
    static void error(const QString &msg);
    static void success(const QString &msg);

    QList<LogEntry> recentLogs() const { return m_recentLogs; }
    void setRecentLogs(const QList<LogEntry> &logs); // the Logs tab's Clear

    // English display text for the few log texts written in Chinese.
    static QString legacyEnglish(const QString &msg);
    static QString formatTimestamp(const QDateTime &t);

Q_SIGNALS:
    void recentLogsChanged();

private:
    void append(const LogEntry &entry);
    QList<LogEntry> m_recentLogs;
};

} // namespace tovi
