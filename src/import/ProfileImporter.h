#pragma once

#include "base/Error.h"
#include "storage/VPNProfile.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

// Why an import failed. The description is the user-facing text.
class ProfileImportError : public Error {
public:
    enum class Kind {
        invalidConfig,
        unsupportedFormat,
        tarExtractionFailed,
        noProfileFound,
        fileReadFailed,
        // Beyond the basic five: a file over its size limit, a picked file
        // that is not what its directive expects, a PKCS#12 bundle that could
        // not be opened, and a configuration that still names local files.
        fileTooLarge,
        invalidPickedFile,
        pkcs12ConversionFailed,
        certificatesMissing,
    };

    explicit ProfileImportError(Kind kind, QString detail = {});
    Kind kind() const { return m_kind; }
    // The text carried by invalidConfig (localized), or the file name /
    // directive list of the newer cases.
    const QString &detail() const { return m_detail; }
    QString description() const { return message(); }

    static ProfileImportError invalidConfig(const QString &localizedText) { return ProfileImportError(Kind::invalidConfig, localizedText); }

private:
    Kind m_kind;
    QString m_detail;
};

// One line of a configuration that names a file instead of carrying it.
struct CertReference {
    QString directive;
    QString filePath;
    bool operator==(const CertReference &) const = default;
};

// The text of a file the user picked for a directive.
struct CertSelection {
    QString directive;
    QString content;
    bool operator==(const CertSelection &) const = default;
};

struct ProfileImportResult {
    enum class Kind { success, needsCerts, failure };
    Kind kind = Kind::failure;
    VPNProfile profile;                      // success, needsCerts
    QList<CertReference> missingFiles;       // needsCerts
    std::optional<ProfileImportError> error; // failure

    static ProfileImportResult success(VPNProfile p) { return {Kind::success, std::move(p), {}, std::nullopt}; }
    static ProfileImportResult needsCerts(VPNProfile p, QList<CertReference> refs) {
        return {Kind::needsCerts, std::move(p), std::move(refs), std::nullopt};
    }
    static ProfileImportResult failure(ProfileImportError e) { return {Kind::failure, {}, {}, std::move(e)}; }
    bool isSuccess() const { return kind == Kind::success; }
    bool isFailure() const { return kind == Kind::failure; }
    bool needsCertFiles() const { return kind == Kind::needsCerts; }
};

// A file read in full, bounded.
struct LimitedRead {
    enum class Status { ok, tooLarge, failed };
    Status status = Status::failed;
    QByteArray data;
    QString errorText; // failed: the reason
};

struct PKCS12PEM {
    QString ca;   // zero or more certificate blocks joined with "\n"
    QString cert; // the certificate of the private key
    QString key;
    bool operator==(const PKCS12PEM &) const = default;
};

struct ProcessRunResult {
    int status = -1;
    QByteArray output;
    bool overflow = false;
    bool timedOut = false;
};

// Turns configuration files into profiles. Holds no state: every operation
// is a function of its inputs plus log lines, so imports may run in parallel
// on worker threads.
class ProfileImporter {
public:
    // File name extensions offered by the import dialog, in this order.
    static QStringList supportedExtensions();
    static QString supportedNameFilter();

    // Size limits of everything the importer reads.
    static constexpr qint64 maxConfigBytes = 10485760;   // .conf / .ovpn, picked text files
    static constexpr qint64 maxArchiveBytes = 20971520;  // .tar
    static constexpr qint64 maxArchiveMemberBytes = 10485760;
    static constexpr int maxArchiveEntries = 256;
    static constexpr qint64 maxBundleBytes = 1048576;    // PKCS#12
    static constexpr qint64 maxToolOutputBytes = 4194304;
    static constexpr double toolTimeoutSeconds = 30;

    // Reads the file on a worker thread and resumes the caller with the
    // result; never throws.
    QCoro::Task<ProfileImportResult> importProfile(QString path) const;
    // The same, on the calling thread.
    static ProfileImportResult importProfileSync(const QString &path);
    // The import of bytes already in memory under a file name (the name
    // picks the kind by its extension).
    static ProfileImportResult importData(const QString &fileName, const QByteArray &data);

    // Reads at most `limit` bytes; longer files are reported, not truncated.
    static LimitedRead readFileLimited(const QString &path, qint64 limit);
    // UTF-8 text of a file no longer than maxConfigBytes, or the error.
    static std::optional<QString> readText(const QString &path, std::optional<ProfileImportError> *error = nullptr);
    static std::optional<QString> decodeUtf8(const QByteArray &data);

    static ProfileImportResult importConf(const QString &text, const QString &fileName);
    static ProfileImportResult importWireGuard(const QString &text, const QString &fileName);
    static ProfileImportResult importOpenVPN(const QString &text, const QString &name, const QString &logPrefix);
    static std::optional<QString> openVPNServerAddress(const QString &text);
    static QString profileName(const QString &fileName, const QString &text);

    // Pritunl forms.
    static std::optional<ProfileImportResult> parsePritunlJSON(const QString &text);
    static std::optional<QString> pritunlHeaderName(const QString &text);
    static ProfileImportResult importPritunlTar(const QByteArray &archive, const QString &fileName);
    static ProfileImportResult importTarOpenVPN(const QString &text, const QString &entryName);

    struct TarEntry {
        QString name;
        QString text;
    };
    struct TarContents {
        QList<TarEntry> files;
        // Profile entries passed over because of their size.
        QStringList oversizedProfiles;
    };
    // The regular UTF-8 text files of a tar archive, in archive order, or
    // nothing when the archive is refused.
    static std::optional<TarContents> parseTar(const QByteArray &archive);

    // Why a configuration would be refused by the tunnel daemon, as the
    // localized text of an invalidConfig error; none when it is acceptable.
    static std::optional<QString> daemonPolicyViolation(const QString &text, VPNProtocol protocol);

    // External file references.
    static QList<CertReference> externalReferences(const QString &text);
    static QString inlineSelectedFiles(const QList<CertSelection> &selections, const QString &config);
    // Whether picked text fits the directive (PEM blocks of the right kind,
    // an OpenVPN static key, a user/password pair), as a localized reason
    // when it does not.
    static std::optional<QString> pickedContentProblem(const QString &directive, const QString &content);
    // Directives whose picked file is raw bytes, not text.
    static QStringList rawDataDirectives();

    // The view model's completion of a needsCerts import: converts a picked
    // PKCS#12 bundle, inlines the other picks, and refuses a result that
    // still names local files. Blocks (the PKCS#12 fallback may take long).
    static ProfileImportResult completeWithPickedFiles(const VPNProfile &pending, const QList<CertSelection> &selections,
                                                       const std::optional<QByteArray> &p12Data, const QString &password);
    QCoro::Task<ProfileImportResult> completeWithPickedFilesAsync(VPNProfile pending, QList<CertSelection> selections,
                                                                  std::optional<QByteArray> p12Data, QString password) const;

    // PKCS#12.
    static std::optional<PKCS12PEM> convertPKCS12(const QByteArray &bundle, const QString &password,
                                                  const QString &opensslPath = QStringLiteral("/usr/bin/openssl"));
    static std::optional<PKCS12PEM> convertPKCS12InProcess(const QByteArray &bundle, const QString &password);
    static std::optional<PKCS12PEM> convertPKCS12WithOpenSSL(const QByteArray &bundle, const QString &password,
                                                             const QString &opensslPath = QStringLiteral("/usr/bin/openssl"),
                                                             double timeoutSeconds = toolTimeoutSeconds);
    // Runs a program with `stdinData` on its standard input; throws
    // std::runtime_error when it cannot be started.
    static ProcessRunResult runProcess(const QString &program, const QStringList &arguments, const QByteArray &stdinData,
                                       qint64 maxOutput, double timeoutSeconds, double killGraceSeconds = 2.0);
    static std::optional<PKCS12PEM> extractPEM(const QString &text);
    static QString inlinePKCS12PEM(const QString &config, const PKCS12PEM &pem);
};

} // namespace tovi
