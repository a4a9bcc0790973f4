/*
 * Keeps per-node registration records as JSON in the user defaults, with the preshared keys split
 * off into the keychain. Saving cuts each PresharedKey value out of the configuration and stores
 * the values as an ordered array under an entry derived from the record's key; loading counts the
 * emptied lines and fills them again in the same order. The two halves belong together, so a
 * mismatch makes the whole record unreadable. usableStoredRegistration() adds the checks that tie
 * a record to the present environment and device key.
 */
#include "nodes/manage/HostedStoredRegistration.h"

#include "nodes/HostedDeviceKey.h"
#include "nodes/HostedNodeDefaults.h"
#include "nodes/HostedWGConfig.h"
#include "nodes/ToviAPI.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"
#include "storage/Keychain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace tovi {

QString hostedRegistrationKey(qint64 nodeId) { return hostedRegistrationPrefix + QString::number(nodeId); }
QString hostedRegistrationPendingKey(qint64 nodeId) { return hostedRegistrationPendingPrefix + QString::number(nodeId); }
QString hostedClientPkKey(qint64 nodeId) { return hostedClientPkPrefix + QString::number(nodeId); }

QString hostedRegistrationEnv() {
    return ToviAPI::shared().useDevServer() ? QStringLiteral("DEV") : QStringLiteral("PROD");
}

namespace {

// The keychain entry of the record stored under `key`.
QString pskEntry(const QString &key) {
    // "tovi.hostedRegistration.7" maps to "hosted_registration_psk.7".
    const QString node = key.startsWith(hostedRegistrationPrefix) ? key.mid(hostedRegistrationPrefix.size()) : key;
    return hostedRegistrationPskPrefix + node;
}

// Where the "=" of a PresharedKey line is; -1 for any other line.
qsizetype pskEquals(const QString &line) {
    // The first "=" is the separator; base64 padding further along belongs to the value.
    const qsizetype eq = line.indexOf(u'=');
    if (eq < 0 || hostedwg::trimBlanks(line.left(eq)).trimmed().toLower() != QLatin1String("presharedkey"))
        return -1;
    return eq;
}

// The configuration with every PresharedKey value cut off after its "=",
// and the cut-off texts in order (line ends included, so they go back
// byte for byte).
std::pair<QString, QStringList> withoutPresharedKeys(const QString &conf) {
    QStringList lines = conf.split(u'\n');
    QStringList values;
    for (QString &line : lines) {
        const qsizetype eq = pskEquals(line);
        if (eq < 0)
            continue;
        // "PresharedKey = abc" becomes "PresharedKey =" and the value " abc", leading blank
        // included. An empty value is recorded too, which keeps the count equal to the number of
        // emptied lines.
        values << line.mid(eq + 1);
        line.truncate(eq + 1);
    }
    return {lines.join(u'\n'), values};
}

// Reverses withoutPresharedKeys(). Gives nothing when lines were emptied but their values are
// absent, differ in number or are not strings.
std::optional<QString> withPresharedKeys(const QString &conf, const QString &key) {
    QStringList lines = conf.split(u'\n');
    qsizetype cut = 0;
    for (const QString &line : std::as_const(lines)) {
        const qsizetype eq = pskEquals(line);
        // Only a line that ends right at its "=" was emptied; one that still has text after it is
        // left as it is.
        if (eq >= 0 && eq + 1 == line.size())
            ++cut;
    }
    // With no emptied line the keychain is not read at all.
    if (cut == 0)
        return conf;
    const std::optional<QByteArray> stored = Keychain::shared().data(pskEntry(key));
    if (!stored)
        return std::nullopt;
    // Unreadable JSON yields an empty array, which the count check then refuses because `cut` is
    // at least 1 here.
    const QJsonArray values = QJsonDocument::fromJson(*stored).array();
    if (values.size() != cut)
        return std::nullopt;
    qsizetype next = 0;
    for (QString &line : lines) {
        const qsizetype eq = pskEquals(line);
        if (eq < 0 || eq + 1 != line.size())
            continue;
        // The test above is the one that produced `cut`, so `next` stays within the array.
        const QJsonValue v = values.at(next++);
        if (!v.isString())
            return std::nullopt;
        line += v.toString();
    }
    return lines.join(u'\n');
}

// Absent data, malformed JSON and a top-level value that is not an object all give the same empty
// result.
std::optional<QJsonObject> recordObject(const QString &key, const UserDefaults &defaults) {
    const std::optional<QByteArray> data = defaults.data(key);
    if (!data)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(*data, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

// A missing key reads as undefined, so it fails this test just as a value of the wrong type does.
bool hasStrings(const QJsonObject &o, std::initializer_list<const char *> keys) {
    for (const char *k : keys)
        if (!o.value(QLatin1String(k)).isString())
            return false;
    return true;
}

QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

std::optional<HostedStoredRegistration> loadStored(const QString &key, UserDefaults &defaults) {
    const std::optional<QJsonObject> o = recordObject(key, defaults);
    if (!o || !hasStrings(*o, {"env", "clientPk", "conf"}) || !o->value(QLatin1String("beFirst")).isBool())
        return std::nullopt;
    HostedStoredRegistration r;
    r.env = o->value(QLatin1String("env")).toString();
    r.clientPk = o->value(QLatin1String("clientPk")).toString();
    r.beFirst = o->value(QLatin1String("beFirst")).toBool();
    // Comes after the field checks, so a malformed record never causes a keychain read.
    const std::optional<QString> conf = withPresharedKeys(o->value(QLatin1String("conf")).toString(), key);
    if (!conf)
        return std::nullopt;
    r.conf = *conf;
    return r;
}

} // namespace

std::optional<HostedStoredRegistration> loadStoredRegistration(qint64 nodeId, UserDefaults &defaults) {
    return loadStored(hostedRegistrationKey(nodeId), defaults);
}

// Applies the same field checks as loadStored() but skips the keychain, so it can still answer
// when the preshared keys cannot be restored.
std::optional<QString> storedRegistrationEnv(qint64 nodeId, const UserDefaults &defaults) {
    const std::optional<QJsonObject> o = recordObject(hostedRegistrationKey(nodeId), defaults);
    if (!o || !hasStrings(*o, {"env", "clientPk", "conf"}) || !o->value(QLatin1String("beFirst")).isBool())
        return std::nullopt;
    return o->value(QLatin1String("env")).toString();
}

// The keychain is written before the defaults. If it refuses the values, the function returns
// before the record is touched.
void saveStoredRegistration(const HostedStoredRegistration &registration, const QString &key, UserDefaults &defaults) {
    const auto [conf, values] = withoutPresharedKeys(registration.conf);
    Keychain &keychain = Keychain::shared();
    if (values.isEmpty()) {
        // This configuration has no PresharedKey line, so values kept for an earlier one under the
        // same key are no longer needed.
        keychain.removeEventually(pskEntry(key));
    } else if (!keychain.set(QJsonDocument(QJsonArray::fromStringList(values)).toJson(QJsonDocument::Compact),
                             pskEntry(key))) {
        // Never in the clear, and never a record that cannot be used.
        AppLogger::warning(QStringLiteral("[HostedPeerRegistration] Stored registration not saved; secrets storage unavailable"));
        return;
    }
    const QJsonObject o{{QStringLiteral("env"), registration.env},
                        {QStringLiteral("clientPk"), registration.clientPk},
                        {QStringLiteral("conf"), conf},
                        {QStringLiteral("beFirst"), registration.beFirst}};
    defaults.setValue(key, compact(o));
}

void removeStoredRegistration(qint64 nodeId, UserDefaults &defaults) {
    const QString key = hostedRegistrationKey(nodeId);
    defaults.remove(key);
    Keychain::shared().removeEventually(pskEntry(key));
}

// Has to run while the records still exist: the entries to remove are worked out from the record
// keys found in `defaults`.
void removeStoredRegistrationSecrets(UserDefaults &defaults) {
    for (const QString &key : defaults.keys(hostedRegistrationPrefix))
        Keychain::shared().removeEventually(pskEntry(key));
}

void removeAllStoredRegistrations(UserDefaults &defaults) {
    // The prefix ends in a dot, so "tovi.hostedRegistrationPending." keys do not fall under it.
    for (const QString &key : defaults.keys(hostedRegistrationPrefix)) {
        defaults.remove(key);
        Keychain::shared().removeEventually(pskEntry(key));
    }
}

// A record lacking either string counts as not pending, which also makes markBackendFirst() return
// false.
std::optional<HostedRegistrationPending> HostedStoredRegistrationStore::pending(const QString &key) const {
    const std::optional<QJsonObject> o = recordObject(key, defaults);
    if (!o || !hasStrings(*o, {"env", "clientPk"}))
        return std::nullopt;
    return HostedRegistrationPending{o->value(QLatin1String("env")).toString(),
                                     o->value(QLatin1String("clientPk")).toString()};
}

void HostedStoredRegistrationStore::savePending(const HostedRegistrationPending &record, const QString &key) {
    defaults.setValue(key, compact(QJsonObject{{QStringLiteral("env"), record.env},
                                               {QStringLiteral("clientPk"), record.clientPk}}));
}

// Needs three things: a pending record for the node, a full tunnel, and a stored registration that
// loads completely.
bool HostedStoredRegistrationStore::markBackendFirst(qint64 nodeId, bool isFullTunnel) {
    if (!pending(hostedRegistrationPendingKey(nodeId)) || !isFullTunnel)
        return false;
    // The full load is needed because saving rewrites the whole record: the preshared keys are put
    // back here and split off again by the save.
    std::optional<HostedStoredRegistration> stored = loadStoredRegistration(nodeId, defaults);
    if (!stored)
        return false;
    stored->beFirst = true;
    saveStoredRegistration(*stored, hostedRegistrationKey(nodeId), defaults);
    return true;
}

} // namespace tovi

namespace tovi {

// Each check can only reject; the record itself is neither changed nor removed, so one refused now
// may pass later, for instance when its environment is selected again.
std::optional<HostedStoredRegistration> usableStoredRegistration(qint64 nodeId) {
    std::optional<HostedStoredRegistration> r = loadStoredRegistration(nodeId, UserDefaults::shared());
    if (!r || r->env != hostedRegistrationEnv())
        return std::nullopt;
    const std::optional<QString> key = hostedDevicePublicKey();
    // The registration is bound to the device key it was made with. An empty key is refused
    // separately, since two empty strings would compare equal.
    if (!key || r->clientPk.isEmpty() || r->clientPk != *key)
        return std::nullopt;
    if (HostedNodeDefaults::loadPeerSyncNeededNodeIds().contains(nodeId))
        return std::nullopt;
    // Parsing serves only as a test; the caller receives the configuration text as stored.
    if (!parseHostedWGConfig(r->conf))
        return std::nullopt;
    return r;
}

} // namespace tovi
