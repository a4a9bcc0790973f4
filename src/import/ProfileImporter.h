#pragma once

#include "base/Error.h"
#include "storage/VPNProfile.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <variant>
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
        // A picked path that is a pipe, device or folder, and a file that
        // holds binary data; the detail is the file name.
        notRegularFile,
        notTextFile,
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

// One profile of an import batch: every picked file gives one, a Pritunl
// archive one per profile in it. `source` names the file ("vpn.tar: a.ovpn"
// for an archive entry).
struct ProfileImportItem {
    QString source;
    ProfileImportResult result;
};

// A file read in full, bounded in size and time.
struct LimitedRead {
    enum class Status { ok, tooLarge, notRegular, failed };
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

    // Size limits of everything the importer reads. A profile's text goes to
    // the tunnel daemon in one message, so it must fit one with room to spare.
    static constexpr qint64 maxConfigBytes = 1048576 - 32768; // .conf / .ovpn, picked text files
    static constexpr qint64 maxArchiveBytes = 20971520;  // .tar
    static constexpr qint64 maxArchiveMemberBytes = maxConfigBytes;
    static constexpr int maxArchiveEntries = 256;
    static constexpr qint64 maxBundleBytes = 1048576;    // PKCS#12
    static constexpr qint64 maxToolOutputBytes = 4194304;
    static constexpr double toolTimeoutSeconds = 30;
    // A file that takes longer than this to read (a stalled network or FUSE
    // mount) is given up on.
    static constexpr double readTimeoutSeconds = 10;

    // Reads the file on a worker thread and resumes the caller with the
    // result; never throws.
    QCoro::Task<ProfileImportResult> importProfile(QString path) const;
    // The same, on the calling thread.
    static ProfileImportResult importProfileSync(const QString &path);
    // The import of bytes already in memory under a file name (the name
    // picks the kind by its extension).
    static ProfileImportResult importData(const QString &fileName, const QByteArray &data);
    // The calls above give a file's first profile; these give all of them
    // (several for a Pritunl archive), one failing never stopping the rest.
    QCoro::Task<QList<ProfileImportItem>> importProfiles(QStringList paths) const;
    static QList<ProfileImportItem> importProfilesSync(const QString &path);
    static QList<ProfileImportItem> importDataAll(const QString &fileName, const QByteArray &data);
    // Which items of a batch failed and why, one line each after a heading;
    // empty when none failed.
    static QString batchReport(const QList<ProfileImportItem> &items);

    // Reads a regular file of at most `limit` bytes; longer files are
    // reported before anything is read, pipes and devices are never read.
    static LimitedRead readFileLimited(const QString &path, qint64 limit);
    // Text of a file no longer than maxConfigBytes (see decodeText), or the error.
    static std::optional<QString> readText(const QString &path, std::optional<ProfileImportError> *error = nullptr);
    static std::optional<QString> decodeUtf8(const QByteArray &data);

    // Profile text in the encodings people's files come in: UTF-8 (with or
    // without a byte-order mark), UTF-16 with its byte-order mark, and other
    // 8-bit text read as Latin-1 (old Windows or ISO-8859 comments and file
    // names). Bytes that are no text at all give `binary`.
    struct DecodedText {
        enum class Encoding { utf8, utf16, latin1, binary };
        Encoding encoding = Encoding::binary;
        QString text;
    };
    static DecodedText decodeText(const QByteArray &data);
    // For Latin-1 text: why it cannot be taken as it was read, naming the
    // first line whose non-ASCII characters stand outside a comment or a file
    // name (their meaning would depend on the encoding guessed).
    static std::optional<QString> latin1Problem(const QString &text);

    // The text of a profile file or archive entry, or the failure to give
    // for it (binary data, Latin-1 text with non-ASCII directives, too large).
    static std::variant<QString, ProfileImportResult> profileText(const QString &fileName, const QByteArray &data);

    // What a ".conf" holds, judged by its content.
    enum class ConfKind { wireGuard, openVPN, unknown };
    static ConfKind confKind(const QString &text);

    static ProfileImportResult importConf(const QString &text, const QString &fileName);
    static ProfileImportResult importWireGuard(const QString &text, const QString &fileName);
    static ProfileImportResult importOpenVPN(const QString &text, const QString &name, const QString &logPrefix);
    static std::optional<QString> openVPNServerAddress(const QString &text);
    static QString profileName(const QString &fileName, const QString &text);

    // Pritunl forms.
    static std::optional<ProfileImportResult> parsePritunlJSON(const QString &text);
    static std::optional<QString> pritunlHeaderName(const QString &text);
    static ProfileImportResult importPritunlTar(const QByteArray &archive, const QString &fileName);
    // Every profile of the archive: the ".ovpn" entries, or the ".conf" ones
    // when it has none; a refused archive gives one failed item.
    static QList<ProfileImportItem> importPritunlTarAll(const QByteArray &archive, const QString &fileName);
    static ProfileImportResult importTarOpenVPN(const QString &text, const QString &entryName);

    struct TarEntry {
        QString name;
        QString text;
        bool latin1 = false; // not UTF-8; read as Latin-1
    };
    struct TarContents {
        QList<TarEntry> files;
        // Profile entries passed over because of their size, and ones that
        // are not text.
        QStringList oversizedProfiles;
        QStringList binaryProfiles;
    };
    // The regular text files of a tar archive, in archive order, or nothing
    // when the archive is refused (`refusal` then says why).
    static std::optional<TarContents> parseTar(const QByteArray &archive, QString *refusal = nullptr);

    // Every reason the tunnel daemon or openvpn would refuse a configuration
    // (each naming its line where it has one), and the directives it accepts
    // but leaves out of what openvpn is given.
    struct ConfigReview {
        QStringList problems;
        QStringList dropped; // "name (line N): reason"
        QList<CertReference> references; // OpenVPN: as externalReferences()
    };
    static ConfigReview reviewConfig(const QString &text, VPNProtocol protocol);
    // The problems of reviewConfig() as the text of an invalidConfig error
    // (one per line); none when there are none.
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
