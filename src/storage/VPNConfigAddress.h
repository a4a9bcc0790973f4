#pragma once

#include "storage/VPNProfile.h"

#include <QList>
#include <QString>
#include <exception>
#include <optional>
#include <variant>

namespace tovi {

// Reading and rewriting the server address inside configuration texts.
// Everything here is a pure function and may run on any thread.
namespace VPNConfigAddress {

// Raised by the functions below; callers show their own message.
enum class Failure { invalidAddress, invalidConfig };

class FailureError : public std::exception {
public:
    explicit FailureError(Failure f) : failure(f) {}
    const char *what() const noexcept override;
    Failure failure;
};

// A half-open range [start, end) of UTF-16 offsets within one line.
struct Range {
    qsizetype start = 0;
    qsizetype end = 0;
    qsizetype length() const { return end - start; }
    bool operator==(const Range &) const = default;
};

struct Token {
    QString value; // quotes removed, escapes resolved
    Range range;   // from an opening quote/backslash to a closing quote
};

struct Remote {
    int index = 0; // line number in the text split at line feeds
    QList<Token> tokens;
};

struct HostPort {
    QString host;
    std::optional<QString> port; // as written
    bool operator==(const HostPort &) const = default;
};

// Each throws FailureError as documented.
VPNProfile rewrite(const VPNProfile &profile, const QString &address);
HostPort parse(const QString &address);
QString hostPort(const QString &host, const std::optional<QString> &port);
QList<Token> tokenize(const QString &line);
HostPort address(const QList<Token> &remoteTokens);
QList<Remote> remotes(const QString &config);

// The value of the first Endpoint line, host and port as written (possibly
// empty); none without an Endpoint line. This is what a profile's
// serverAddress holds for a WireGuard text.
std::optional<QString> endpointHost(const QString &config);
// The host part alone of that value (no brackets, no port); none when there
// is no Endpoint line or its value is empty or not a valid address. For
// comparing with a bare host name such as a node's reported address.
std::optional<QString> endpointHostName(const QString &config);
std::optional<Range> endpointValueRange(const QString &line);

// True when any code point of text has one of the given categories'
// membership as decided by the predicate.
bool containsAny(const QString &text, bool (*inSet)(char32_t));
bool isControlCharacter(char32_t c); // Unicode Cc and Cf

} // namespace VPNConfigAddress

} // namespace tovi
