/*
 * Writes categorised log lines to stderr, or keeps them in memory. In the stderr variant write()
 * first asks isEnabled(), then builds the full line with formatLine(), and takes the mutex just
 * for the output, so lines from several threads do not mix. The memory variant guards its list
 * with a mutex and hands out copies.
 */
#include "platform/SystemLog.h"

#include "base/Shared.h"

#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

namespace tovi {

SystemLog &SystemLog::shared() {
    return SharedInstances::get<SystemLog>([] { return std::make_unique<StderrSystemLog>(); });
}

// The environment is read once here; later changes to either variable have no effect on this
// object. For example "app,events" enables debug lines for those two categories, and names are
// matched exactly, spaces included.
StderrSystemLog::StderrSystemLog() {
    m_journal = !qEnvironmentVariableIsEmpty("JOURNAL_STREAM");
    m_debugCategories = QString::fromLocal8Bit(qgetenv("TOVI_DEBUG_LOG")).split(',', Qt::SkipEmptyParts);
}

bool StderrSystemLog::isEnabled(const QString &category, LogType type) const {
    if (type != LogType::Debug)
        return true;
    return m_debugCategories.contains("all") || m_debugCategories.contains(category);
}

// Every line is tagged `program[category]`, so that a shared journal tells
// the daemon ("tovi-tunneld", its application name) from the app ("tovi").
static QByteArray programTag() {
    // Logging may happen before the application object exists or after it is gone; such lines,
    // like those of any other program name, are tagged "tovi".
    const QString name = QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
    return name == QLatin1String("tovi-tunneld") ? QByteArrayLiteral("tovi-tunneld") : QByteArrayLiteral("tovi");
}

// Uses nothing of the object, hence static. Category "app", type Info and text "up" give
// "<6>tovi[app] up" with a newline when journal is true, and the same without "<6>" otherwise.
QByteArray StderrSystemLog::formatLine(const QString &category, LogType type, const QString &text, bool journal) {
    QByteArray line;
    if (journal) {
        // sd-daemon priority prefixes: debug 7, info 6, notice 5, err 3, crit 2.
        static const char *prefixes[] = {"<7>", "<6>", "<5>", "<3>", "<2>"};
        // Indexed by the enum's value, so the order and number of prefixes must match LogType:
        // Default is 2 and gives "<5>".
        line += prefixes[int(type)];
    }
    line += programTag() + '[' + category.toUtf8() + "] ";
    // One record per line: embedded newlines would split it in the journal.
    QString flat = text;
    flat.replace('\n', QStringLiteral("\\n"));
    line += flat.toUtf8();
    line += '\n';
    return line;
}

void StderrSystemLog::write(const QString &category, LogType type, const QString &text) {
    if (!isEnabled(category, type))
        return;
    const QByteArray line = formatLine(category, type, text, m_journal);
    QMutexLocker lock(&m_mutex);
    // Written by length in a single call and flushed under the same lock, so the line is out
    // before another thread's write begins.
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

// The category plays no part here; setDebugEnabled() switches debug lines for all of them.
bool MemorySystemLog::isEnabled(const QString &, LogType type) const {
    return type != LogType::Debug || m_debug;
}

// Records without asking isEnabled(), so debug lines are stored even while debug is switched off.
void MemorySystemLog::write(const QString &category, LogType type, const QString &text) {
    QMutexLocker lock(&m_mutex);
    m_lines.append(Line{category, type, text});
}

QVector<MemorySystemLog::Line> MemorySystemLog::lines() const {
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

// An empty category selects the texts of all lines, in the order they were written.
QStringList MemorySystemLog::texts(const QString &category) const {
    QMutexLocker lock(&m_mutex);
    QStringList out;
    for (const auto &l : m_lines)
        if (category.isEmpty() || l.category == category)
            out.append(l.text);
    return out;
}

void MemorySystemLog::clear() {
    QMutexLocker lock(&m_mutex);
    m_lines.clear();
}

} // namespace tovi
