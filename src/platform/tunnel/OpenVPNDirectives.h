#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace tovi {

// One directive of an OpenVPN configuration as openvpn itself reads it: the
// name with a leading "--" removed, the arguments with quotes and escapes
// resolved. An inline block `<tag>…</tag>` is a directive named `tag` whose
// single argument is the block's text (every line with its "\n"); a
// `<connection>` block also carries its own directives, parsed the same way.
struct OpenVPNDirective {
    QString name;
    QStringList args;
    int line = 0;          // 1-based line of the directive or of the opening tag
    bool isInline = false; // came from a `<tag>` block
    QList<OpenVPNDirective> children; // directives inside a <connection> block

    QString inlineText() const { return isInline && !args.isEmpty() ? args.first() : QString(); }
    bool operator==(const OpenVPNDirective &) const = default;
};

} // namespace tovi

// Moved in memory when a list grows, never copied: large profiles hold
// tens of thousands of directives.
Q_DECLARE_TYPEINFO(tovi::OpenVPNDirective, Q_RELOCATABLE_TYPE);

namespace tovi {

// Why a configuration was refused. `directive` is empty for problems that are
// not tied to one directive (syntax); `message` names the directive and the line.
struct OpenVPNDirectiveError {
    enum class Kind {
        Syntax,    // unbalanced quotes, bad escape, missing end tag, over-long line
        Forbidden, // runs a program, loads code, opens a management channel, writes a file
        FilePath,  // a file-taking directive given a path instead of an inline block
        Unknown,   // not on the allow-list of client directives
    };
    Kind kind = Kind::Syntax;
    QString directive;
    int line = 0;
    QString message;
};

// A directive that is accepted but left out of what openvpn is given:
// obsolete or Windows-only options openvpn 2.6 would warn or fail on, what
// the daemon decides itself, and file lines a later inline block overrides.
struct OpenVPNDroppedDirective {
    QString directive;
    int line = 0;
    QString reason;
    bool operator==(const OpenVPNDroppedDirective &) const = default;
};

// The policy for OpenVPN configuration texts, shared by the profile importer
// and the tunnel daemon. The text comes from outside and openvpn runs as
// root, so only an allow-list of client directives passes; everything that
// runs a program, loads code, opens a management channel, writes a file or
// names a file path is refused with an error naming the directive and line.
class OpenVPNDirectives {
public:
    enum class Kind {
        Allowed,    // a client directive with no file or program behind it
        InlineOnly, // takes a file: accepted only as an inline block (or without argument where that means a prompt)
        Forbidden,
        Unknown,
        Dropped,    // accepted, never handed to openvpn (droppedReason() says why)
    };

    struct Result {
        QList<OpenVPNDirective> directives;
        std::optional<OpenVPNDirectiveError> error;
        bool ok() const { return !error.has_value(); }
    };

    // Splits the text into directives and inline blocks exactly the way
    // openvpn 2.6 reads a configuration file; no policy is applied.
    static Result parse(const QString &text);

    // parse() followed by the policy: the first refused directive (in file
    // order, <connection> contents included) is the error. A "ca [inline]"
    // style marker next to its block is dropped from the directives.
    static Result check(const QString &text);

    // parse() followed by the policy, collecting every refusal instead of
    // stopping at the first, and the directives it leaves out. `directives`
    // is what remains to be handed to openvpn: dropped directives, "[inline]"
    // markers and overridden file lines are gone, "setenv opt X" is read as X.
    struct Review {
        QList<OpenVPNDirective> directives;
        QList<OpenVPNDirectiveError> errors; // file order
        QList<OpenVPNDroppedDirective> dropped;
        bool ok() const { return errors.isEmpty(); }
    };
    static Review review(const QString &text);
    // The same for a text parse() has read already; without
    // `keepDirectives` only the errors and the dropped directives are filled
    // in (less memory for a large profile when nothing is to be rendered).
    static Review review(const Result &parsed, bool keepDirectives = true);

    // The policy for one parsed directive (inside a <connection> block when
    // `inConnection`); nothing when it is acceptable.
    static std::optional<OpenVPNDirectiveError> checkDirective(const OpenVPNDirective &d, bool inConnection = false);

    static Kind kind(const QString &name);
    // Why a forbidden directive is refused ("runs a program", ...); empty otherwise.
    static QString forbiddenReason(const QString &name);

    // "http-proxy host port <file> [method]": whether the third argument
    // names a credentials file (rather than asking for them on demand).
    static bool namesProxyCredentialsFile(const OpenVPNDirective &d);

    // Why a dropped directive is left out; empty for other directives.
    static QString droppedReason(const QString &name);

    static const QStringList &allowedDirectives();
    static const QStringList &droppedDirectives();
    static const QStringList &forbiddenDirectives();
    // Directives that take a file; only their inline blocks are accepted.
    static const QStringList &fileDirectives();
    // Tags openvpn accepts as inline blocks (the file directives, `peer-fingerprint` and `connection`).
    static const QStringList &inlineTags();

    // Writes directives back as configuration text that openvpn reads into
    // exactly these directives (every argument quoted). Fails when openvpn
    // could not read the result the same way (over-long lines, a line that
    // would close an inline block early).
    struct Rendered {
        QString text;
        std::optional<OpenVPNDirectiveError> error;
        bool ok() const { return !error.has_value(); }
    };
    static Rendered render(const QList<OpenVPNDirective> &directives);

    // Longest directive line, in bytes without its newline, that openvpn
    // reads whole (it reads 256-byte buffers and calls 255 bytes too long).
    static constexpr int maxLineBytes = 253;
    // Most tokens openvpn keeps from one line.
    static constexpr int maxTokens = 16;
};

} // namespace tovi
