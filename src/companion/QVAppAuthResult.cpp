/*
 * Checks a pairing answer field by field and stops at the first mismatch, so a result exists only
 * when the whole answer fits the selection. Permissions are compared for equality: an extra grant
 * fails just as a missing one does. The caller must pass the same selection that the handshake
 * sent.
 */
#include "companion/QVAppAuthResult.h"

namespace tovi {

namespace {

const QString *stringAt(const MsgValue::Map &m, const char *key) {
    const MsgValue *v = MsgValue::find(m, QLatin1String(key));
    return v ? v->asString() : nullptr;
}

// None covers both a missing entry and one that does not convert, so callers need a single test.
std::optional<QStringList> stringList(const MsgValue *v) { return v ? v->toStringList() : std::nullopt; }

const MsgValue *entry(const MsgValue::Map &m, const char *key) { return MsgValue::find(m, QLatin1String(key)); }

} // namespace

std::optional<QVAppAuthResult> QVAppAuthResult::parse(const MsgValue::Map &payload,
                                                      const QVPairingSelection &selection) {
    const QString *status = stringAt(payload, "status");
    if (!status || *status != QLatin1String("done"))
        return std::nullopt;
    const QString *appId = stringAt(payload, "app_id");
    if (!appId || appId->isEmpty())
        return std::nullopt;
    const QString *veskId = stringAt(payload, "vesk_id");
    if (!veskId || veskId->isEmpty())
        return std::nullopt;
    // Unlike the two ids, the nickname may be empty; it only has to be a string.
    const QString *nickname = stringAt(payload, "user_nickname");
    if (!nickname)
        return std::nullopt;

    const auto caps = stringList(entry(payload, "capabilities"));
    if (!caps)
        return std::nullopt;
    const QSet<QString> granted(caps->begin(), caps->end());
    QSet<QString> required{QStringLiteral("sso")};
    if (selection.syncsAppData)
        required.insert(QStringLiteral("app_data"));
    if (selection.readsTwoFA)
        required.insert(QStringLiteral("ap"));
    // The size test catches duplicates that the set hides. For two-factor access alone the
    // required set is {sso, ap}, and the list sso, ap, ap has three entries against two, so it is
    // refused.
    if (caps->size() != granted.size() || granted != required)
        return std::nullopt;

    const MsgValue *apAccess = entry(payload, "ap_access");
    if (!selection.readsTwoFA) {
        // The mere presence of this entry fails the answer when two-factor access was not
        // requested, whatever it contains.
        if (apAccess)
            return std::nullopt;
    } else {
        // Two-factor access must be limited to the "2fa" scope, never the whole vault.
        if (!apAccess || !apAccess->asMap())
            return std::nullopt;
        const MsgValue *full = apAccess->find(QStringLiteral("full_access"));
        // The flag must be present, be a boolean and be false. A missing flag is not read as
        // false.
        if (!full || !full->asBool() || *full->asBool())
            return std::nullopt;
        const auto scopes = stringList(apAccess->find(QStringLiteral("scopes")));
        // Compared as a list, so a second scope or a repeated "2fa" is refused too.
        if (!scopes || *scopes != QStringList{QStringLiteral("2fa")})
            return std::nullopt;
    }
    return QVAppAuthResult{*appId, *veskId, *nickname, granted};
}

std::optional<std::pair<QString, QString>> pairedAppIdentity(const std::optional<QString> &veskId,
                                                             const std::optional<QString> &appId,
                                                             bool isAppConnection) {
    if (!isAppConnection || !veskId || veskId->isEmpty() || !appId || appId->isEmpty())
        return std::nullopt;
    return std::make_pair(*veskId, *appId);
}

} // namespace tovi
