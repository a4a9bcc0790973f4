#include "Exec.h"

#include "StartTrace.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <csignal>
#include <qcoro/qcorosignal.h>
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

QCoro::Task<ExecResult> exec(const QString &program, const QStringList &args, const QByteArray &stdinData,
                             int timeoutMs) {
    ExecResult r;
    QElapsedTimer timer;
    timer.start();
    const QString path = program.contains(QLatin1Char('/')) ? program : findTool(program);
    if (path.isEmpty())
        co_return r;
    auto process = std::make_unique<QProcess>();
    process->setProgram(path);
    process->setArguments(args);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // Tools must not pick up a translated or odd environment.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process->setProcessEnvironment(env);
    process->start(QIODevice::ReadWrite);
    // fork+exec is quick; a blocking wait here keeps start failures simple.
    if (!process->waitForStarted(5000))
        co_return r;
    r.started = true;
    if (!stdinData.isEmpty())
        process->write(stdinData);
    process->closeWriteChannel();
    if (process->state() != QProcess::NotRunning) {
        auto done = co_await qCoro(process.get(), &QProcess::finished, std::chrono::milliseconds(timeoutMs));
        if (!done && process->state() != QProcess::NotRunning) {
            r.timedOut = true;
            process->kill();
            process->waitForFinished(1000);
        }
    }
    r.out = process->readAllStandardOutput();
    r.err = process->readAllStandardError();
    r.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    traceTool(program, args, timer.nsecsElapsed());
    co_return r;
}

} // namespace tovi::tunneld
