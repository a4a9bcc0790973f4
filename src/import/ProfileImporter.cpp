#include "import/ProfileImporter.h"

#include "storage/AppLogger.h"
#include "storage/VPNConfigAddress.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace tovi {

namespace {

QString tr(const char *text) {
    return QCoreApplication::translate("ProfileImporter", text);
}

QString descriptionOf(ProfileImportError::Kind kind, const QString &detail) {
    using K = ProfileImportError::Kind;
    switch (kind) {
    case K::invalidConfig:
        return tr("Configuration invalid") + QChar(0xFF1A) + detail;
    case K::unsupportedFormat:
        return tr("Unsupported format");
    case K::tarExtractionFailed:
        return tr("TAR extraction failed");
    case K::noProfileFound:
        return tr("No profile found");
    case K::fileReadFailed:
        return tr("File read failed");
    case K::fileTooLarge:
        return tr("File too large: %1").arg(detail);
    case K::invalidPickedFile:
        return tr("Invalid certificate file: %1").arg(detail);
    case K::pkcs12ConversionFailed:
        return tr("PKCS#12 conversion failed. Check the password.");
    case K::certificatesMissing:
        return tr("Certificate files missing: %1").arg(detail);
    }
    return {};
}

VPNProfile makeProfile(const QString &name, const QString &server, VPNProtocol protocol, const QString &raw) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = name;
    p.serverAddress = server;
    p.protocolType = protocol;
    p.isBuiltIn = false;
    p.rawConfig = raw;
    p.allowCertExpired = false;
    p.allowLegacyCrypto = false;
    p.hasExplicitLegacyCrypto = true;
    return p;
}

QString baseNameOf(const QString &fileName) {
    return QFileInfo(fileName).completeBaseName();
}

void logOutcome(const ProfileImportResult &r) {
    switch (r.kind) {
    case ProfileImportResult::Kind::success:
        AppLogger::success(QStringLiteral("[Importer] Import successful: %1 (%2)")
                               .arg(r.profile.name, r.profile.protocolType == VPNProtocol::openVPN ? QStringLiteral("OpenVPN")
                                                                                                   : QStringLiteral("WireGuard")));
        break;
    case ProfileImportResult::Kind::needsCerts:
        AppLogger::info(QStringLiteral("[Importer] Certificate file selection required: %1; count=%2 files")
                            .arg(r.profile.name)
                            .arg(r.missingFiles.size()));
        break;
    case ProfileImportResult::Kind::failure:
        AppLogger::error(QStringLiteral("[Importer] Import failed: ") + errDesc(*r.error));
        break;
    }
}

Error readError(const QString &text, qint64 code) {
    return Error(QStringLiteral("QFileDevice"), code, text, QStringLiteral("FileError"));
}

qint64 readLimitFor(const QString &ext) {
    return ext == QLatin1String("tar") ? ProfileImporter::maxArchiveBytes : ProfileImporter::maxConfigBytes;
}

bool isSupported(const QString &ext) {
    return ProfileImporter::supportedExtensions().contains(ext);
}

ProfileImportResult tooLarge(const QString &fileName, const QString &ext) {
    if (ext == QLatin1String("tar"))
        AppLogger::warning(QStringLiteral("[Importer] TAR archive exceeds size limit"));
    else
        AppLogger::error(QStringLiteral("[Importer] File exceeds size limit: %1").arg(fileName));
    return ProfileImportResult::failure(ProfileImportError(ProfileImportError::Kind::fileTooLarge, fileName));
}

// Dispatch on bytes that are already within their limit.
ProfileImportResult importBytes(const QString &fileName, const QString &ext, const QByteArray &data) {
    if (ext == QLatin1String("tar"))
        return ProfileImporter::importPritunlTar(data, fileName);
    const auto text = ProfileImporter::decodeUtf8(data);
    if (!text) {
        AppLogger::error(QStringLiteral("Failed to read file: ") + errDesc(readError(QStringLiteral("not valid UTF-8"), 261)));
        return ProfileImportResult::failure(ProfileImportError(ProfileImportError::Kind::fileReadFailed));
    }
    if (ext == QLatin1String("conf"))
        return ProfileImporter::importConf(*text, fileName);
    return ProfileImporter::importOpenVPN(*text, ProfileImporter::profileName(fileName, *text), QString());
}

} // namespace

ProfileImportError::ProfileImportError(Kind kind, QString detail)
    : Error(QStringLiteral("Tovi.ProfileImportError"), qint64(kind), descriptionOf(kind, detail),
            QStringLiteral("ProfileImportError")),
      m_kind(kind), m_detail(std::move(detail)) {}

QStringList ProfileImporter::supportedExtensions() {
    return {QStringLiteral("conf"), QStringLiteral("ovpn"), QStringLiteral("tar")};
}

QString ProfileImporter::supportedNameFilter() {
    return tr("VPN profiles") + QStringLiteral(" (*.conf *.ovpn *.tar)");
}

QCoro::Task<ProfileImportResult> ProfileImporter::importProfile(QString path) const {
    // The future is made in its own statement: temporaries inside a
    // co_await expression are not safe with every compiler.
    QFuture<ProfileImportResult> future = QtConcurrent::run(&ProfileImporter::importProfileSync, std::move(path));
    co_return co_await future;
}

ProfileImportResult ProfileImporter::importProfileSync(const QString &path) {
    const QString fileName = QFileInfo(path).fileName();
    const QString ext = QFileInfo(path).suffix().toLower();
    AppLogger::info(QStringLiteral("[Importer] Starting import: %1 (.%2)").arg(fileName, ext));
    ProfileImportResult result;
    if (!isSupported(ext)) {
        AppLogger::error(QStringLiteral("[Importer] Unsupported format: .") + ext);
        result = ProfileImportResult::failure(ProfileImportError(ProfileImportError::Kind::unsupportedFormat));
    } else {
        if (ext == QLatin1String("tar"))
            AppLogger::info(QStringLiteral("Extracting Pritunl TAR: ") + fileName);
        const LimitedRead read = readFileLimited(path, readLimitFor(ext));
        if (read.status == LimitedRead::Status::tooLarge) {
            result = tooLarge(fileName, ext);
        } else if (read.status == LimitedRead::Status::failed) {
            if (ext != QLatin1String("tar"))
                AppLogger::error(QStringLiteral("Failed to read file: ") + errDesc(readError(read.errorText, 260)));
            result = ProfileImportResult::failure(ProfileImportError(ProfileImportError::Kind::fileReadFailed));
        } else {
            result = importBytes(fileName, ext, read.data);
        }
    }
    logOutcome(result);
    return result;
}

ProfileImportResult ProfileImporter::importData(const QString &fileName, const QByteArray &data) {
    const QString ext = QFileInfo(fileName).suffix().toLower();
    AppLogger::info(QStringLiteral("[Importer] Starting import: %1 (.%2)").arg(QFileInfo(fileName).fileName(), ext));
    ProfileImportResult result;
    if (!isSupported(ext)) {
        AppLogger::error(QStringLiteral("[Importer] Unsupported format: .") + ext);
        result = ProfileImportResult::failure(ProfileImportError(ProfileImportError::Kind::unsupportedFormat));
    } else if (data.size() > readLimitFor(ext)) {
        result = tooLarge(fileName, ext);
    } else {
        if (ext == QLatin1String("tar"))
            AppLogger::info(QStringLiteral("Extracting Pritunl TAR: ") + fileName);
        result = importBytes(fileName, ext, data);
    }
    logOutcome(result);
    return result;
}

LimitedRead ProfileImporter::readFileLimited(const QString &path, qint64 limit) {
    LimitedRead out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        out.errorText = file.errorString();
        return out;
    }
    // Reads until one byte past the limit, so a longer file is noticed
    // without holding more than limit + 1 bytes.
    QByteArray data;
    char chunk[65536];
    while (data.size() <= limit) {
        const qint64 want = std::min<qint64>(sizeof chunk, limit + 1 - data.size());
        const qint64 n = file.read(chunk, want);
        if (n < 0) {
            out.errorText = file.errorString();
            return out;
        }
        if (n == 0)
            break;
        data.append(chunk, n);
    }
    if (data.size() > limit) {
        out.status = LimitedRead::Status::tooLarge;
        return out;
    }
    out.status = LimitedRead::Status::ok;
    out.data = std::move(data);
    return out;
}

std::optional<QString> ProfileImporter::decodeUtf8(const QByteArray &data) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QString> ProfileImporter::readText(const QString &path, std::optional<ProfileImportError> *error) {
    const LimitedRead read = readFileLimited(path, maxConfigBytes);
    if (read.status == LimitedRead::Status::tooLarge) {
        AppLogger::error(QStringLiteral("[Importer] File exceeds size limit: %1").arg(QFileInfo(path).fileName()));
        if (error)
            *error = ProfileImportError(ProfileImportError::Kind::fileTooLarge, QFileInfo(path).fileName());
        return std::nullopt;
    }
    std::optional<QString> text;
    if (read.status == LimitedRead::Status::ok)
        text = decodeUtf8(read.data);
    if (!text) {
        const QString reason = read.status == LimitedRead::Status::ok ? QStringLiteral("not valid UTF-8") : read.errorText;
        AppLogger::error(QStringLiteral("Failed to read file: ") + errDesc(readError(reason, 260)));
        if (error)
            *error = ProfileImportError(ProfileImportError::Kind::fileReadFailed);
        return std::nullopt;
    }
    return text;
}

ProfileImportResult ProfileImporter::importConf(const QString &text, const QString &fileName) {
    if (auto pritunl = parsePritunlJSON(text))
        return *pritunl;
    return importWireGuard(text, fileName);
}

ProfileImportResult ProfileImporter::importWireGuard(const QString &text, const QString &fileName) {
    const auto endpoint = VPNConfigAddress::endpointHost(text);
    if (!endpoint)
        return ProfileImportResult::failure(ProfileImportError::invalidConfig(tr("Missing Endpoint")));
    if (auto violation = daemonPolicyViolation(text, VPNProtocol::wireGuard))
        return ProfileImportResult::failure(ProfileImportError::invalidConfig(*violation));
    QString name = baseNameOf(fileName);
    if (name.isEmpty())
        name = tr("Imported Profile");
    return ProfileImportResult::success(makeProfile(name, *endpoint, VPNProtocol::wireGuard, text));
}

ProfileImportResult ProfileImporter::importOpenVPN(const QString &text, const QString &name, const QString &logPrefix) {
    const auto server = openVPNServerAddress(text);
    if (!server)
        return ProfileImportResult::failure(ProfileImportError::invalidConfig(tr("Missing remote directive")));
    if (auto violation = daemonPolicyViolation(text, VPNProtocol::openVPN))
        return ProfileImportResult::failure(ProfileImportError::invalidConfig(*violation));
    const QString finalName = pritunlHeaderName(text).value_or(name);
    VPNProfile profile = makeProfile(finalName, *server, VPNProtocol::openVPN, text);
    const QList<CertReference> refs = externalReferences(text);
    if (!refs.isEmpty()) {
        AppLogger::info(QStringLiteral("[Importer] %1Detected %2 external file references; user selection required")
                            .arg(logPrefix)
                            .arg(refs.size()));
        return ProfileImportResult::needsCerts(std::move(profile), refs);
    }
    AppLogger::info(QStringLiteral("OpenVPN configuration imported successfully: ") + finalName);
    return ProfileImportResult::success(std::move(profile));
}

std::optional<QString> ProfileImporter::openVPNServerAddress(const QString &text) {
    try {
        const QList<VPNConfigAddress::Remote> remotes = VPNConfigAddress::remotes(text);
        if (remotes.isEmpty())
            return std::nullopt;
        const VPNConfigAddress::HostPort hp = VPNConfigAddress::address(remotes.first().tokens);
        return VPNConfigAddress::hostPort(hp.host, hp.port);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QString ProfileImporter::profileName(const QString &fileName, const QString &text) {
    const QString base = baseNameOf(fileName);
    if (!base.isEmpty() && base != QLatin1String("profile") && base != QLatin1String("client"))
        return base;
    for (const QString &line : splitAtNewlines(text)) {
        if (!line.startsWith(QLatin1String("# ")) || !line.toLower().contains(QLatin1String("name")))
            continue;
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            continue;
        qsizetype end = line.indexOf(u':', colon + 1);
        if (end < 0)
            end = line.size();
        return trimBlanksTabs(line.mid(colon + 1, end - colon - 1));
    }
    return tr("Imported Profile");
}

QCoro::Task<ProfileImportResult> ProfileImporter::completeWithPickedFilesAsync(VPNProfile pending,
                                                                               QList<CertSelection> selections,
                                                                               std::optional<QByteArray> p12Data,
                                                                               QString password) const {
    QFuture<ProfileImportResult> future = QtConcurrent::run(&ProfileImporter::completeWithPickedFiles, std::move(pending),
                                                            std::move(selections), std::move(p12Data), std::move(password));
    co_return co_await future;
}

} // namespace tovi
