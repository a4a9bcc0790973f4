/*
 * Reads, writes, generates and compares a 64-character hex token kept in one private file. Reading
 * and writing both resolve the folder with realpath, then walk the result from / one component at
 * a time, holding the folder reached so far by descriptor and judging the next with folderAllowed.
 * A read ends in checkContent; a write fills a temporary file beside the target and renames it
 * over. Generating and exporting both end in that same write. A refused folder is left in a
 * thread-local string, so ask for it on the same thread before the next read or write.
 */
#include "app/APITokenFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QUuid>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovi::APITokenFile {

namespace {

const QString fileName = QStringLiteral("api-token");
constexpr int tokenLength = 64;

// Closes on every way out.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    // In the folder walks this closes the parent as the child takes its place. The source is left
    // at -1, so a descriptor has one owner.
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            reset();
            m_fd = o.m_fd;
            o.m_fd = -1;
        }
        return *this;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

QStringList components(const QString &path) { return path.split(QLatin1Char('/'), Qt::SkipEmptyParts); }

// Matches a whole component, case-sensitively: /home/u/Documents/x counts, /home/u/MyDocuments/x
// does not.
bool hasDocuments(const QString &path) { return components(path).contains(QStringLiteral("Documents")); }

std::optional<QString> realPath(const QString &path, int *err) {
    char buf[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), buf)) {
        *err = errno;
        return std::nullopt;
    }
    return QFile::decodeName(buf);
}

// On failure errno is that of the last attempt; callers read it to tell a missing name from a
// link, so nothing may run in between that changes it.
int openAt(int dirFd, const QString &name, int flags, mode_t mode = 0) {
    int fd;
    do
        fd = ::openat(dirFd, QFile::encodeName(name).constData(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int openRoot() { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Cleared when read() or write() starts and set just before their folder walk returns
// badDirectory.
thread_local QString refusedFolder;

// A folder on the way to the token, as the strict SSH rule has it: owned by
// the user or root, and writable by others only when it is root's and sticky
// (like /tmp). The token's own folder must also be the user's.
bool folderAllowed(const struct stat &st, uid_t uid, bool leaf) {
    if (!S_ISDIR(st.st_mode))
        return false;
    if (leaf ? st.st_uid != uid : (st.st_uid != uid && st.st_uid != 0))
        return false;
    // 022 is write permission for group and others: 0755 passes here, while 0775 passes only as a
    // sticky root folder above the leaf.
    if ((st.st_mode & 022) == 0)
        return true;
    return !leaf && (st.st_mode & S_ISVTX) && st.st_uid == 0;
}

// Index upTo is included: for home, u, .config and upTo 1 the result is /home/u.
QString pathOf(const QStringList &parts, qsizetype upTo) {
    return QLatin1Char('/') + parts.mid(0, upTo + 1).join(QLatin1Char('/'));
}

// One write must take all the bytes; a short count is a failure, and the caller then drops its
// temporary file.
bool writeAll(int fd, const QByteArray &bytes) {
    ssize_t n;
    do
        n = ::write(fd, bytes.constData(), size_t(bytes.size()));
    while (n < 0 && errno == EINTR);
    return n == bytes.size();
}

} // namespace

QString rawValue(Failure f) {
    switch (f) {
    case Failure::missing: return QStringLiteral("token_file_missing");
    case Failure::notRegular: return QStringLiteral("token_file_not_regular");
    case Failure::wrongOwner: return QStringLiteral("token_file_wrong_owner");
    case Failure::wrongMode: return QStringLiteral("token_file_wrong_mode");
    case Failure::badContent: return QStringLiteral("token_file_bad_content");
    case Failure::unreadable: return QStringLiteral("token_file_unreadable");
    case Failure::generationFailed: return QStringLiteral("token_generation_failed");
    case Failure::writeFailed: return QStringLiteral("token_file_write_failed");
    case Failure::badDirectory: return QStringLiteral("token_dir_invalid");
    case Failure::wrongLocation: return QStringLiteral("token_file_wrong_location");
    }
    return {};
}

// Tries the enum's values in order, so it relies on missing being first, wrongLocation last and no
// gaps between them. An unknown word gives nullopt.
std::optional<Failure> failureFromRaw(const QString &raw) {
    for (int i = int(Failure::missing); i <= int(Failure::wrongLocation); ++i)
        if (rawValue(Failure(i)) == raw)
            return Failure(i);
    return std::nullopt;
}

QString defaultPath() {
    // $HOME as the process sees it: read, write and export agree on it.
    return QDir(QDir::homePath()).filePath(QStringLiteral(".config/tovi/api-token"));
}

TokenResult checkContent(mode_t mode, uid_t owner, uid_t expectedUid, const QByteArray &bytes) {
    if (!S_ISREG(mode))
        return Failure::notRegular;
    if (owner != expectedUid)
        return Failure::wrongOwner;
    // Exact match, special bits included: 0400 is refused just as 0640 is.
    if ((mode & 07777) != 0600)
        return Failure::wrongMode;
    QByteArray b = bytes;
    // One final newline is allowed, as write() adds one: 65 bytes become 64. With a CR LF ending
    // 66 bytes become 65 and are refused.
    if (!b.isEmpty() && b.back() == '\n')
        b.chop(1);
    if (b.size() != tokenLength)
        return Failure::badContent;
    for (char c : b) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return Failure::badContent;
    }
    return QString::fromLatin1(b);
}

TokenResult readOpenFile(int fd, uid_t uid) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Failure::unreadable;
    // Checked before the size and the read, because a folder would otherwise fail in read() and be
    // reported as unreadable.
    if (!S_ISREG(st.st_mode))
        return Failure::notRegular;
    if (st.st_size > tokenLength + 1)
        return Failure::badContent;
    // One byte more than the largest valid file of 65. If the file grows after fstat, 66 bytes
    // arrive, and even without a final newline 65 remain, which checkContent refuses.
    char buf[tokenLength + 2] = {};
    ssize_t n;
    do
        n = ::read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return Failure::unreadable;
    return checkContent(st.st_mode, st.st_uid, uid, QByteArray(buf, int(n)));
}

TokenResult read(const QString &path, uid_t uid) {
    refusedFolder.clear();
    if (hasDocuments(path))
        return Failure::notRegular;
    const QFileInfo info(path);
    int err = 0;
    const auto folder = realPath(info.path(), &err);
    // No folder yet is the normal state before the first token, so it counts as missing and not as
    // an error.
    if (!folder)
        return err == ENOENT ? Failure::missing : Failure::unreadable;
    // Asked again on the resolved path, since a link may lead into such a folder under another
    // name.
    if (hasDocuments(*folder))
        return Failure::notRegular;
    Fd dir(openRoot());
    if (!dir.valid())
        return Failure::unreadable;
    const QStringList parts = components(*folder);
    for (qsizetype i = 0; i < parts.size(); ++i) {
        // The path is already free of links, so one met here was put there after realpath;
        // O_NOFOLLOW makes the open fail instead of following it.
        Fd next(openAt(dir.get(), parts[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        struct stat st {};
        if (!next.valid() || ::fstat(next.get(), &st) != 0 || !folderAllowed(st, uid, i == parts.size() - 1)) {
            refusedFolder = pathOf(parts, i);
            return Failure::badDirectory;
        }
        dir = std::move(next);
    }
    // O_NONBLOCK: a FIFO in the file's place must not hang the main thread.
    Fd file(openAt(dir.get(), info.fileName(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (!file.valid()) {
        if (errno == ENOENT)
            return Failure::missing;
        // ELOOP is what O_NOFOLLOW gives when the last component is a symbolic link.
        if (errno == ELOOP)
            return Failure::notRegular;
        return Failure::unreadable;
    }
    return readOpenFile(file.get(), uid);
}

QString lastRefusedFolder() { return refusedFolder; }

TokenResult readDefault() { return read(defaultPath(), ::getuid()); }

TokenResult generateToken() {
    unsigned char bytes[32];
    size_t got = 0;
    // getrandom may return fewer bytes than asked for, so the loop fills the rest from where it
    // stopped.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Failure::generationFailed;
        }
        got += size_t(n);
    }
    QString token;
    token.reserve(tokenLength);
    static const char digits[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        // High half first, two digits a byte: 0xa7 becomes a7, and 32 bytes give 64 characters.
        token.append(QLatin1Char(digits[b >> 4]));
        token.append(QLatin1Char(digits[b & 0xf]));
    }
    return token;
}

// Nothing at the name is fine and returns success. A link is judged as itself, not by its target.
// Mode and content are not looked at, so a token file with the wrong mode or a damaged token can
// still be replaced.
WriteResult checkExistingFile(int dirFd, uid_t uid) {
    struct stat st {};
    if (::fstatat(dirFd, QFile::encodeName(fileName).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? WriteResult{} : WriteResult{Failure::writeFailed};
    if (!S_ISREG(st.st_mode))
        return Failure::notRegular;
    if (st.st_uid != uid)
        return Failure::wrongOwner;
    return std::nullopt;
}

WriteResult write(const QString &token, const QString &path, uid_t uid) {
    refusedFolder.clear();
    if (!checkContent(S_IFREG | 0600, uid, uid, token.toUtf8()).ok())
        return Failure::badContent;
    if (!path.startsWith(QLatin1Char('/')) || QFileInfo(path).fileName() != fileName
        || QUrl::fromLocalFile(path).toLocalFile() != path || path.endsWith(QLatin1Char('/')) || hasDocuments(path))
        return Failure::notRegular;

    // The deepest existing ancestor; the folders below it are created later.
    QStringList missing;
    QString existing = QFileInfo(path).path();
    // With only /home/u present, the climb from /home/u/.config/tovi prepends tovi, then .config,
    // and stops at /home/u; missing is then .config, tovi in path order.
    for (;;) {
        struct stat st {};
        // lstat also finds a dangling link. The climb stops there, and realPath then fails instead
        // of a folder being made behind the link.
        if (::lstat(QFile::encodeName(existing).constData(), &st) == 0)
            break;
        if (errno != ENOENT)
            return Failure::notRegular;
        if (existing == QLatin1String("/"))
            break;
        missing.prepend(QFileInfo(existing).fileName());
        existing = QFileInfo(existing).path();
    }
    int err = 0;
    const auto resolved = realPath(existing, &err);
    if (!resolved)
        return Failure::notRegular;
    QStringList parts = components(*resolved) + missing;
    if (parts.contains(QStringLiteral("Documents")))
        return Failure::notRegular;

    Fd dir(openRoot());
    if (!dir.valid())
        return Failure::writeFailed;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString &name = parts[i];
        // Only the last two components may be created, and only under the names .config and tovi.
        // A missing home folder is therefore an error.
        const bool lastTwo = i >= parts.size() - 2;
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
        Fd next(openAt(dir.get(), name, flags));
        if (!next.valid() && errno == ENOENT && lastTwo
            && (name == QLatin1String(".config") || name == QLatin1String("tovi"))) {
            // EEXIST means another process made the folder first. It is opened and checked below
            // like any other.
            if (::mkdirat(dir.get(), QFile::encodeName(name).constData(), 0700) != 0 && errno != EEXIST)
                return Failure::writeFailed;
            // Syncs the parent, so that the new folder's entry survives a crash.
            if (::fsync(dir.get()) != 0)
                return Failure::writeFailed;
            next = Fd(openAt(dir.get(), name, flags));
        }
        if (!next.valid())
            return (errno == ELOOP || errno == ENOTDIR) ? Failure::notRegular : Failure::unreadable;
        struct stat st {};
        const bool leaf = i == parts.size() - 1;
        if (::fstat(next.get(), &st) != 0 || !folderAllowed(st, uid, leaf)) {
            refusedFolder = pathOf(parts, i);
            return Failure::badDirectory;
        }
        // Comes after the ownership check, so another user's folder is not changed. It narrows an
        // existing 0755 folder and makes up for a umask that cut bits from mkdirat.
        if (leaf && ::fchmod(next.get(), 0700) != 0)
            return Failure::writeFailed;
        dir = std::move(next);
    }

    if (auto f = checkExistingFile(dir.get(), uid))
        return f;
    // The temporary file lies in the target's own folder, because a rename is atomic only within
    // one file system.
    const QByteArray tmpName =
        QFile::encodeName(QStringLiteral(".api-token.") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    Fd file(openAt(dir.get(), QFile::decodeName(tmpName), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!file.valid())
        return Failure::writeFailed;
    // For failures before the rename only; after it the temporary name is gone and there is
    // nothing to remove.
    auto discard = [&](Failure f) -> WriteResult {
        file.reset();
        ::unlinkat(dir.get(), tmpName.constData(), 0);
        return f;
    };
    // fchmod sets 0600 whatever the umask was. The sync must come before the rename, or a crash
    // could leave the final name with empty or partial content.
    if (!writeAll(file.get(), token.toUtf8() + '\n') || ::fchmod(file.get(), 0600) != 0 || ::fsync(file.get()) != 0)
        return discard(Failure::writeFailed);
    // The target may have changed while the temporary file was written, and renameat would replace
    // a link or another user's file without asking.
    if (auto f = checkExistingFile(dir.get(), uid))
        return discard(*f);
    if (::renameat(dir.get(), tmpName.constData(), dir.get(), QFile::encodeName(fileName).constData()) != 0)
        return discard(Failure::writeFailed);
    if (::fsync(dir.get()) != 0)
        return Failure::writeFailed; // the new token is in place; only the folder sync failed
    return std::nullopt;
}

TokenResult generateAndWrite() {
    TokenResult token = generateToken();
    if (!token.ok())
        return token;
    if (auto f = write(token.token(), defaultPath(), ::getuid()))
        return *f;
    return token;
}

WriteResult writeExport(const QString &token, const QString &path, uid_t uid) {
    if (!checkContent(S_IFREG | 0600, uid, uid, token.toUtf8()).ok())
        return Failure::badContent;
    if (hasDocuments(path))
        return Failure::notRegular;
    // The checks an in-place export made on its target, then the atomic
    // write: a failure leaves the live token file as it was.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        // A second hard link would keep the old content after the rename, so such a file is
        // refused.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
            return Failure::notRegular;
        if (st.st_uid != uid)
            return Failure::wrongOwner;
        // The rename needs write permission on the folder only, so without this test a read-only
        // file would be replaced too.
        if ((st.st_mode & S_IWUSR) == 0)
            return Failure::wrongMode;
    } else if (errno != ENOENT) {
        return Failure::writeFailed;
    }
    return write(token, path, uid);
}

WriteResult exportTo(const QString &token, const QString &pickedLocalPath) {
    // Compared as text: another spelling of the same path, such as one with a double slash, is
    // refused.
    if (pickedLocalPath != defaultPath())
        return Failure::wrongLocation;
    return writeExport(token, pickedLocalPath, ::getuid());
}

bool tokensMatch(const QString &presented, const QString &stored) {
    const QByteArray a = presented.toUtf8();
    const QByteArray b = stored.toUtf8();
    // The length difference goes into diff instead of returning early, so the loop runs 64 steps
    // for any input; bytes past an end count as 0.
    unsigned diff = a.size() != b.size() ? 1u : 0u;
    for (int i = 0; i < tokenLength; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= unsigned(x ^ y);
    }
    // The length test is needed as well: two empty strings leave diff at 0, and so do two 65-byte
    // strings that differ only in the last byte.
    return a.size() == tokenLength && diff == 0;
}

} // namespace tovi::APITokenFile
