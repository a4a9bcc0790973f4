#pragma once

#include <QMutex>
#include <QString>
#include <QVector>

namespace tovi {

// Types of the system log, in rising severity.
enum class LogType { Debug, Info, Default, Error, Fault };

// The system log: journald-friendly lines on stderr in the app; an in-memory
// record in tests. Categories are "app", "events", "provider-ipc", ...
class SystemLog {
public:
    virtual ~SystemLog() = default;
    static SystemLog &shared();

    virtual bool isEnabled(const QString &category, LogType type) const = 0;
    virtual void write(const QString &category, LogType type, const QString &text) = 0;
};

// Writes to stderr. Under systemd (JOURNAL_STREAM set) each line carries its
// syslog priority prefix so journald files it at the right level. Debug lines
// are off unless TOVI_DEBUG_LOG names the category (comma list, or "all").
class StderrSystemLog : public SystemLog {
public:
    StderrSystemLog();
    bool isEnabled(const QString &category, LogType type) const override;
    void write(const QString &category, LogType type, const QString &text) override;
    static QByteArray formatLine(const QString &category, LogType type, const QString &text, bool journal);

private:
    bool m_journal = false;
    QStringList m_debugCategories;
    QMutex m_mutex;
};

class MemorySystemLog : public SystemLog {
public:
    struct Line {
        QString category;
        LogType type;
        QString text;
    };
    bool isEnabled(const QString &category, LogType type) const override;
    void write(const QString &category, LogType type, const QString &text) override;

    void setDebugEnabled(bool on) { m_debug = on; }
    QVector<Line> lines() const;
    QStringList texts(const QString &category = {}) const;
    void clear();

private:
    bool m_debug = true;
    mutable QMutex m_mutex;
    QVector<Line> m_lines;
};

} // namespace tovi
