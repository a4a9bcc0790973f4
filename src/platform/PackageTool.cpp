/*
 * Runs dpkg-deb, dpkg-query and pkexec as child processes and turns their output and exit codes
 * into answers for the updater. The three calls of SystemPackageTool go through runTool(), a
 * coroutine that suspends while the child starts and runs, then hands back a Run to interpret.
 * Reading fields and finding an owner give up after 30 seconds, while install() sets no limit
 * because it waits on a person. FakePackageTool keeps the real field reading but answers ownership
 * from a member and runs the installer's checks in process, recording what would have been
 * installed.
 */
#include "platform/PackageTool.h"

#include "base/Shared.h"
#include "base/SignalWait.h"
#include "update/installer/VerifiedPackageInstall.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace tovi {

namespace {

// Three outcomes can be told apart: started false means the tool did not run; started true with
// exitCode -1 means it timed out or crashed; otherwise exitCode is the tool's own. After a
// time-out out and err stay empty.
struct Run {
    bool started = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs `argv` to its end; `timeoutMs` -1 waits as long as it takes (a prompt).
QCoro::Task<Run> runTool(QStringList argv, int timeoutMs) {
    Run run;
    QProcess process;
    // Resolved first: a program that cannot start is never reported as
    // finished, so waiting for it would only end at the time-out.
    const QString program = QStandardPaths::findExecutable(argv.takeFirst());
    if (program.isEmpty())
        co_return run;
    process.setProgram(program);
    process.setArguments(argv);
    // Fixed, untranslated messages: the first line is shown as it stands.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String("LC_ALL"), QLatin1String("C.UTF-8"));
    process.setProcessEnvironment(env);
    process.start(QIODevice::ReadOnly);
    // Real time: the tool runs on it, whatever clock the app reads.
    bool started = process.state() == QProcess::Running;
    // The state is looked at before waiting, because a signal emitted earlier would be missed and
    // the wait would run its full 5 seconds.
    if (process.state() == QProcess::Starting)
        started = co_await waitForSignal(&process, &QProcess::started, 5.0, Clock::realTime());
    if (!started)
        co_return run;
    run.started = true;
    // A quick tool may have ended while its start was taken in.
    bool finished = process.state() == QProcess::NotRunning;
    // Milliseconds become seconds here: 30000 gives 30.0, and -1 gives -0.001, which is still
    // negative.
    if (!finished)
        finished = co_await waitForSignal(&process, &QProcess::finished, timeoutMs / 1000.0, Clock::realTime());
    if (!finished) {
        // kill() just sends the signal; the wait of up to 1000 ms, which does block, lets the
        // child be reaped before process is destroyed on return.
        process.kill();
        process.waitForFinished(1000);
        co_return run;
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    // After a crash exitCode() has no meaning, so -1 stands in and cannot be mistaken for success.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    co_return run;
}

// Skips blank lines and trims the rest: "\n  E: bad \n" gives "E: bad". Text without a visible
// character gives an empty string, which install() uses to move on to its next source of a
// message.
QString firstLine(const QByteArray &text) {
    for (const QByteArray &line : text.split('\n')) {
        const QString l = QString::fromUtf8(line).trimmed();
        if (!l.isEmpty())
            return l;
    }
    return {};
}

} // namespace

PackageTool &PackageTool::shared() {
    return SharedInstances::get<PackageTool>([] { return std::make_unique<SystemPackageTool>(); });
}

// runTool() takes the first item as the program to look up in PATH; the others reach pkexec as
// separate arguments, so paths with spaces need no quoting. Their order is the order in which the
// helper receives them.
QStringList PackageTool::installArgv(const InstallRequest &request) {
    return {QStringLiteral("pkexec"), request.installer, request.package, request.version, request.signature};
}

// Works on the path text and does not check that the helper exists: /usr/bin/tovi gives
// /usr/bin/../libexec/tovi/tovi-update-install, cleaned to /usr/libexec/tovi/tovi-update-install.
QString PackageTool::installerFor(const QString &executablePath) {
    // bin/tovi and libexec/tovi/ share their prefix.
    return QDir::cleanPath(QFileInfo(executablePath).absolutePath() + QStringLiteral("/../libexec/tovi/tovi-update-install"));
}

QCoro::Task<std::optional<PackageTool::Fields>> SystemPackageTool::readFields(QString debPath) {
    // Built before the co_await: GCC 12 miscompiles a braced list inside it.
    QStringList argv;
    argv << QLatin1String("dpkg-deb") << QLatin1String("--field") << debPath << QLatin1String("Package")
         << QLatin1String("Version");
    const Run run = co_await runTool(argv, 30000);
    if (!run.started || run.exitCode != 0)
        co_return std::nullopt;
    Fields fields;
    for (const QByteArray &raw : run.out.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        // Both labels are 8 characters long, so mid(8) starts right after the colon: "Version:
        // 1.2" gives "1.2". A label that is absent leaves its field empty and the result still has
        // a value.
        if (line.startsWith(QLatin1String("Package:")))
            fields.package = line.mid(8).trimmed();
        else if (line.startsWith(QLatin1String("Version:")))
            fields.version = line.mid(8).trimmed();
    }
    co_return fields;
}

// Takes the first line whose path equals filePath exactly. With "tovi:amd64: /usr/bin/tovi" the
// search for colon plus space passes over the colon in "tovi:amd64" and splits at index 10;
// section() then cuts the architecture off, leaving "tovi".
std::optional<QString> SystemPackageTool::parseOwner(const QString &output, const QString &filePath) {
    // "pkg1, pkg2: /path" (diversions have other shapes and never match the path).
    for (const QString &line : output.split('\n', Qt::SkipEmptyParts)) {
        const qsizetype colon = line.indexOf(QLatin1String(": "));
        if (colon <= 0 || line.mid(colon + 2).trimmed() != filePath)
            continue;
        const QStringList pkgs = line.left(colon).split(',', Qt::SkipEmptyParts);
        // A path shared by several packages has no single owner, so the answer is none rather than
        // a pick among them.
        if (pkgs.size() != 1)
            return std::nullopt;
        // Multi-arch packages are listed as "name:arch".
        const QString pkg = pkgs.first().trimmed().section(':', 0, 0);
        // Package names have no spaces or capitals and at least two characters, which is what
        // rejects free text standing before the colon. Being static, the pattern is compiled once.
        static const QRegularExpression name(QStringLiteral("^[a-z0-9][a-z0-9+.-]+$"));
        if (!name.match(pkg).hasMatch())
            return std::nullopt; // "diversion by ..." and other notes
        return pkg;
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> SystemPackageTool::owningPackage(QString filePath) {
    QStringList argv;
    argv << QLatin1String("dpkg-query") << QLatin1String("-S") << filePath;
    const Run run = co_await runTool(argv, 30000);
    // dpkg-query also exits non-zero when no package owns the path, so "not owned" and "could not
    // ask" both come back as none.
    if (!run.started || run.exitCode != 0)
        co_return std::nullopt;
    co_return parseOwner(QString::fromUtf8(run.out), filePath);
}

// Success is exit code 0 alone. On failure the message comes from the first source that has one:
// stderr, stdout, the note for a cancelled prompt, then a general text with the exit code.
QCoro::Task<PackageTool::Result> SystemPackageTool::install(InstallRequest request) {
    const Run run = co_await runTool(installArgv(request), -1);
    Result result;
    result.exitCode = run.exitCode;
    if (!run.started) {
        result.message = QLatin1String("pkexec could not be started; is it installed?");
        co_return result;
    }
    if (run.exitCode == 0) {
        result.ok = true;
        co_return result;
    }
    result.message = firstLine(run.err);
    if (result.message.isEmpty())
        result.message = firstLine(run.out);
    // pkexec exits with 126 when the authentication dialog is dismissed. Any output the tool left
    // takes precedence over this text.
    if (result.message.isEmpty() && run.exitCode == 126)
        result.message = QLatin1String("The administrator authorisation was cancelled.");
    if (result.message.isEmpty())
        result.message = QString::fromLatin1("The package tool failed (exit code %1).").arg(run.exitCode);
    co_return result;
}

QCoro::Task<std::optional<QString>> FakePackageTool::owningPackage(QString filePath) {
    ownerQueries << filePath;
    co_return owner;
}

FakePackageTool::FakePackageTool() : m_root(std::make_unique<QTemporaryDir>()) {}

// Defined here because the header only forward-declares QTemporaryDir, and destroying the
// unique_ptr needs the complete type.
FakePackageTool::~FakePackageTool() = default;

// The request is recorded before any check, so installedFiles and installArgvs also list refused
// packages, while installedBytes grows only when the install step is reached.
QCoro::Task<PackageTool::Result> FakePackageTool::install(InstallRequest request) {
    installedFiles << request.package;
    installArgvs << installArgv(request);
    updateinstall::Steps steps = updateinstall::systemSteps();
    // Two system steps are replaced, the version lookup and the install itself; the rest stay as
    // systemSteps() gave them.
    steps.installedVersion = [this] { return installedVersion.toStdString(); };
    bool reached = false;
    // Capturing reached by reference works because installVerified() is called directly below,
    // while this frame is still alive. A file that cannot be opened adds an empty entry, keeping
    // one entry for each time the step runs.
    steps.install = [this, &reached](const std::string &path, std::string &) {
        reached = true;
        QFile f(QString::fromStdString(path));
        installedBytes << (f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
        return installResult.exitCode;
    };
    const updateinstall::Request verify{request.package.toStdString(), request.version.toStdString(),
                                        request.signature.toStdString()};
    const updateinstall::Outcome outcome = updateinstall::installVerified(
        verify, publicKey.toStdString(), m_root->filePath(QStringLiteral("staging")).toStdString(), steps);
    // If the install step was not reached, the checks' own exit code and message are the result;
    // otherwise the preset installResult is returned.
    if (!reached)
        co_return Result{false, outcome.exitCode, QString::fromStdString(outcome.message)};
    co_return installResult;
}

} // namespace tovi
