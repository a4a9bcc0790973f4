#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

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
    // `pkexec apt-get install`: the prompt for the administrator password is the confirmation.
    virtual QCoro::Task<Result> install(QString debPath) = 0;

    // The exact command line that install() runs for `debPath` (absolute).
    static QStringList installArgv(const QString &debPath);
};

class SystemPackageTool : public PackageTool {
public:
    QCoro::Task<std::optional<Fields>> readFields(QString debPath) override;
    QCoro::Task<std::optional<QString>> owningPackage(QString filePath) override;
    QCoro::Task<Result> install(QString debPath) override;

    // Parses `dpkg-query -S` output for the owner of exactly `filePath`.
    static std::optional<QString> parseOwner(const QString &output, const QString &filePath);
};

// For tests: reads real package files (dpkg-deb only looks), answers the
// owner from a setting and records installs instead of running them.
class FakePackageTool : public SystemPackageTool {
public:
    QCoro::Task<std::optional<QString>> owningPackage(QString filePath) override;
    QCoro::Task<Result> install(QString debPath) override;

    std::optional<QString> owner = QStringLiteral("tovi");
    Result installResult{true, 0, {}};
    // What install() was given: the file, the argv it would run and the
    // file's bytes at that moment.
    QStringList installedFiles;
    QList<QStringList> installArgvs;
    QList<QByteArray> installedBytes;
    QStringList ownerQueries;
};

} // namespace tovi
