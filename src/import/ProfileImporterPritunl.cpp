#include "import/ProfileImporter.h"

#include "storage/AppLogger.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <archive.h>
#include <archive_entry.h>
#include <memory>

namespace tovi {

namespace {

QString tr(const char *text) {
    return QCoreApplication::translate("ProfileImporter", text);
}

QString textValue(const QJsonObject &o, const char *key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

std::optional<QJsonObject> parseObject(const QString &text) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

bool endsWithProfileSuffix(const QString &name) {
    const QString lower = name.toLower();
    return lower.endsWith(QLatin1String(".ovpn")) || lower.endsWith(QLatin1String(".conf"));
}

QString entryName(archive_entry *e) {
    if (const char *utf8 = archive_entry_pathname_utf8(e))
        return QString::fromUtf8(utf8);
    const char *raw = archive_entry_pathname(e);
    if (!raw)
        return {};
    return ProfileImporter::decodeUtf8(QByteArray(raw)).value_or(QString());
}

} // namespace

std::optional<ProfileImportResult> ProfileImporter::parsePritunlJSON(const QString &text) {
    const auto object = parseObject(text);
    if (!object)
        return std::nullopt;
    const QJsonValue data = object->value(QLatin1String("ovpn_data"));
    if (!data.isString())
        return std::nullopt;
    const QString ovpn = data.toString();
    const QString server = textValue(*object, "server");
    const QString user = textValue(*object, "user");
    const QString jsonName = textValue(*object, "name");
    QString name;
    if (!server.isEmpty())
        name = user.isEmpty() ? server : server + QStringLiteral(" (") + user + QStringLiteral(")");
    else if (!user.isEmpty())
        name = user;
    else if (!jsonName.isEmpty())
        name = jsonName;
    else
        name = tr("Pritunl Profile");

    const auto address = openVPNServerAddress(ovpn);
    if (!address) {
        AppLogger::error(QStringLiteral("[Importer] Pritunl JSON ovpn_data missing remote directive"));
        return std::nullopt;
    }
    AppLogger::info(QStringLiteral("[Importer] Parsed Pritunl JSON successfully: ") + name);
    // The embedded configuration is held to the same rules as a loose .ovpn:
    // the daemon must accept it and it may not keep naming local files.
    if (auto violation = daemonPolicyViolation(ovpn, VPNProtocol::openVPN))
        return ProfileImportResult::failure(ProfileImportError::invalidConfig(*violation));
    VPNProfile profile;
    profile.id = QUuid::createUuid();
    profile.name = name;
    profile.serverAddress = *address;
    profile.protocolType = VPNProtocol::openVPN;
    profile.rawConfig = ovpn;
    profile.hasExplicitLegacyCrypto = true;
    const QList<CertReference> refs = externalReferences(ovpn);
    if (!refs.isEmpty()) {
        AppLogger::info(QStringLiteral("[Importer] Pritunl JSON: Detected %1 external file references; user selection required")
                            .arg(refs.size()));
        return ProfileImportResult::needsCerts(std::move(profile), refs);
    }
    return ProfileImportResult::success(std::move(profile));
}

std::optional<QString> ProfileImporter::pritunlHeaderName(const QString &text) {
    if (!text.startsWith(QLatin1String("#{")))
        return std::nullopt;
    QStringList collected;
    bool open = false;
    for (const QString &line : splitAtNewlines(text)) {
        if (line.startsWith(QLatin1String("#{"))) {
            collected << QStringLiteral("{");
            open = true;
        } else if (line.startsWith(QLatin1String("#}"))) {
            collected << QStringLiteral("}");
            break;
        } else if (open && line.startsWith(u'#')) {
            collected << trimBlanksTabs(line.mid(1));
        }
    }
    const auto object = parseObject(collected.join(u'\n'));
    if (!object)
        return std::nullopt;
    const QString server = textValue(*object, "server");
    const QString user = textValue(*object, "user");
    if (!server.isEmpty())
        return user.isEmpty() ? server : server + QStringLiteral(" (") + user + QStringLiteral(")");
    if (!user.isEmpty())
        return user;
    return std::nullopt;
}

std::optional<ProfileImporter::TarContents> ProfileImporter::parseTar(const QByteArray &archive) {
    TarContents out;
    if (archive.size() < 512)
        return out;
    std::unique_ptr<struct archive, int (*)(struct archive *)> a(archive_read_new(), archive_read_free);
    // Plain tar only: no decompression filters, nothing written anywhere.
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), archive.constData(), size_t(archive.size())) != ARCHIVE_OK) {
        AppLogger::warning(QStringLiteral("[Importer] TAR archive invalid"));
        return std::nullopt;
    }
    // The reader stops at the first damage; a cut-off archive is reported as
    // such, anything else with the reader's own reason.
    auto refuse = [&] {
        const char *err = archive_error_string(a.get());
        const QString reason = err ? QString::fromUtf8(err) : QString();
        if (reason.contains(QLatin1String("Truncated"), Qt::CaseInsensitive))
            AppLogger::warning(QStringLiteral("[Importer] TAR entry exceeds archive bounds"));
        else
            AppLogger::warning(QStringLiteral("[Importer] TAR archive invalid: ") + reason);
    };
    int headers = 0;
    for (;;) {
        archive_entry *entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            return out;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            refuse();
            return std::nullopt;
        }
        if (headers == maxArchiveEntries) {
            AppLogger::warning(QStringLiteral("[Importer] TAR has too many entries"));
            return std::nullopt;
        }
        ++headers;
        const QString name = entryName(entry);
        const la_int64_t size = archive_entry_size(entry);
        if (size < 0) {
            AppLogger::warning(QStringLiteral("[Importer] TAR size field invalid"));
            return std::nullopt;
        }
        const bool regular = archive_entry_filetype(entry) == AE_IFREG;
        if (size > maxArchiveMemberBytes) {
            AppLogger::warning(QStringLiteral("[Importer] TAR file too large; skipping: %1 (%2 bytes)").arg(name).arg(size));
            if (regular && endsWithProfileSuffix(name))
                out.oversizedProfiles << name;
        } else if (regular && size > 0 && !name.isEmpty()) {
            QByteArray data(qsizetype(size), Qt::Uninitialized);
            qsizetype got = 0;
            while (got < data.size()) {
                const la_ssize_t n = archive_read_data(a.get(), data.data() + got, size_t(data.size() - got));
                if (n < 0) {
                    refuse();
                    return std::nullopt;
                }
                if (n == 0)
                    break;
                got += n;
            }
            if (got != data.size()) {
                AppLogger::warning(QStringLiteral("[Importer] TAR entry exceeds archive bounds"));
                return std::nullopt;
            }
            if (auto text = decodeUtf8(data))
                out.files.append({name, *text});
            continue;
        }
        const int s = archive_read_data_skip(a.get());
        if (s != ARCHIVE_OK && s != ARCHIVE_WARN) {
            refuse();
            return std::nullopt;
        }
    }
}

ProfileImportResult ProfileImporter::importPritunlTar(const QByteArray &archive, const QString &fileName) {
    Q_UNUSED(fileName);
    const auto contents = parseTar(archive);
    if (!contents)
        return ProfileImportResult::failure(ProfileImportError(ProfileImportError::Kind::tarExtractionFailed));
    AppLogger::info(QStringLiteral("[Importer] After TAR extraction, found %1 files").arg(contents->files.size()));
    for (const TarEntry &e : contents->files) {
        if (e.name.toLower().endsWith(QLatin1String(".ovpn"))) {
            AppLogger::info(QStringLiteral("[Importer] Found .ovpn: ") + e.name);
            return importTarOpenVPN(e.text, e.name);
        }
    }
    for (const TarEntry &e : contents->files) {
        if (e.name.toLower().endsWith(QLatin1String(".conf"))) {
            AppLogger::info(QStringLiteral("[Importer] Found .conf: ") + e.name);
            return importWireGuard(e.text, e.name);
        }
    }
    if (!contents->oversizedProfiles.isEmpty())
        return ProfileImportResult::failure(
            ProfileImportError(ProfileImportError::Kind::fileTooLarge, contents->oversizedProfiles.first()));
    AppLogger::error(QStringLiteral("[Importer] No .ovpn or .conf files found in TAR"));
    return ProfileImportResult::failure(ProfileImportError(ProfileImportError::Kind::noProfileFound));
}

ProfileImportResult ProfileImporter::importTarOpenVPN(const QString &text, const QString &entryName) {
    QString name = QFileInfo(entryName).completeBaseName();
    if (name.isEmpty())
        name = tr("Imported Profile");
    return importOpenVPN(text, name, QStringLiteral("TAR .ovpn: "));
}

} // namespace tovi
