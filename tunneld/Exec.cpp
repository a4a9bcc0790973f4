#include "Exec.h"

#include "StartTrace.h"
#include "base/SignalWait.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace tovi::tunneld {

QString ExecResult::describe(const QString &tool) const {
    if (!started)
        return tool + QStringLiteral(" could not be run");
    if (timedOut)
        return tool + QStringLiteral(" did not finish in time");
    QString first = QString::fromUtf8(err).trimmed().section(QLatin1Char('\n'), 0, 0);
    if (first.isEmpty())
        first = QStringLiteral("exit code %1").arg(exitCode);
    return tool + QStringLiteral(" failed: ") + first;
}

QString findTool(const QString &name) {
    QString path = QStandardPaths::findExecutable(name);
    if (!path.isEmpty())
        return path;
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                 QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
}

void dieWithParent(QProcess &process) {
    const pid_t parent = getpid();
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died between fork and prctl.
        if (::getppid() != parent)
            ::_exit(1);
    });
}

namespace {

// exec() runs under way, with what each runs, for endToolRuns(). The
// daemon's thread only.
QHash<QProcess *, QString> &runsUnderWay() {
    static QHash<QProcess *, QString> runs;
    return runs;
}

struct UnderWay {
    QProcess *process;
    UnderWay(QProcess *p, const QString &what) : process(p) { runsUnderWay().insert(p, what); }
    ~UnderWay() { runsUnderWay().remove(process); }
    UnderWay(const UnderWay &) = delete;
    UnderWay &operator=(const UnderWay &) = delete;
};

// Starts the tool and hands it `stdinData`; nothing when it could not start
// (fork+exec is quick: a blocking wait here keeps start failures simple).
std::unique_ptr<QProcess> startTool(const QString &program, const QStringList &args, const QByteArray &stdinData) {
    const QString path = program.contains(QLatin1Char('/')) ? program : findTool(program);
    if (path.isEmpty())
        return nullptr;
    auto process = std::make_unique<QProcess>();
    process->setProgram(path);
    process->setArguments(args);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // Tools must not pick up a translated or odd environment.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process->setProcessEnvironment(env);
    // A group of its own: ending it takes along what it started.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    process->start(QIODevice::ReadWrite);
    if (!process->waitForStarted(5000))
        return nullptr;
    if (!stdinData.isEmpty())
        process->write(stdinData);
    process->closeWriteChannel();
    return process;
}

// The tool and whatever it started.
void killRun(QProcess &process) {
    const pid_t pid = pid_t(process.processId());
    if (pid <= 0 || ::kill(-pid, SIGKILL) != 0)
        process.kill();
}

// After the tool ran out its time: killed, and reaped.
void stopLate(QProcess &process, ExecResult &r) {
    r.timedOut = true;
    killRun(process);
    process.waitForFinished(1000);
}

void collect(QProcess &process, ExecResult &r) {
    r.out = process.readAllStandardOutput();
    r.err = process.readAllStandardError();
    r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// A word that an `ip -batch` line carries as it is.
bool batchWord(const QString &word) {
    if (word.isEmpty())
        return false;
    for (const QChar c : word)
        if (!(c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char(':') || c == QLatin1Char('/') ||
              c == QLatin1Char('-') || c == QLatin1Char('_')) || c.unicode() > 127)
            return false;
    return true;
}

} // namespace

QStringList endToolRuns() {
    QStringList ended;
    const QHash<QProcess *, QString> runs = runsUnderWay();
    QList<QProcess *> killed;
    for (auto it = runs.cbegin(); it != runs.cend(); ++it) {
        QProcess *p = it.key();
        if (p->state() == QProcess::NotRunning)
            continue;
        killRun(*p);
        killed << p;
        ended << it.value();
    }
    // Its waiter hears of the end queued, so never once the event loop is over.
    for (QProcess *p : std::as_const(killed))
        p->waitForFinished(2000);
    return ended;
}

ExecResult execNow(const QString &program, const QStringList &args, const QByteArray &stdinData, int timeoutMs) {
    ExecResult r;
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<QProcess> process = startTool(program, args, stdinData);
    if (!process)
        return r;
    r.started = true;
    if (!process->waitForFinished(timeoutMs) && process->state() != QProcess::NotRunning)
        stopLate(*process, r);
    collect(*process, r);
    traceTool(program, args, timer.nsecsElapsed());
    return r;
}

QList<IpRun> ipBatches(const QList<QStringList> &changes) {
    QList<IpRun> out;
    QByteArray lines[2];
    QList<qsizetype> indexes[2];
    for (qsizetype i = 0; i < changes.size(); ++i) {
        const QStringList &c = changes[i];
        const qsizetype family = c.value(0) == QLatin1String("-4") ? 0 : c.value(0) == QLatin1String("-6") ? 1 : -1;
        const bool plain = family >= 0 && c.size() > 1 && std::all_of(c.begin() + 1, c.end(), batchWord);
        if (!plain) {
            out.append(IpRun{c, {}, {i}});
            continue;
        }
        lines[family] += c.mid(1).join(QLatin1Char(' ')).toLatin1() + '\n';
        indexes[family].append(i);
    }
    for (qsizetype family = 0; family < 2; ++family)
        if (!lines[family].isEmpty())
            out.append(IpRun{{family == 0 ? QStringLiteral("-4") : QStringLiteral("-6"), QStringLiteral("-force"),
                              QStringLiteral("-batch"), QStringLiteral("-")},
                             lines[family], indexes[family]});
    return out;
}

BatchFailures batchFailures(const QByteArray &err) {
    BatchFailures out;
    QByteArray pending;
    for (const QByteArray &raw : err.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            continue;
        static constexpr QByteArrayView kFailed = "Command failed -:";
        if (line.startsWith(kFailed)) {
            bool ok = false;
            const qsizetype n = line.mid(kFailed.size()).toLongLong(&ok);
            if (ok && n > 0) {
                out.lines.insert(n, pending);
                pending.clear();
                continue;
            }
        }
        // A warning says nothing of whether its line went in (ip goes on
        // after it), so it neither fails a line nor ends the batch.
        if (line.startsWith("Warning:")) {
            out.warnings.append(line);
            continue;
        }
        if (!pending.isEmpty())
            pending += '\n';
        pending += line;
    }
    out.unexplained = pending;
    return out;
}

QHash<qsizetype, QByteArray> failedChanges(const IpRun &run, const BatchFailures &said) {
    QHash<qsizetype, QByteArray> out;
    // ip counts the lines of its input from 1; `run.changes` from 0.
    for (auto it = said.lines.constBegin(); it != said.lines.constEnd(); ++it)
        if (it.key() >= 1 && it.key() <= run.changes.size())
            out.insert(run.changes[it.key() - 1], it.value());
    return out;
}

QCoro::Task<ExecResult> exec(const QString &program, const QStringList &args, const QByteArray &stdinData,
                             int timeoutMs) {
    ExecResult r;
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<QProcess> process = startTool(program, args, stdinData);
    if (!process)
        co_return r;
    r.started = true;
    const UnderWay underWay(process.get(), program + QLatin1Char(' ') + args.value(0));
    if (process->state() != QProcess::NotRunning) {
        // Real time: the tool runs on it, whatever clock the daemon reads.
        const bool done = co_await waitForSignal(process.get(), &QProcess::finished, timeoutMs / 1000.0, Clock::realTime());
        if (!done && process->state() != QProcess::NotRunning)
            stopLate(*process, r);
    }
    collect(*process, r);
    traceTool(program, args, timer.nsecsElapsed());
    co_return r;
}

} // namespace tovi::tunneld
