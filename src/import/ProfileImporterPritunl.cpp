/*
 * Turns Pritunl JSON text and tar archives into profile import results. A JSON text becomes one
 * profile: its embedded OpenVPN text is taken out, named, searched for a server address, checked
 * against the daemon's rules and returned ready or with the files still to be picked. An archive
 * goes through parseTar, which reads its entries into memory and sets apart profiles that are too
 * big or not text, and then through importPritunlTarAll, which picks entries by suffix and passes
 * them to the OpenVPN or WireGuard importer. Nothing is kept between calls.
 */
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

// A missing key and a value of another type both give an empty string, so callers need just one
// isEmpty() test.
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

// libarchive gives no UTF-8 name when it cannot convert the stored one, so the raw bytes are tried
// next. A name that still cannot be decoded comes back empty, and parseTar then skips the entry.
QString entryName(archive_entry *e) {
    if (const char *utf8 = archive_entry_pathname_utf8(e))
        return QString::fromUtf8(utf8);
    const char *raw = archive_entry_pathname(e);
    if (!raw)
        return {};
    return ProfileImporter::decodeUtf8(QByteArray(raw)).value_or(QString());
}

} // namespace

// An empty return means there is no JSON object, no ovpn_data string or no server address. A text
// that has all three but breaks a daemon rule gives a failure result instead, which carries the
// reason.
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
    // Server "vpn1" with user "bob" gives "vpn1 (bob)"; the JSON's own name counts only when both
    // are empty.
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
    // References to outside files are no error: the finished profile travels with their list, so
    // the import can go on once they are picked.
    const QList<CertReference> refs = externalReferences(ovpn);
    if (!refs.isEmpty()) {
        AppLogger::info(QStringLiteral("[Importer] Pritunl JSON: Detected %1 external file references; user selection required")
                            .arg(refs.size()));
        return ProfileImportResult::needsCerts(std::move(profile), refs);
    }
    return ProfileImportResult::success(std::move(profile));
}

// Rebuilds the JSON object held in comment lines at the top of a profile: the "#" is cut from each
// line and the rest is parsed as one text. Unlike parsePritunlJSON it has no default name, so a
// header without server and user gives nothing.
std::optional<QString> ProfileImporter::pritunlHeaderName(const QString &text) {
    if (!text.startsWith(QLatin1String("#{")))
        return std::nullopt;
    QStringList collected;
    bool open = false;
    // A brace line adds only its brace, and lines without a leading "#" are passed over. If the
    // closing "#}" never comes, the collected text stays unbalanced, fails to parse and gives no
    // name.
    forEachLine(text, [&](QStringView line) {
        if (line.startsWith(u"#{")) {
            collected << QStringLiteral("{");
            open = true;
        } else if (line.startsWith(u"#}")) {
            collected << QStringLiteral("}");
            return false;
        } else if (open && line.startsWith(u'#')) {
            collected << trimBlanksTabs(line.sliced(1).toString());
        }
        return true;
    });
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

namespace {

// Formats people hand in as "tar" that are something else.
QString compressionOf(const QByteArray &data) {
    if (data.startsWith("\x1F\x8B"))
        return QStringLiteral("gzip");
    if (data.startsWith("BZh"))
        return QStringLiteral("bzip2");
    // The literal is split because "\xFD7" would be read as one hex escape, and the length is
    // given because the signature ends in a zero byte that a plain C string would lose.
    if (data.startsWith(QByteArray("\xFD" "7zXZ\x00", 6)))
        return QStringLiteral("xz");
    if (data.startsWith("\x28\xB5\x2F\xFD"))
        return QStringLiteral("zstd");
    return {};
}

} // namespace

// Gives all readable entries or nothing: damage at the tenth entry also discards the nine before
// it. A refusal puts its reason in refusal, if that is given. An archive without usable entries is
// no refusal and returns empty lists.
std::optional<ProfileImporter::TarContents> ProfileImporter::parseTar(const QByteArray &archive, QString *refusal) {
    TarContents out;
    auto refuse = [&](const QString &log, const QString &reason) -> std::optional<TarContents> {
        AppLogger::warning(log);
        if (refusal)
            *refusal = reason;
        return std::nullopt;
    };
    if (archive.startsWith("PK\x03\x04"))
        return refuse(QStringLiteral("[Importer] TAR archive is a ZIP archive"), tr("this is a ZIP archive, not a TAR archive"));
    if (const QString packed = compressionOf(archive); !packed.isEmpty())
        return refuse(QStringLiteral("[Importer] TAR archive is compressed (%1)").arg(packed),
                      tr("the archive is compressed (%1); unpack it to a .tar file first").arg(packed));
    // A tar header takes 512 bytes, so less data cannot hold an entry. The empty result ends up as
    // noProfileFound and not as a failed extraction.
    if (archive.size() < 512)
        return out;
    // archive_read_free runs on each way out. The word struct is needed because the parameter
    // named archive hides the library's type.
    std::unique_ptr<struct archive, int (*)(struct archive *)> a(archive_read_new(), archive_read_free);
    // Plain tar only: no decompression filters, nothing written anywhere.
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), archive.constData(), size_t(archive.size())) != ARCHIVE_OK)
        return refuse(QStringLiteral("[Importer] TAR archive invalid"), tr("not a TAR archive"));
    int headers = 0;
    // The reader stops at the first damage; a cut-off archive is reported as
    // such, anything else with the reader's own reason.
    auto damaged = [&]() -> std::optional<TarContents> {
        const char *err = archive_error_string(a.get());
        const QString reason = err ? QString::fromUtf8(err) : QString();
        // Tested before the header count, so a first entry that is cut off is still reported as
        // truncated. The match relies on the wording of libarchive's message.
        if (reason.contains(QLatin1String("Truncated"), Qt::CaseInsensitive))
            return refuse(QStringLiteral("[Importer] TAR entry exceeds archive bounds"), tr("the archive is truncated"));
        if (headers == 0)
            return refuse(QStringLiteral("[Importer] TAR archive invalid: ") + reason, tr("not a TAR archive"));
        return refuse(QStringLiteral("[Importer] TAR archive invalid: ") + reason, tr("the archive is damaged (%1)").arg(reason));
    };
    for (;;) {
        archive_entry *entry = nullptr;
        // The entry belongs to the reader and is reused for the next header, so name and size are
        // taken out at once. With ARCHIVE_WARN the entry is still usable.
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            return out;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return damaged();
        // Tested before counting: exactly maxArchiveEntries headers pass, one more is refused.
        // Directories and links count too.
        if (headers == maxArchiveEntries)
            return refuse(QStringLiteral("[Importer] TAR has too many entries"),
                          tr("the archive has more than %1 entries").arg(maxArchiveEntries));
        ++headers;
        const QString name = entryName(entry);
        const la_int64_t size = archive_entry_size(entry);
        if (size < 0)
            return refuse(QStringLiteral("[Importer] TAR size field invalid"), tr("an entry's size field is invalid"));
        const bool regular = archive_entry_filetype(entry) == AE_IFREG;
        // The limit comes before the buffer is allocated, since the size is whatever the header
        // claims. A big member is skipped without refusing the archive, and its name is kept only
        // if it looks like a profile.
        if (size > maxArchiveMemberBytes) {
            AppLogger::warning(QStringLiteral("[Importer] TAR file too large; skipping: %1 (%2 bytes)").arg(name).arg(size));
            if (regular && endsWithProfileSuffix(name))
                out.oversizedProfiles << name;
        } else if (regular && size > 0 && !name.isEmpty()) {
            QByteArray data(qsizetype(size), Qt::Uninitialized);
            qsizetype got = 0;
            // One call may deliver less than asked for. The buffer starts uninitialised and is
            // used only if the loop fills it; an early end counts as truncation.
            while (got < data.size()) {
                const la_ssize_t n = archive_read_data(a.get(), data.data() + got, size_t(data.size() - got));
                if (n < 0)
                    return damaged();
                if (n == 0)
                    break;
                got += n;
            }
            if (got != data.size())
                return refuse(QStringLiteral("[Importer] TAR entry exceeds archive bounds"), tr("the archive is truncated"));
            // Certificates in DER form and the like are no profiles.
            DecodedText decoded = decodeText(data);
            // Text is kept whatever the entry's name, since importPritunlTarAll judges the suffix.
            // The Latin-1 flag goes along for its check there.
            if (decoded.encoding != DecodedText::Encoding::binary)
                out.files.append({name, std::move(decoded.text), decoded.encoding == DecodedText::Encoding::latin1});
            else if (endsWithProfileSuffix(name))
                out.binaryProfiles << name;
            continue;
        }
        // Reached by entries whose data was not read: big, empty, nameless or not a regular file.
        // Damage met while skipping refuses the archive as well.
        const int s = archive_read_data_skip(a.get());
        if (s != ARCHIVE_OK && s != ARCHIVE_WARN)
            return damaged();
    }
}

// Takes the first item and drops the others. first() needs a list that is not empty, which
// importPritunlTarAll gives even for a refused or empty archive.
ProfileImportResult ProfileImporter::importPritunlTar(const QByteArray &archive, const QString &fileName) {
    return importPritunlTarAll(archive, fileName).first().result;
}

QList<ProfileImportItem> ProfileImporter::importPritunlTarAll(const QByteArray &archive, const QString &fileName) {
    using EK = ProfileImportError::Kind;
    QString refusal;
    const auto contents = parseTar(archive, &refusal);
    if (!contents)
        return {{fileName, ProfileImportResult::failure(ProfileImportError(EK::tarExtractionFailed, refusal))}};
    AppLogger::info(QStringLiteral("[Importer] After TAR extraction, found %1 files").arg(contents->files.size()));
    auto entrySource = [&](const QString &entry) { return fileName + QStringLiteral(": ") + entry; };
    QList<ProfileImportItem> items;
    // Profiles in archive order: the ".ovpn" entries, or without any, the ".conf" ones.
    for (const char *suffix : {".ovpn", ".conf"}) {
        for (const TarEntry &e : contents->files) {
            if (!e.name.toLower().endsWith(QLatin1String(suffix)))
                continue;
            ProfileImportResult r;
            if (const auto problem = e.latin1 ? latin1Problem(e.text) : std::nullopt) {
                r = ProfileImportResult::failure(ProfileImportError::invalidConfig(*problem));
            } else if (qstrcmp(suffix, ".ovpn") == 0) {
                AppLogger::info(QStringLiteral("[Importer] Found .ovpn: ") + e.name);
                r = importTarOpenVPN(e.text, e.name);
            } else {
                AppLogger::info(QStringLiteral("[Importer] Found .conf: ") + e.name);
                // Decided by content, as a loose file; a Pritunl JSON profile is a file of its own.
                r = confKind(e.text) == ConfKind::openVPN ? importTarOpenVPN(e.text, e.name) : importWireGuard(e.text, e.name);
            }
            items.append({entrySource(e.name), std::move(r)});
        }
        // A failed .ovpn counts as found: with a broken a.ovpn and a good b.conf, b.conf is not
        // tried.
        if (!items.isEmpty())
            break;
    }
    // Added after the profiles that were read, so importPritunlTar returns one of these only when
    // nothing else was found. They are listed for both suffixes, whichever was used above.
    for (const QString &name : contents->oversizedProfiles)
        items.append({entrySource(name), ProfileImportResult::failure(ProfileImportError(EK::fileTooLarge, name))});
    for (const QString &name : contents->binaryProfiles)
        items.append({entrySource(name), ProfileImportResult::failure(ProfileImportError(EK::notTextFile, name))});
    if (items.isEmpty()) {
        AppLogger::error(QStringLiteral("[Importer] No .ovpn or .conf files found in TAR"));
        items.append({fileName, ProfileImportResult::failure(ProfileImportError(EK::noProfileFound))});
    }
    return items;
}

// "certs/office.eu.ovpn" becomes "office.eu"; an entry called just ".ovpn" has no base name and
// gets the default.
ProfileImportResult ProfileImporter::importTarOpenVPN(const QString &text, const QString &entryName) {
    QString name = QFileInfo(entryName).completeBaseName();
    if (name.isEmpty())
        name = tr("Imported Profile");
    return importOpenVPN(text, name, QStringLiteral("TAR .ovpn: "));
}

} // namespace tovi
