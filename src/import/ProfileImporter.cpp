/*
 * Turns .conf, .ovpn and .tar files, or bytes already in memory, into finished profiles, requests
 * for certificate files, or failures with a reason. Both sources meet in importFile(), which
 * checks the extension, fetches the bytes under a size limit and logs the outcome. Text passes
 * through profileText() to the WireGuard or OpenVPN importer, while an archive goes to
 * importPritunlTarAll(). The coroutines hand the static synchronous functions to
 * QtConcurrent::run(), so reading and parsing stay off the caller's thread.
 */
#include "import/ProfileImporter.h"

#include "storage/AppLogger.h"
#include "storage/VPNConfigAddress.h"

#include "base/Clock.h"
#include "platform/tunnel/OpenVPNDirectives.h"
#include "platform/tunnel/TunnelProtocol.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovi {

// Checked by the compiler, so raising the limit to the frame size or beyond stops the build.
static_assert(ProfileImporter::maxConfigBytes < qint64(kMaxTunnelFrame),
              "a profile must fit in one message to the tunnel daemon");

namespace {

// The ProfileImporter functions below call this tr() too, which keeps their messages in one
// translation context.
QString tr(const char *text) {
    return QCoreApplication::translate("ProfileImporter", text);
}

// The meaning of detail depends on the kind: a reason for invalidConfig, a file name for
// fileTooLarge, notRegularFile and notTextFile. Kinds such as fileReadFailed ignore it.
QString descriptionOf(ProfileImportError::Kind kind, const QString &detail) {
    using K = ProfileImportError::Kind;
    switch (kind) {
    case K::invalidConfig:
        return tr("Configuration invalid") + QStringLiteral(": ") + detail;
    case K::unsupportedFormat:
        return tr("Unsupported format");
    case K::tarExtractionFailed:
        return detail.isEmpty() ? tr("TAR extraction failed") : tr("TAR extraction failed") + QStringLiteral(": ") + detail;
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
    case K::notRegularFile:
        return tr("Not a regular file: %1").arg(detail);
    case K::notTextFile:
        return tr("%1 is not a text file").arg(detail);
    }
    // The switch has no default label, so a compiler can warn about a kind that lacks a text; this
    // return serves a value without a case.
    return {};
}

VPNProfile makeProfile(const QString &name, const QString &server, VPNProtocol protocol, const QString &raw) {
    VPNProfile p;
    // A new id each time, so importing the same file twice gives two separate profiles.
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
    // Drops only the last extension: "office.eu.ovpn" gives "office.eu". A file called ".ovpn"
    // gives an empty string, so callers need a fallback.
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
        // The error is dereferenced without a test, so a failure result must carry one.
        AppLogger::error(QStringLiteral("[Importer] Import failed: ") + errDesc(*r.error));
        break;
    }
}

// Serves the log lines only; the caller's result carries a ProfileImportError instead.
Error readError(const QString &text, qint64 code) {
    return Error(QStringLiteral("QFileDevice"), code, text, QStringLiteral("FileError"));
}

// Expects the suffix in lower case and without its dot, as importFile() prepares it.
qint64 readLimitFor(const QString &ext) {
    return ext == QLatin1String("tar") ? ProfileImporter::maxArchiveBytes : ProfileImporter::maxConfigBytes;
}

bool isSupported(const QString &ext) {
    return ProfileImporter::supportedExtensions().contains(ext);
}

// Only the log line depends on ext. An empty ext, as profileText() passes, gets the wording for a
// single file.
ProfileImportResult tooLarge(const QString &fileName, const QString &ext) {
    if (ext == QLatin1String("tar"))
        AppLogger::warning(QStringLiteral("[Importer] TAR archive exceeds size limit"));
    else
        AppLogger::error(QStringLiteral("[Importer] File exceeds size limit: %1").arg(fileName));
    return ProfileImportResult::failure(ProfileImportError(ProfileImportError::Kind::fileTooLarge, fileName));
}

ProfileImportResult readFailure(const QString &fileName, const LimitedRead &read, const QString &ext) {
    if (read.status == LimitedRead::Status::tooLarge)
        return tooLarge(fileName, ext);
    if (read.status == LimitedRead::Status::notRegular) {
        AppLogger::error(QStringLiteral("[Importer] Not a regular file: ") + fileName);
        return ProfileImportResult::failure(ProfileImportError(ProfileImportError::Kind::notRegularFile, fileName));
    }
    // A failed archive read gets no line here, but importFile() still logs the failure through
    // logOutcome(). readText() passes an empty ext, so its failures are logged at this point.
    if (ext != QLatin1String("tar"))
        AppLogger::error(QStringLiteral("Failed to read file: ") + errDesc(readError(read.errorText, 260)));
    return ProfileImportResult::failure(ProfileImportError(ProfileImportError::Kind::fileReadFailed));
}

} // namespace

// Text of a profile file or archive entry in any of the encodings
// decodeText() reads; a failure result for binary data or for Latin-1 text
// whose directives are not ASCII.
std::variant<QString, ProfileImportResult> ProfileImporter::profileText(const QString &fileName, const QByteArray &data) {
    DecodedText decoded = decodeText(data);
    if (decoded.encoding == DecodedText::Encoding::binary) {
        AppLogger::error(QStringLiteral("Failed to read file: ") + errDesc(readError(QStringLiteral("not a text file"), 261)));
        return ProfileImportResult::failure(ProfileImportError(ProfileImportError::Kind::notTextFile, fileName));
    }
    // Any bytes decode as Latin-1, so decoding proves nothing about the encoding. latin1Problem()
    // decides whether the text is still usable.
    if (decoded.encoding == DecodedText::Encoding::latin1) {
        if (const auto problem = latin1Problem(decoded.text)) {
            AppLogger::error(QStringLiteral("Failed to read file: ") + errDesc(readError(QStringLiteral("not valid UTF-8"), 261)));
            return ProfileImportResult::failure(ProfileImportError::invalidConfig(*problem));
        }
        AppLogger::info(QStringLiteral("[Importer] %1 is not UTF-8; read as Latin-1").arg(fileName));
    }
    // Stored as UTF-8, Latin-1 and UTF-16 text may grow past what was read.
    if (decoded.encoding != DecodedText::Encoding::utf8 && decoded.text.toUtf8().size() > maxConfigBytes)
        return tooLarge(fileName, QString());
    // The move is needed because text is a member: only a whole local object is moved implicitly
    // on return, and a member would be copied.
    return std::move(decoded.text);
}

namespace {

using Items = QList<ProfileImportItem>;

Items one(const QString &fileName, ProfileImportResult r) {
    return {ProfileImportItem{fileName, std::move(r)}};
}

// Dispatch on bytes that are already within their limit.
Items importBytes(const QString &fileName, const QString &ext, QByteArray data) {
    if (ext == QLatin1String("tar"))
        return ProfileImporter::importPritunlTarAll(data, fileName);
    auto text = ProfileImporter::profileText(fileName, data);
    data = QByteArray(); // the text is all that is needed from here on
    if (auto *failed = std::get_if<ProfileImportResult>(&text))
        return one(fileName, *failed);
    const QString &t = std::get<QString>(text);
    // A .conf file can hold either format, so its content decides. An .ovpn file goes straight to
    // the OpenVPN importer.
    if (ext == QLatin1String("conf"))
        return one(fileName, ProfileImporter::importConf(t, fileName));
    return one(fileName, ProfileImporter::importOpenVPN(t, ProfileImporter::profileName(fileName, t), QString()));
}

// Reads or takes the bytes of one file and imports every profile in it.
template <typename Bytes>
Items importFile(const QString &fileName, Bytes &&bytes) {
    // The suffix is what follows the last dot: "Office.OVPN" gives "ovpn", while "a.tar.gz" gives
    // "gz" and is refused as unsupported.
    const QString ext = QFileInfo(fileName).suffix().toLower();
    AppLogger::info(QStringLiteral("[Importer] Starting import: %1 (.%2)").arg(fileName, ext));
    Items items;
    // Tested before bytes() is called, so a file with an unsupported extension is not even opened.
    if (!isSupported(ext)) {
        AppLogger::error(QStringLiteral("[Importer] Unsupported format: .") + ext);
        items = one(fileName, ProfileImportResult::failure(ProfileImportError(ProfileImportError::Kind::unsupportedFormat)));
    } else {
        if (ext == QLatin1String("tar"))
            AppLogger::info(QStringLiteral("Extracting Pritunl TAR: ") + fileName);
        // bytes is a callback that receives the limit and returns a LimitedRead. Files on disk and
        // data in memory thus share the same limits and failure messages.
        LimitedRead read = bytes(readLimitFor(ext));
        if (read.status != LimitedRead::Status::ok)
            items = one(fileName, readFailure(fileName, read, ext));
        else
            items = importBytes(fileName, ext, std::move(read.data));
    }
    // Runs for refusals and read failures as well as for parsed profiles, with one outcome line
    // per item.
    for (const ProfileImportItem &item : items)
        logOutcome(item.result);
    return items;
}

} // namespace

// The base class is initialised before the members, so descriptionOf() reads detail before it is
// moved into m_detail.
ProfileImportError::ProfileImportError(Kind kind, QString detail)
    : Error(QStringLiteral("Tovi.ProfileImportError"), qint64(kind), descriptionOf(kind, detail),
            QStringLiteral("ProfileImportError")),
      m_kind(kind), m_detail(std::move(detail)) {}

QStringList ProfileImporter::supportedExtensions() {
    return {QStringLiteral("conf"), QStringLiteral("ovpn"), QStringLiteral("tar")};
}

// The patterns are written out and not derived from supportedExtensions(), so the two must be
// changed together.
QString ProfileImporter::supportedNameFilter() {
    return tr("VPN profiles") + QStringLiteral(" (*.conf *.ovpn *.tar)");
}

// The path is taken by value because the coroutine and its worker can outlive the caller's string.
// The worker runs a static function and does not use this object.
QCoro::Task<ProfileImportResult> ProfileImporter::importProfile(QString path) const {
    // The future is made in its own statement: temporaries inside a
    // co_await expression are not safe with every compiler.
    QFuture<ProfileImportResult> future = QtConcurrent::run(&ProfileImporter::importProfileSync, std::move(path));
    co_return co_await future;
}

QCoro::Task<QList<ProfileImportItem>> ProfileImporter::importProfiles(QStringList paths) const {
    // One task reads the files one after another, so the items keep the order of paths. An archive
    // may add several items, and an empty list of paths gives an empty result.
    QFuture<QList<ProfileImportItem>> future = QtConcurrent::run([paths = std::move(paths)] {
        QList<ProfileImportItem> items;
        for (const QString &path : paths)
            items << importProfilesSync(path);
        return items;
    });
    co_return co_await future;
}

ProfileImportResult ProfileImporter::importProfileSync(const QString &path) {
    // first() needs a non-empty list, so importPritunlTarAll() has to return an item even for an
    // archive without a profile. Of several profiles only the first is returned;
    // importProfilesSync() gives them all.
    return importProfilesSync(path).first().result;
}

QList<ProfileImportItem> ProfileImporter::importProfilesSync(const QString &path) {
    // Capturing path by reference is fine here, as importFile() calls the lambda before it
    // returns.
    return importFile(QFileInfo(path).fileName(), [&](qint64 limit) { return readFileLimited(path, limit); });
}

ProfileImportResult ProfileImporter::importData(const QString &fileName, const QByteArray &data) {
    return importDataAll(fileName, data).first().result;
}

QList<ProfileImportItem> ProfileImporter::importDataAll(const QString &fileName, const QByteArray &data) {
    return importFile(QFileInfo(fileName).fileName(), [&](qint64 limit) {
        LimitedRead read;
        // A size equal to the limit still passes, the same rule as in readFileLimited().
        read.status = data.size() > limit ? LimitedRead::Status::tooLarge : LimitedRead::Status::ok;
        if (read.status == LimitedRead::Status::ok)
            read.data = data;
        return read;
    });
}

// Returns an empty string when nothing failed. With one failure among three items, the heading
// counts "1 of 3" and one line with source and reason follows. The total counts items, so an
// archive with several profiles counts more than once.
QString ProfileImporter::batchReport(const QList<ProfileImportItem> &items) {
    QStringList failed;
    for (const ProfileImportItem &item : items)
        if (item.result.isFailure())
            failed << item.source + QStringLiteral(": ") + item.result.error->description();
    if (failed.isEmpty())
        return {};
    return tr("%1 of %2 profiles could not be imported:").arg(failed.size()).arg(items.size()) + u'\n'
        + failed.join(u'\n');
}

LimitedRead ProfileImporter::readFileLimited(const QString &path, qint64 limit) {
    // The returns after a failed system call set only errorText, so they rely on the status a new
    // LimitedRead starts with.
    LimitedRead out;
    // Opened without blocking, so a named pipe without a writer cannot hold
    // the import; anything but a regular file is refused before a byte is read.
    const QByteArray native = QFile::encodeName(path);
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of programs started meanwhile.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        out.errorText = QString::fromLocal8Bit(std::strerror(errno));
        return out;
    }
    // Closes the descriptor on each return below. The error texts are built before the guard runs,
    // so close() cannot change the errno they report.
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat st {};
    // Asks about the open descriptor and not the path, so the checks and the read concern the same
    // file even if the path is replaced in between.
    if (::fstat(fd, &st) != 0) {
        out.errorText = QString::fromLocal8Bit(std::strerror(errno));
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.status = LimitedRead::Status::notRegular;
        return out;
    }
    // Refuses a large file without reading it, and keeps the reserve() below within the limit.
    if (st.st_size > limit) {
        out.status = LimitedRead::Status::tooLarge;
        return out;
    }
    // The size may change while reading: read until one byte past the limit,
    // so a file that grew is still noticed.
    const Clock &clock = Clock::shared();
    // Monotonic time, so setting the system clock during a read neither ends it early nor extends
    // it.
    const double deadline = clock.monotonicSeconds() + readTimeoutSeconds;
    QByteArray data;
    // The reported size only saves reallocations. Some regular files, such as those under /proc,
    // report 0 and are still read to their end.
    data.reserve(qsizetype(st.st_size));
    char chunk[65536];
    while (data.size() <= limit) {
        // With a limit of 100 and 100 bytes read, one more byte is asked for. If it arrives, the
        // file is too large; data never holds more than limit + 1 bytes.
        const qint64 want = std::min<qint64>(sizeof chunk, limit + 1 - data.size());
        const ssize_t n = ::read(fd, chunk, size_t(want));
        // A signal interrupted the call before it delivered any bytes, so it is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.errorText = QString::fromLocal8Bit(std::strerror(errno));
            return out;
        }
        // End of file. A file that shrank after fstat() also ends here and counts as read.
        if (n == 0)
            break;
        data.append(chunk, n);
        if (clock.monotonicSeconds() > deadline) {
            out.errorText = QStringLiteral("reading took longer than %1 s").arg(readTimeoutSeconds);
            return out;
        }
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
    // Stateless makes a sequence cut off at the end of the data an error; otherwise the decoder
    // would keep it for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a proxy that converts when it becomes a QString, so hasError() means
    // something only after this assignment.
    QString text = decoder.decode(data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

namespace {

// Control characters that no profile text holds (NUL, and the C0 range but
// tab, line feed, vertical tab, form feed, carriage return and escape).
bool isBinaryControl(char16_t c) {
    return c < 0x20 && c != u'\t' && c != u'\n' && c != 0x0B && c != 0x0C && c != u'\r' && c != 0x1B;
}

bool holdsBinary(QStringView text) {
    for (const QChar c : text)
        if (isBinaryControl(c.unicode()))
            return true;
    return false;
}

} // namespace

ProfileImporter::DecodedText ProfileImporter::decodeText(const QByteArray &data) {
    using E = DecodedText::Encoding;
    // Each plain "return out" below hands back the initial encoding, which has to be binary for
    // profileText() to refuse the data.
    DecodedText out;
    // The order matters: byte order mark, then UTF-8, then Latin-1, which accepts any bytes. 0xFF
    // and 0xFE do not occur in UTF-8, so this test takes no UTF-8 text. UTF-16 without a mark
    // usually ends as binary: "a" as 61 00 is valid UTF-8 but holds a NUL.
    if (data.startsWith("\xFF\xFE") || data.startsWith("\xFE\xFF")) {
        QStringDecoder decoder(data.startsWith("\xFF\xFE") ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE,
                               QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(QByteArrayView(data).sliced(2));
        // An odd byte count means that half a code unit is left over at the end.
        if (decoder.hasError() || data.size() % 2 != 0 || holdsBinary(text))
            return out;
        out.encoding = E::utf16;
        out.text = std::move(text);
        return out;
    }
    if (auto utf8 = decodeUtf8(data)) {
        if (holdsBinary(*utf8))
            return out;
        out.encoding = E::utf8;
        out.text = std::move(*utf8);
        return out;
    }
    QString latin1 = QString::fromLatin1(data);
    if (holdsBinary(latin1))
        return out;
    out.encoding = E::latin1;
    out.text = std::move(latin1);
    return out;
}

// Text in another single-byte encoding also decodes as Latin-1, only with the wrong characters.
// Characters beyond ASCII are therefore accepted only in comments and on lines that start with a
// file directive or http-proxy. The message names the first line that breaks this.
std::optional<QString> ProfileImporter::latin1Problem(const QString &text) {
    const QStringList &fileDirectives = OpenVPNDirectives::fileDirectives();
    int lineNo = 0;
    for (QStringView line : QStringView(text).split(u'\n')) {
        ++lineNo;
        // Comments of both formats: "#" or ";" at the start of a word.
        qsizetype end = line.size();
        for (qsizetype i = 0; i < line.size(); ++i) {
            // In "verb 3 # é" the comment is cut off and the line passes. In "a#é" the "#" follows
            // a letter, so the whole word counts as code and the line is refused.
            if ((line[i] == u'#' || line[i] == u';') && (i == 0 || line[i - 1].isSpace())) {
                end = i;
                break;
            }
        }
        const QStringView code = line.first(end);
        bool ascii = true;
        for (const QChar c : code)
            ascii = ascii && c.unicode() < 0x80;
        if (ascii)
            continue;
        // A file name: the picker replaces the line with the file's content.
        const QStringView first = code.trimmed().split(u' ').first();
        // "--ca" and "ca" count as the same directive.
        const QString name = first.startsWith(u"--") ? first.mid(2).toString() : first.toString();
        if (fileDirectives.contains(name) || name == QLatin1String("http-proxy"))
            continue;
        return tr("Line %1: the file is not UTF-8 and this line holds other characters than ASCII; save the file as UTF-8")
            .arg(lineNo);
    }
    return std::nullopt;
}

// Reads and decodes as an import does, but returns the bare text. On failure it stores the reason
// in *error, which may be null; on success *error is left untouched.
std::optional<QString> ProfileImporter::readText(const QString &path, std::optional<ProfileImportError> *error) {
    const QString fileName = QFileInfo(path).fileName();
    const LimitedRead read = readFileLimited(path, maxConfigBytes);
    ProfileImportResult failed;
    if (read.status != LimitedRead::Status::ok) {
        failed = readFailure(fileName, read, QString());
    } else {
        auto text = profileText(fileName, read.data);
        if (auto *t = std::get_if<QString>(&text))
            return std::move(*t);
        failed = std::get<ProfileImportResult>(text);
    }
    if (error)
        *error = failed.error;
    return std::nullopt;
}

ProfileImporter::ConfKind ProfileImporter::confKind(const QString &text) {
    // Directives that only an OpenVPN configuration starts a line with.
    static const QStringList openVPNMarks = {QStringLiteral("client"), QStringLiteral("tls-client"), QStringLiteral("remote"),
                                             QStringLiteral("dev"), QStringLiteral("proto"), QStringLiteral("pull")};
    // Only a note until the last line is seen: a later [Interface] or [Peer] line still makes the
    // text WireGuard, even after a "client" line.
    bool openVPN = false;
    for (QStringView line : QStringView(text).split(u'\n')) {
        const QStringView t = line.trimmed();
        if (t.isEmpty() || t.startsWith(u'#') || t.startsWith(u';'))
            continue;
        if (t.startsWith(u'[')) {
            if (t.compare(u"[Interface]", Qt::CaseInsensitive) == 0 || t.compare(u"[Peer]", Qt::CaseInsensitive) == 0)
                return ConfKind::wireGuard;
            continue;
        }
        // The word ends at a space or a tab, so "remote host", "--remote host" and "remote"
        // followed by a tab all give "remote".
        QStringView word = t.split(u' ').first().split(u'\t').first();
        if (word.startsWith(u"--"))
            word = word.mid(2);
        // Compares the whole word with case, so "dev-type" is no mark. An opening tag such as
        // "<ca>" counts if inlineTags() lists its name.
        if (openVPNMarks.contains(word))
            openVPN = true;
        else if (word.startsWith(u'<') && word.endsWith(u'>')
                 && OpenVPNDirectives::inlineTags().contains(word.mid(1, word.size() - 2).toString()))
            openVPN = true;
    }
    return openVPN ? ConfKind::openVPN : ConfKind::unknown;
}

ProfileImportResult ProfileImporter::importConf(const QString &text, const QString &fileName) {
    // Tried first, as confKind() looks for sections and directives and has no case for JSON.
    if (auto pritunl = parsePritunlJSON(text))
        return *pritunl;
    switch (confKind(text)) {
    case ConfKind::openVPN:
        AppLogger::info(QStringLiteral("[Importer] %1 holds an OpenVPN configuration").arg(fileName));
        return importOpenVPN(text, profileName(fileName, text), QString());
    case ConfKind::wireGuard:
        return importWireGuard(text, fileName);
    case ConfKind::unknown:
        break;
    }
    // Neither kind fits; a WireGuard-looking key without its section still
    // gets WireGuard's own message.
    if (VPNConfigAddress::endpointHost(text))
        return importWireGuard(text, fileName);
    return ProfileImportResult::failure(ProfileImportError::invalidConfig(
        tr("neither a WireGuard configuration (no [Interface] section) nor an OpenVPN configuration "
           "(no client, remote or dev directive)")));
}

ProfileImportResult ProfileImporter::importWireGuard(const QString &text, const QString &fileName) {
    const auto endpoint = VPNConfigAddress::endpointHost(text);
    if (!endpoint)
        return ProfileImportResult::failure(ProfileImportError::invalidConfig(tr("Missing Endpoint")));
    // Unlike importOpenVPN(), this function stops at the first problem it finds.
    if (auto violation = daemonPolicyViolation(text, VPNProtocol::wireGuard))
        return ProfileImportResult::failure(ProfileImportError::invalidConfig(*violation));
    // A file named just ".conf" has no base name and gets the general name.
    QString name = baseNameOf(fileName);
    if (name.isEmpty())
        name = tr("Imported Profile");
    return ProfileImportResult::success(makeProfile(name, *endpoint, VPNProtocol::wireGuard, text));
}

ProfileImportResult ProfileImporter::importOpenVPN(const QString &text, const QString &name, const QString &logPrefix) {
    // Every problem of the file at once, so it is mended in one go.
    const auto server = openVPNServerAddress(text);
    const ConfigReview review = reviewConfig(text, VPNProtocol::openVPN);
    QStringList problems = review.problems;
    // Put in front so that the missing server heads the list. It also guards the *server below:
    // without a server the list is not empty, and the function returns before reaching it.
    if (!server)
        problems.prepend(tr("Missing remote directive"));
    if (!problems.isEmpty())
        return ProfileImportResult::failure(ProfileImportError::invalidConfig(problems.join(u'\n')));
    // The left-out parts are only logged; the profile keeps the full text in rawConfig.
    for (const QString &dropped : review.dropped)
        AppLogger::info(QStringLiteral("[Importer] Left out of the tunnel configuration: ") + dropped);
    // A name in the text's Pritunl header wins over the name the caller passed.
    const QString finalName = pritunlHeaderName(text).value_or(name);
    VPNProfile profile = makeProfile(finalName, *server, VPNProtocol::openVPN, text);
    const QList<CertReference> &refs = review.references;
    // The profile is complete except for the referenced files, so it travels with the list of them
    // until completeWithPickedFiles() gets the picks.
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
        // Only the first remote becomes the displayed address; any others remain in the
        // configuration text.
        const VPNConfigAddress::HostPort hp = VPNConfigAddress::address(remotes.first().tokens);
        return VPNConfigAddress::hostPort(hp.host, hp.port);
    } catch (const std::exception &) {
        // An address that cannot be parsed gives the same result as no remote at all, so
        // importOpenVPN() reports both as a missing remote directive.
        return std::nullopt;
    }
}

QString ProfileImporter::profileName(const QString &fileName, const QString &text) {
    const QString base = baseNameOf(fileName);
    // "profile.ovpn" and "client.ovpn" say nothing about the connection, so for these the name is
    // looked for in the comments of the text.
    if (!base.isEmpty() && base != QLatin1String("profile") && base != QLatin1String("client"))
        return base;
    std::optional<QString> named;
    forEachLine(text, [&](QStringView line) {
        if (!line.startsWith(u"# ") || !line.contains(u"name", Qt::CaseInsensitive))
            return true;
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            return true;
        // The name ends at a second colon or at the end of the line: "# User name: Office: 2"
        // gives "Office".
        qsizetype end = line.indexOf(u':', colon + 1);
        if (end < 0)
            end = line.size();
        named = trimBlanksTabs(line.sliced(colon + 1, end - colon - 1).toString());
        // Returning false ends the search, so the first matching comment wins; true goes on to the
        // next line.
        return false;
    });
    return named.value_or(tr("Imported Profile"));
}

QCoro::Task<ProfileImportResult> ProfileImporter::completeWithPickedFilesAsync(VPNProfile pending,
                                                                               QList<CertSelection> selections,
                                                                               std::optional<QByteArray> p12Data,
                                                                               QString password) const {
    // The arguments are moved into the task, so the worker has its own profile, picks and password
    // and the picker can close meanwhile.
    QFuture<ProfileImportResult> future = QtConcurrent::run(&ProfileImporter::completeWithPickedFiles, std::move(pending),
                                                            std::move(selections), std::move(p12Data), std::move(password));
    co_return co_await future;
}

} // namespace tovi
