#pragma once

#include <QByteArray>
#include <QHash>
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

// Ends every exec() run still under way, at the daemon's exit: each tool
// and the processes it started are killed and waited for (a bounded time),
// so that nothing a run would still change comes after the undo. Returns
// what was ended ("<tool> <first argument>"), for the log.
QStringList endToolRuns();

// The same, finished before it returns: for paths that cannot wait (a
// session destroyed, the recovery before the daemon listens). Output is
// captured, never passed on.
ExecResult execNow(const QString &program, const QStringList &args, const QByteArray &stdinData = {},
                   int timeoutMs = 15000);

// Many `ip` changes in few runs, since each run costs milliseconds: every
// change whose arguments begin with "-4" or "-6" goes into one
// `ip -4|-6 -force -batch -` per family, in the order given (lines on stdin;
// -force goes on after a failed line). A change of any other shape runs on
// its own, before the batches. `changes` names, per line of `input` (or
// for the one change of a run without input), its index in the list given.
struct IpRun {
    QStringList args;
    QByteArray input;
    QList<qsizetype> changes;
};
QList<IpRun> ipBatches(const QList<QStringList> &changes);

// What a run of `ip -force -batch` said on stderr: the lines that failed
// (1-based, as ip counts them) with what ip printed before "Command failed
// -:N", and whatever came after the last such line (ip stopped there on a
// line it could not take at all; empty when it went on to the end).
// "Warning:" lines are kept apart: ip goes on after them.
struct BatchFailures {
    QHash<qsizetype, QByteArray> lines;
    QByteArray unexplained;
    QList<QByteArray> warnings;
};
BatchFailures batchFailures(const QByteArray &err);
// The changes of `run` (their indexes in the list given to `ipBatches`)
// whose lines `said` names as failed, with what ip printed for each.
QHash<qsizetype, QByteArray> failedChanges(const IpRun &run, const BatchFailures &said);

// Full path of a tool, looked up in PATH and the usual sbin folders; empty
// when missing.
QString findTool(const QString &name);

// Makes a long-running child receive SIGTERM when the daemon dies, so no
// tunnel helper outlives it.
void dieWithParent(QProcess &process);

} // namespace tovi::tunneld
