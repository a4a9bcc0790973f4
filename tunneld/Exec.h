#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

class QProcess;

namespace tovi::tunneld {

// Result of one run of a system tool.
struct ExecResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool ok() const { return started && !timedOut && exitCode == 0; }
    // "<tool> failed: <first stderr line>" for error messages and logs.
    QString describe(const QString &tool) const;
};

// Runs a tool with an argument list (never through a shell). Secrets go in
// `stdinData`, never in `args`. Waits on the real clock: these are real
// processes.
QCoro::Task<ExecResult> exec(const QString &program, const QStringList &args, const QByteArray &stdinData = {},
                             int timeoutMs = 15000);

// Full path of a tool, looked up in PATH and the usual sbin folders; empty
// when missing.
QString findTool(const QString &name);

// Makes a long-running child receive SIGTERM when the daemon dies, so no
// tunnel helper outlives it.
void dieWithParent(QProcess &process);

} // namespace tovi::tunneld
