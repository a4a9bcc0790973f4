#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QTemporaryDir;

namespace tovi {

// The system package tool, as the updater needs it: read a package's name and
// version, tell which package owns a file, and install a package file with
// the administrator's consent. Main thread; the calls run the tools as child
// processes (argv, never a shell).
class PackageTool {
public:
    struct Fields {
        QString package;
        QString version;
    };
    // What the privileged installer is given: it copies the file, checks
    // the copy against the release key built into it, name and version, and
    // only then installs it.
    struct InstallRequest {
        QString installer; // absolute path of the installed helper
        QString package;   // the verified download
        QString version;
        QString signature; // base64, as the feed gave it
    };
    struct Result {
        bool ok = false;
        int exitCode = -1;
        // The tool's first line of output on failure (or why it did not run).
        QString message;
    };

    virtual ~PackageTool() = default;
    static PackageTool &shared();

    // `dpkg-deb --field`: none when the file is not a readable package.
    virtual QCoro::Task<std::optional<Fields>> readFields(QString debPath) = 0;
    // `dpkg-query -S`: the package that installed `filePath`, or none.
    virtual QCoro::Task<std::optional<QString>> owningPackage(QString filePath) = 0;
    // `pkexec <installer>`: the prompt for the administrator password is the confirmation.
    virtual QCoro::Task<Result> install(InstallRequest request) = 0;

    // The exact command line that install() runs.
    static QStringList installArgv(const InstallRequest &request);
    // The helper that belongs to the executable at `executablePath`.
    static QString installerFor(const QString &executablePath);
};

class SystemPackageTool : public PackageTool {
public:
    QCoro::Task<std::optional<Fields>> readFields(QString debPath) override;
    QCoro::Task<std::optional<QString>> owningPackage(QString filePath) override;
    QCoro::Task<Result> install(InstallRequest request) override;

    // Parses `dpkg-query -S` output for the owner of exactly `filePath`.
    static std::optional<QString> parseOwner(const QString &output, const QString &filePath);
};

// For tests: reads real package files (dpkg-deb only looks), answers the
// owner from a setting, and runs the privileged installer's checks in
// process with `publicKey`, recording what root would install instead of
// installing it.
class FakePackageTool : public SystemPackageTool {
public:
    FakePackageTool();
    ~FakePackageTool() override;
    QCoro::Task<std::optional<QString>> owningPackage(QString filePath) override;
    QCoro::Task<Result> install(InstallRequest request) override;

    std::optional<QString> owner = QStringLiteral("tovi");
    // The key built into the installer, and the version it finds installed.
    QString publicKey;
    QString installedVersion;
    // What the installer answers once its checks pass.
    Result installResult{true, 0, {}};
    // What install() was given: the file and the argv it would run...
    QStringList installedFiles;
    QList<QStringList> installArgvs;
    // ...and the bytes that would reach the package tool as root: only those
    // of a copy that passed the checks.
    QList<QByteArray> installedBytes;
    QStringList ownerQueries;

private:
    std::unique_ptr<QTemporaryDir> m_root;
};

} // namespace tovi
