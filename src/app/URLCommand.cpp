/*
 * Splits a command URL into its raw parts and runs the connect it may ask for. evaluateURLCommand
 * reads the stored token, compares the presented one with it, and only then looks at the command
 * and its id, so nothing starts without a match. The connects go through URLCommandActions: the
 * app's own set first asks refusedForService whether the tunnel service is ready, and a caller may
 * pass a different set.
 */
#include "app/URLCommand.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/SystemExtMgr.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"
#include "vpn/VPNMgr.h"

#include <QPointer>
#include <QRegularExpression>
#include <QUrl>
#include <limits>

namespace tovi {

namespace {

QString decode(QStringView part) {
    // Percent-decoding only: a "+" in a value is a sign, not a space.
    return QUrl::fromPercentEncoding(part.toUtf8());
}

// The first of several items with the same name wins: "id=1&id=2" gives 1. The pointer is into
// `items` and lives no longer than that list.
const URLQueryItem *firstItem(const QList<URLQueryItem> &items, QLatin1String name) {
    for (const auto &item : items)
        if (item.name == name)
            return &item;
    return nullptr;
}

} // namespace

RawCommandURL parseCommandURL(const QString &text) {
    RawCommandURL out;
    QStringView rest(text);
    const qsizetype colon = rest.indexOf(QLatin1Char(':'));
    const qsizetype firstDelim = rest.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
    // A colon ends a scheme only when it comes before any "/", "?" or "#"; "a/b:c" therefore
    // returns with all parts empty, as does a text starting with ":".
    if (colon <= 0 || (firstDelim >= 0 && firstDelim < colon))
        return out;
    out.scheme = rest.left(colon).toString();
    rest = rest.mid(colon + 1);
    // The fragment goes before the query is looked for, so a "?" behind the "#" does not start
    // one.
    const qsizetype hash = rest.indexOf(QLatin1Char('#'));
    if (hash >= 0)
        rest = rest.left(hash);
    QStringView query;
    const qsizetype q = rest.indexOf(QLatin1Char('?'));
    if (q >= 0) {
        query = rest.mid(q + 1);
        rest = rest.left(q);
    }
    if (rest.startsWith(QLatin1String("//"))) {
        QStringView authority = rest.mid(2);
        const qsizetype slash = authority.indexOf(QLatin1Char('/'));
        if (slash >= 0)
            authority = authority.left(slash);
        // User info goes first, then the port: "u@h:80" becomes "h:80" and then "h". A host
        // starting with "[" is left whole, since the colons of an IPv6 literal would pass for the
        // port's.
        const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
        if (at >= 0)
            authority = authority.mid(at + 1);
        const qsizetype port = authority.lastIndexOf(QLatin1Char(':'));
        if (port >= 0 && !authority.startsWith(QLatin1Char('[')))
            authority = authority.left(port);
        out.host = decode(authority);
    }
    if (q >= 0 && !query.isEmpty()) {
        // Split first and decode afterwards, so an escaped "&" or "=" stays inside its name or
        // value. Only the first "=" separates: "a=b=c" gives the name "a" and the value "b=c".
        for (QStringView pair : query.split(QLatin1Char('&'))) {
            if (pair.isEmpty())
                continue;
            const qsizetype eq = pair.indexOf(QLatin1Char('='));
            if (eq < 0)
                out.items.append({decode(pair), std::nullopt});
            else
                out.items.append({decode(pair.left(eq)), decode(pair.mid(eq + 1))});
        }
    }
    return out;
}

namespace {

// The window's rule: no connect goes to a tunnel service that is not ready.
// The refusal stands in the window's banner, as the window's own does, until
// the service is ready: a service answering for the first time was never
// found away, so nothing else would take it back.
bool refusedForService(const QString &what) {
    if (VPNMgr::isServiceReady())
        return false;
    AppLogger::info(QStringLiteral("[URL] Tunnel service not ready; ignoring connect: ") + what);
    VPNMgr &mgr = VPNMgr::shared();
    const QString text = VPNMgr::serviceNotRespondingText();
    mgr.setErrorMsg(text);
    // One watcher serves all refusals: while it exists, a further refusal only sets the banner
    // again instead of adding three more connections.
    static QPointer<QObject> watch;
    if (watch)
        return true;
    watch = new QObject(&mgr);
    const auto ready = [text] {
        if (!VPNMgr::isServiceReady())
            return;
        VPNMgr &m = VPNMgr::shared();
        // Another error may have taken the banner since; only the text set here is withdrawn.
        if (m.errorMsg() == text)
            m.setErrorMsg(std::nullopt);
        if (watch)
            watch->deleteLater();
    };
    QObject::connect(&VpnPreferences::shared(), &VpnPreferences::serviceStateKnown, watch, ready);
    QObject::connect(&VpnPreferences::shared(), &VpnPreferences::serviceAvailabilityChanged, watch, ready);
    QObject::connect(&SystemExtMgr::shared(), &SystemExtMgr::isActivatedChanged, watch, ready);
    return true;
}

} // namespace

// The connect actions return nothing, so a connect refused here still gives evaluateURLCommand's
// caller the same result as one that was started.
URLCommandActions URLCommandActions::app() {
    return {[](qint64 id) {
                if (!refusedForService(QStringLiteral("Node#") + QString::number(id)))
                    AppDelegate::connectNode(id);
            },
            [] {
                if (!refusedForService(QStringLiteral("last used profile")))
                    AppState::shared().connectLastUsed();
            },
            [] { return APITokenFile::readDefault(); }};
}

namespace APITokenFile {

std::optional<qint64> parseNodeId(const QString &text) {
    if (text.isEmpty())
        return std::nullopt;
    qsizetype i = 0;
    bool negative = false;
    if (text[0] == QLatin1Char('+') || text[0] == QLatin1Char('-')) {
        negative = text[0] == QLatin1Char('-');
        i = 1;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulate negatively so that the minimum fits.
    qint64 value = 0;
    constexpr qint64 minV = std::numeric_limits<qint64>::min();
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int d = c - u'0';
        // Tests value * 10 - d >= minV without computing it. At value -922337203685477580 the
        // digit 8 gives a bound of -922337203685477580 and passes, reaching the minimum exactly;
        // the digit 9 gives -922337203685477579 and is refused.
        if (value < (minV + d) / 10)
            return std::nullopt;
        value = value * 10 - d;
    }
    if (negative)
        return value;
    // The minimum has no positive counterpart: "-9223372036854775808" is accepted, the same digits
    // without the minus are not.
    if (value == minV)
        return std::nullopt;
    return -value;
}

URLCommandResult evaluateURLCommand(const QString &command, const QList<URLQueryItem> &items) {
    return evaluateURLCommand(command, items, URLCommandActions::app());
}

URLCommandResult evaluateURLCommand(const QString &command, const QList<URLQueryItem> &items,
                                    const URLCommandActions &actions) {
    const URLQueryItem *token = firstItem(items, QLatin1String("token"));
    const TokenResult stored = actions.readToken();
    if (!stored.ok())
        return URLCommandResult::rejected(stored.failure());
    // A "token" item without "=" has no value and is rejected just like a wrong token.
    if (!token || !token->value || !tokensMatch(*token->value, stored.token()))
        return URLCommandResult::rejected(Failure::badContent);
    if (command != QLatin1String("connect"))
        return {URLCommandResult::Kind::unknown};
    // An id that is absent, has no value or does not parse falls through to the last used
    // connection.
    if (const URLQueryItem *id = firstItem(items, QLatin1String("id")); id && id->value) {
        if (const auto nodeId = parseNodeId(*id->value)) {
            actions.connectNode(*nodeId);
            return {URLCommandResult::Kind::connectNode, Failure::badContent, *nodeId};
        }
    }
    actions.connectLastUsed();
    return {URLCommandResult::Kind::handled};
}

} // namespace APITokenFile

} // namespace tovi
