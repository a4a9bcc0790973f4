#pragma once

#include <QList>
#include <QString>
#include <optional>
#include <sys/types.h>

namespace tovi {

// The token that lets other local programs send URL commands, kept in one
// private file: ~/.config/tovi/api-token (other programs read it there, so
// the path ignores XDG_CONFIG_HOME). Every operation walks the path with
// descriptor-relative opens that never follow a link and checks owner, type
// and mode on the opened descriptors. Failures are values, never logged here.
namespace APITokenFile {

enum class Failure {
    missing,
    notRegular,
    wrongOwner,
    wrongMode,
    badContent,
    unreadable,
    generationFailed,
    writeFailed,
    badDirectory,
    wrongLocation,
};

// The word written into log lines, e.g. "token_file_missing".
QString rawValue(Failure f);
std::optional<Failure> failureFromRaw(const QString &raw);

// The token, or exactly one failure.
class TokenResult {
public:
    TokenResult(QString token) : m_token(std::move(token)) {}
    TokenResult(Failure f) : m_failure(f) {}
    bool ok() const { return !m_failure; }
    const QString &token() const { return m_token; }
    Failure failure() const { return *m_failure; }

private:
    QString m_token;
    std::optional<Failure> m_failure;
};

// A write's outcome: nothing means success.
using WriteResult = std::optional<Failure>;

// $HOME/.config/tovi/api-token, the one path read, written and exported to.
QString defaultPath();

// The folder that the last `badDirectory` failure of this thread refused.
QString lastRefusedFolder();

TokenResult readDefault();
TokenResult read(const QString &path, uid_t uid);
TokenResult generateToken();
WriteResult write(const QString &token, const QString &path, uid_t uid);
TokenResult generateAndWrite();
// Export to a file the user picked; only the token file itself is accepted,
// and it is replaced atomically like any write.
WriteResult exportTo(const QString &token, const QString &pickedLocalPath);
WriteResult writeExport(const QString &token, const QString &path, uid_t uid);

TokenResult checkContent(mode_t mode, uid_t owner, uid_t expectedUid, const QByteArray &bytes);
TokenResult readOpenFile(int fd, uid_t uid);
WriteResult checkExistingFile(int dirFd, uid_t uid);

// Constant-time comparison of a presented token with the stored one: true
// only for exactly 64 equal bytes.
bool tokensMatch(const QString &presented, const QString &stored);

} // namespace APITokenFile

} // namespace tovi
