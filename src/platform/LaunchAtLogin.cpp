/*
 * Turns start at login on and off by writing or deleting a desktop entry in the user's autostart
 * folder. LaunchAtLogin::setEnabled() goes through the shared LoginItemService; the XDG service
 * builds the entry text and passes it to writeAtomically(), which throws a POSIX error when a step
 * fails, and setEnabled() logs that error. The XDG service keeps no on/off flag, so its
 * isEnabled() reads the file anew on each call.
 */
#include "platform/LaunchAtLogin.h"

#include "base/Error.h"
#include "base/Shared.h"
#include "storage/AppLogger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovi {

namespace {

Error posixError(int err, const QString &what) {
    return Error(QStringLiteral("NSPOSIXErrorDomain"), err, what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(err)),
                 QStringLiteral("POSIXError"));
}

void writeAtomically(const QString &path, const QByteArray &bytes) {
    const QString dir = QFileInfo(path).path();
    if (!QDir().mkpath(dir))
        throw posixError(errno ? errno : EACCES, QStringLiteral("Creating ") + dir);
    // The temporary file sits in the target's own folder because rename() cannot replace a file
    // across filesystems. The random part keeps two writers from sharing one name.
    const QByteArray tmp = QFile::encodeName(dir + QStringLiteral("/.tovi.desktop.") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throw posixError(errno, QStringLiteral("Creating the autostart entry"));
    // Saves errno first, since close() and unlink() may overwrite it. It ends in a throw, so no
    // step after a failed one runs.
    auto fail = [&](const QString &what) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.constData());
        throw posixError(err, what);
    };
    qsizetype done = 0;
    while (done < bytes.size()) {
        // write() may take only part of the data: if 100 of 300 bytes are accepted, the next round
        // starts at offset 100 with 200 left.
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(QStringLiteral("Writing the autostart entry"));
        done += n;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (::fsync(fd) != 0)
        fail(QStringLiteral("Syncing the autostart entry"));
    if (::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0)
        fail(QStringLiteral("Replacing the autostart entry"));
    ::close(fd);
}

} // namespace

LoginItemService &LoginItemService::shared() {
    return SharedInstances::get<LoginItemService>([] { return std::make_unique<XdgAutostartService>(); });
}

XdgAutostartService::XdgAutostartService(QString entryPath, QString executable)
    : m_entryPath(entryPath.isEmpty() ? defaultEntryPath() : std::move(entryPath)),
      m_executable(executable.isEmpty() ? QCoreApplication::applicationFilePath() : std::move(executable)) {}

QString XdgAutostartService::defaultEntryPath() {
    QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    // The XDG base directory rules have a relative path ignored, so it is treated like an unset
    // one.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/autostart/tovi.desktop");
}

QString XdgAutostartService::quoteExec(const QString &program) {
    QString quoted;
    for (QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // Second layer, for the string escapes of the file format; it must follow the quoting loop so
    // that the backslashes added there are doubled too. A "$" becomes "\$" and then "\\$", and a
    // single backslash ends up as four. Percent signs are doubled because a single one starts a
    // field code in Exec.
    quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    quoted.replace(QLatin1String("%"), QLatin1String("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool XdgAutostartService::isEnabled() const {
    QFile f(m_entryPath);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    bool inEntry = false;
    // Only a Hidden key inside the [Desktop Entry] group counts. For "Hidden = true" the text
    // after the first six characters is "= true" once trimmed, so the entry is off; "HiddenX=true"
    // fails that test and is passed over.
    for (const QByteArray &raw : f.read(64 * 1024).split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('['))
            inEntry = line == "[Desktop Entry]";
        else if (inEntry && line.startsWith("Hidden") && line.mid(6).trimmed().startsWith('='))
            if (line.mid(line.indexOf('=') + 1).trimmed() == "true")
                return false;
    }
    return true;
}

void XdgAutostartService::registerApp() {
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Tovi\n"
                                         "Comment=Connect to WireGuard and OpenVPN servers\n"
                                         "Exec=%1\n"
                                         "Icon=tovi\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(quoteExec(QFileInfo(m_executable).absoluteFilePath()));
    writeAtomically(m_entryPath, entry.toUtf8());
}

void XdgAutostartService::unregisterApp() {
    // An entry that is already gone counts as success, so switching off twice does not throw.
    if (::unlink(QFile::encodeName(m_entryPath).constData()) != 0 && errno != ENOENT)
        throw posixError(errno, QStringLiteral("Removing the autostart entry"));
}

void FakeLoginItemService::registerApp() {
    ++registerCalls;
    // The call is counted before the failure is thrown, and `enabled` then keeps its old value.
    if (failWithErrno)
        throw posixError(failWithErrno, QStringLiteral("register"));
    enabled = true;
}

void FakeLoginItemService::unregisterApp() {
    ++unregisterCalls;
    if (failWithErrno)
        throw posixError(failWithErrno, QStringLiteral("unregister"));
    enabled = false;
}

void LaunchAtLogin::setEnabled(bool on) {
    try {
        LoginItemService &s = LoginItemService::shared();
        if (on)
            s.registerApp();
        else
            s.unregisterApp();
        AppLogger::info(on ? QStringLiteral("[LaunchAtLogin] Launch at login enabled")
                           : QStringLiteral("[LaunchAtLogin] Launch at login disabled"));
    } catch (const std::exception &e) {
        AppLogger::error(QStringLiteral("[LaunchAtLogin] Failed to update setting: ") + errDesc(e));
    }
}

} // namespace tovi
