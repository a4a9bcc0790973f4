/*
 * Moves the secrets of VPN profiles out of their config text into one keychain bundle per profile,
 * and puts them back when the config is needed. The prepare methods strip the text, leave marker
 * lines with ids for preshared keys and OpenVPN blocks, and merge what they found into the stored
 * bundle. The resolve methods look the ids up again and refuse a config with a secret missing.
 * When a lenient prepare cannot write, the new secrets wait in a process-wide map that later reads
 * and writes lay over the stored bundle. Changes written to the keychain queue a notice for cloud
 * sync.
 */
#include "storage/ProfileSecretStore.h"

#include "base/Shared.h"
#include "companion/services/ToviCloudState.h"
#include "storage/AppLogger.h"
#include "storage/Keychain.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>

// GCC 12 misreads copies of std::optional<QString> members as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tovi {

namespace {

using Bundle = ProfileSecretStore::SecretBundle;

// Secrets a lenient prepare could not write: kept for this process only and
// merged over the stored bundle until a write succeeds.
struct Held {
    // Decides which half of a bundle applyHeld() changes: the OpenVPN blocks or the WireGuard
    // keys.
    VPNProtocol protocol = VPNProtocol::wireGuard;
    // Unset means that the stored key, if there is one, stays in force.
    std::optional<QString> privateKey;
    QMap<QString, QString> presharedKeys;
    QMap<QString, QString> blocks;
    QSet<QString> referenced; // marker ids of the latest stored text
};

// Held secrets by profile id. Each call takes the lock by itself and get() hands out a copy, so a
// change counts only once put() has stored it.
class HeldProfileSecrets {
public:
    std::optional<Held> get(const QUuid &id) {
        QMutexLocker l(&mutex);
        return map.contains(id) ? std::optional<Held>(map.value(id)) : std::nullopt;
    }
    void put(const QUuid &id, const Held &h) {
        QMutexLocker l(&mutex);
        map.insert(id, h);
    }
    void drop(const QUuid &id) {
        QMutexLocker l(&mutex);
        map.remove(id);
    }
    QSet<QUuid> ids() {
        QMutexLocker l(&mutex);
        const auto keys = map.keys();
        return QSet<QUuid>(keys.begin(), keys.end());
    }

private:
    QMutex mutex;
    QHash<QUuid, Held> map;
};

HeldProfileSecrets &held() {
    return SharedInstances::get<HeldProfileSecrets>([] { return std::make_unique<HeldProfileSecrets>(); });
}

QString newMarkerId() {
    return uuidText(QUuid::createUuid());
}

// Trimming also takes off the CR of a CR LF line, which would otherwise become part of the id and
// make the lookup fail. A bare prefix without an id is no marker.
std::optional<QString> markerId(const QString &line, const QString &prefix) {
    const QString t = line.trimmed();
    if (!t.startsWith(prefix) || t.size() == prefix.size())
        return std::nullopt;
    return t.mid(prefix.size());
}

// (lower-cased key, value) of a "key = value" line; keys and values trimmed
// of blanks and tabs only.
std::optional<std::pair<QString, QString>> keyValue(const QString &line) {
    // Splitting at the first '=' leaves the padding of a base64 key in the value: "PrivateKey =
    // abc=" gives "privatekey" and "abc=".
    const qsizetype eq = line.indexOf(u'=');
    if (eq < 0)
        return std::nullopt;
    return std::make_pair(trimBlanksTabs(line.left(eq)).toLower(), trimBlanksTabs(line.mid(eq + 1)));
}

// Copies the entries whose key is in `keep`; an empty set gives an empty map.
template <class Map>
Map filtered(const Map &m, const QSet<QString> &keep) {
    Map out;
    for (auto it = m.begin(); it != m.end(); ++it)
        if (keep.contains(it.key()))
            out.insert(it.key(), it.value());
    return out;
}

// Stored entries that the latest text no longer names are dropped first, then the held ones go in
// and win on an equal id. With A and B stored, B and C referenced and C held, the result is B and
// C. The fields of the other protocol stay as they are.
Bundle applyHeld(Bundle base, const Held &h) {
    if (h.protocol == VPNProtocol::openVPN) {
        base.openVPNBlocks = filtered(base.openVPNBlocks, h.referenced);
        base.openVPNBlocks.insert(h.blocks);
    } else {
        if (h.privateKey)
            base.wgPrivateKey = h.privateKey;
        base.wgPresharedKeys = filtered(base.wgPresharedKeys, h.referenced);
        base.wgPresharedKeys.insert(h.presharedKeys);
    }
    return base;
}

// A bundle that does not parse is logged and then looks to the caller like no bundle at all.
std::optional<Bundle> decodeLogged(const QByteArray &bytes) {
    QString why;
    auto b = Bundle::fromJson(bytes, &why);
    if (!b)
        AppLogger::error(QStringLiteral("[ProfileSecretStore] Failed to parse secret bundle: ") + why);
    return b;
}

void notifyCloudSync() {
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    // Queued to the application object's thread, so a prepare or removal on another thread does
    // not run cloud code itself and does not wait for it.
    QMetaObject::invokeMethod(app, [] { ToviCloudState::shared().noteLocalChange(); }, Qt::QueuedConnection);
}

// Builds the new bundle from the stored one (plus held secrets) under the
// keychain lock and writes it in the same operation.
Keychain::ModifyResult writeMerged(const QUuid &id, const std::function<Bundle(std::optional<Bundle>)> &build) {
    // Copied before the keychain operation starts, so the callback below needs no lock of the held
    // map.
    const std::optional<Held> h = held().get(id);
    return Keychain::shared().modifyEntry(ProfileSecretStore::bundleKey(id), [&](const std::optional<QByteArray> &cur) {
        std::optional<Bundle> base = cur ? decodeLogged(*cur) : std::nullopt;
        // Held secrets are enough to form a base even when nothing is stored. `build` gets nullopt
        // only if there is neither.
        if (h)
            base = applyHeld(base.value_or(Bundle{}), *h);
        const Bundle next = build(base);
        // An empty bundle is not written: its entry goes away instead, as in saveBundle().
        if (next.isEmpty())
            return Keychain::EntryChange::remove();
        return Keychain::EntryChange::set(sortedJSONData(next.toJson()));
    });
}

void holdSecrets(const VPNProfile &profile, const QString &storedText, const std::optional<QString> &privateKey,
                 const QMap<QString, QString> &psks, const QMap<QString, QString> &blocks) {
    // Starts from what an earlier failed write left behind, so two failed saves in a row do not
    // lose the secrets of the first.
    Held h = held().get(profile.id).value_or(Held{});
    h.protocol = profile.protocolType;
    if (privateKey)
        h.privateKey = privateKey;
    h.presharedKeys.insert(psks);
    h.blocks.insert(blocks);
    // The ids come from the stripped text, which already has the markers of the new secrets, so
    // these survive the filtering below. If A was held and the new text names only B, A is dropped
    // and B stays.
    h.referenced = profile.protocolType == VPNProtocol::openVPN ? ProfileSecretStore::openVPNMarkerIds(storedText)
                                                                 : ProfileSecretStore::wireGuardMarkerIds(storedText);
    h.presharedKeys = filtered(h.presharedKeys, h.referenced);
    h.blocks = filtered(h.blocks, h.referenced);
    held().put(profile.id, h);
    AppLogger::warning(QStringLiteral("[ProfileSecretStore] Secure storage unavailable; profile secrets kept in memory until it can be written: ")
                       + uuidText(profile.id));
}

// Shared tail of both prepares.
QString finishPrepare(const VPNProfile &profile, bool strict, bool hasNewSecrets, const QString &stripped,
                      const std::optional<QString> &privateKey, const QMap<QString, QString> &psks,
                      const QMap<QString, QString> &blocks,
                      const std::function<Bundle(std::optional<Bundle>)> &build) {
    // From here on the stripped text and the bundle belong together: the text is returned only
    // after its secrets were written, found unchanged, or, in the lenient case, held if they were
    // new.
    const Keychain::ModifyResult r = writeMerged(profile.id, build);
    switch (r) {
    case Keychain::ModifyResult::written:
        // An unchanged bundle skips this, so saving the same secrets again does not trigger a
        // sync.
        notifyCloudSync();
        [[fallthrough]];
    case Keychain::ModifyResult::unchanged:
        // writeMerged() has already folded the held secrets into the bundle. Keeping them would
        // lay old values over later writes.
        held().drop(profile.id);
        return stripped;
    case Keychain::ModifyResult::unreadable:
    case Keychain::ModifyResult::writeFailed:
        break;
    }
    // A keychain that cannot be read cannot take the bundle either.
    AppLogger::error(QStringLiteral("[ProfileSecretStore] Failed to write secret bundle to Keychain: ") + uuidText(profile.id));
    // Thrown before anything is held, so a strict save that fails leaves the held map as it was.
    if (strict)
        throw ProfileSecretStore::SaveFailedError(r == Keychain::ModifyResult::unreadable);
    // Never fall back to secrets inline in the stored text.
    if (hasNewSecrets)
        holdSecrets(profile, stripped, privateKey, psks, blocks);
    // Also reached with nothing new to hold: the text then names ids from earlier saves, whose
    // secrets are not in this text and cannot be added here.
    return stripped;
}

} // namespace

// Lower case, since secretTag() compares lower-cased names. A block whose tag is not listed, such
// as <ca>, stays in the stored text.
const QStringList ProfileSecretStore::openVPNSecretTags = {
    QStringLiteral("auth-user-pass"), QStringLiteral("key"),       QStringLiteral("pkcs12"),
    QStringLiteral("secret"),         QStringLiteral("tls-auth"),  QStringLiteral("tls-crypt"),
    QStringLiteral("tls-crypt-v2"),
};

// The flag changes only the message: finishPrepare() sets it when the keychain could not be read,
// as opposed to a failed write.
ProfileSecretStore::SaveFailedError::SaveFailedError(bool keyringUnavailable)
    : Error(errorDomain, 1,
            keyringUnavailable
                ? keyringUnavailableText()
                : QCoreApplication::translate("ProfileSecretStore", "Unable to save configuration securely. Please retry."),
            QStringLiteral("ProfileSecretStore.SaveFailedError")) {}

QString ProfileSecretStore::keyringUnavailableText() {
    return QCoreApplication::translate(
        "ProfileSecretStore",
        "The system keyring is not available, so the configuration was not saved. Unlock your keyring, or start a "
        "Secret Service keyring if this desktop has none, then try again.");
}

std::optional<QString> ProfileSecretStore::unreadableKeyringText() {
    // Nullopt says only that the storage is not in the transient state, not that a given profile's
    // keys exist.
    if (Keychain::shared().storageState() != SecretStorageState::transient)
        return std::nullopt;
    return QCoreApplication::translate("ProfileSecretStore",
                                       "The system keyring is not available, so the profile's keys cannot be read. "
                                       "Unlock your keyring, or start a Secret Service keyring if this desktop has "
                                       "none, then try again.");
}

// Code 2 tells this apart from SaveFailedError, which has code 1 in the same domain.
ProfileSecretStore::SecretsUnavailableError::SecretsUnavailableError()
    : Error(errorDomain, 2,
            QCoreApplication::translate("ProfileSecretStore",
                                        "The keys of this profile are not available. Unlock the system keyring and try again."),
            QStringLiteral("ProfileSecretStore.SecretsUnavailableError")) {}

// canonicalCloudValue() recognises bundles by this prefix, and stored entries are found by this
// exact form, so changing it would orphan them.
QString ProfileSecretStore::bundleKey(const QUuid &id) {
    return bundlePrefix + uuidText(id);
}

QString ProfileSecretStore::pinKey(const QUuid &id) {
    return pinPrefix + uuidText(id);
}

// ---- bundle codec ----

bool ProfileSecretStore::SecretBundle::isEmpty() const {
    // A private key that is present but empty counts as none, so a bundle with nothing else in it
    // is removed rather than stored.
    return (!wgPrivateKey || wgPrivateKey->isEmpty()) && wgPresharedKeys.isEmpty() && openVPNBlocks.isEmpty();
}

QJsonObject ProfileSecretStore::SecretBundle::toJson() const {
    auto toObject = [](const QMap<QString, QString> &m) {
        QJsonObject o;
        for (auto it = m.begin(); it != m.end(); ++it)
            o.insert(it.key(), it.value());
        return o;
    };
    // Both maps are written even when empty, because fromJson() rejects a bundle without an
    // "openVPNBlocks" object. The private key is left out when unset.
    QJsonObject o{{QStringLiteral("version"), version},
                  {QStringLiteral("wgPresharedKeys"), toObject(wgPresharedKeys)},
                  {QStringLiteral("openVPNBlocks"), toObject(openVPNBlocks)}};
    if (wgPrivateKey)
        o.insert(QStringLiteral("wgPrivateKey"), *wgPrivateKey);
    return o;
}

std::optional<ProfileSecretStore::SecretBundle> ProfileSecretStore::SecretBundle::fromJson(const QByteArray &bytes,
                                                                                         QString *error) {
    auto fail = [&](const QString &why) -> std::optional<SecretBundle> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError)
        return fail(err.errorString());
    if (!doc.isObject())
        return fail(QStringLiteral("bundle is not an object"));
    const QJsonObject o = doc.object();
    SecretBundle b;
    const QJsonValue version = o.value(QStringLiteral("version"));
    // toInteger() returns its argument when the number is not whole, so two different defaults
    // expose a fraction: 1.5 gives 0 and 1, while 2 gives 2 both times.
    if (!version.isDouble() || version.toInteger(0) != version.toInteger(1))
        return fail(QStringLiteral("\"version\" missing or not an integer"));
    b.version = version.toInteger();
    // One value that is not a string fails the whole map. `out` may be partly filled by then, but
    // the caller gives up the bundle.
    auto readMap = [&](const QJsonValue &v, QMap<QString, QString> &out) {
        if (!v.isObject())
            return false;
        const QJsonObject m = v.toObject();
        for (auto it = m.begin(); it != m.end(); ++it) {
            if (!it.value().isString())
                return false;
            out.insert(it.key(), it.value().toString());
        }
        return true;
    };
    if (!readMap(o.value(QStringLiteral("openVPNBlocks")), b.openVPNBlocks))
        return fail(QStringLiteral("\"openVPNBlocks\" missing or malformed"));
    // Unlike the OpenVPN blocks, the preshared keys may be absent or null, which leaves the map
    // empty; any other type is an error.
    const QJsonValue psks = o.value(QStringLiteral("wgPresharedKeys"));
    if (!psks.isUndefined() && !psks.isNull() && !readMap(psks, b.wgPresharedKeys))
        return fail(QStringLiteral("\"wgPresharedKeys\" malformed"));
    const QJsonValue pk = o.value(QStringLiteral("wgPrivateKey"));
    // Absent and null both leave the key unset. An empty string is accepted here, and isEmpty()
    // treats it as no key.
    if (!pk.isUndefined() && !pk.isNull()) {
        if (!pk.isString())
            return fail(QStringLiteral("\"wgPrivateKey\" is not a string"));
        b.wgPrivateKey = pk.toString();
    }
    return b;
}

// ---- text helpers ----

static QSet<QString> markerIds(const QString &text, const QString &prefix) {
    QSet<QString> ids;
    for (const QString &line : text.split(u'\n'))
        if (auto id = markerId(line, prefix))
            ids.insert(*id);
    return ids;
}

QSet<QString> ProfileSecretStore::wireGuardMarkerIds(const QString &text) { return markerIds(text, wireGuardMarkerPrefix); }

QSet<QString> ProfileSecretStore::openVPNMarkerIds(const QString &text) { return markerIds(text, openVPNMarkerPrefix); }

// Gives the lower-cased name of an opening tag in openVPNSecretTags: "<TLS-Auth>" gives
// "tls-auth". Closing tags, "<>" and unlisted names give nullopt. Only the first word inside the
// brackets is compared.
std::optional<QString> ProfileSecretStore::secretTag(const QString &line) {
    const QString t = line.trimmed().toLower();
    if (!t.startsWith(u'<') || !t.endsWith(u'>') || t.startsWith(QLatin1String("</")) || t.size() < 2)
        return std::nullopt;
    const QStringList pieces = t.mid(1, t.size() - 2).split(u' ', Qt::SkipEmptyParts);
    if (pieces.isEmpty() || !openVPNSecretTags.contains(pieces.first()))
        return std::nullopt;
    return pieces.first();
}

std::optional<QString> ProfileSecretStore::firstPrivateKey(const QString &text) {
    for (const QString &line : splitAtNewlines(text)) {
        const auto kv = keyValue(line);
        // The first PrivateKey line settles it: if that one is empty, the text counts as having no
        // key, even if a later line has a value.
        if (kv && kv->first == QLatin1String("privatekey"))
            return kv->second.isEmpty() ? std::nullopt : std::optional<QString>(kv->second);
    }
    return std::nullopt;
}

QString ProfileSecretStore::insertPrivateKey(const QString &key, const QString &text) {
    QStringList lines = text.split(u'\n');
    const QString keyLine = QStringLiteral("PrivateKey = ") + key;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // A CR of a CR LF text is not part of the header.
        QString header = trimBlanksTabs(lines.at(i));
        if (header.endsWith(u'\r'))
            header = trimBlanksTabs(header.chopped(1));
        if (header.toLower() == QLatin1String("[interface]")) {
            // Placed right below the first [Interface] header, whatever its case, because the key
            // must belong to that section. Returning at once keeps a second header from getting a
            // key too.
            lines.insert(i + 1, keyLine);
            return lines.join(u'\n');
        }
    }
    // Without such a header the key line goes to the very top.
    lines.prepend(keyLine);
    return lines.join(u'\n');
}

ProfileSecretStore::WireGuardStrip ProfileSecretStore::stripWireGuardSecrets(const QString &text) {
    WireGuardStrip out;
    QStringList kept;
    for (const QString &line : text.split(u'\n')) {
        // A marker from an earlier save is kept as it is and its id noted, so saving a stripped
        // text again still leads to the same stored key.
        if (auto id = markerId(line, wireGuardMarkerPrefix)) {
            out.existingIds.insert(*id);
            kept << line;
            continue;
        }
        const auto kv = keyValue(line);
        if (kv && kv->first == QLatin1String("privatekey")) {
            // The last PrivateKey line decides: an empty one after a filled one clears the value.
            // The line is dropped without a marker, since a profile has one private key and
            // resolveWireGuardConfig() knows where to insert it.
            out.privateKey = kv->second.isEmpty() ? std::nullopt : std::optional<QString>(kv->second);
            continue;
        }
        // An empty PresharedKey line holds no secret and falls through to be kept as ordinary
        // text.
        if (kv && kv->first == QLatin1String("presharedkey") && !kv->second.isEmpty()) {
            // Each line gets an id of its own, so two peers with the same key have two entries and
            // can be changed or removed separately.
            const QString id = newMarkerId();
            out.newPresharedKeys.insert(id, kv->second);
            kept << wireGuardMarkerPrefix + id;
            continue;
        }
        kept << line;
    }
    out.text = kept.join(u'\n');
    return out;
}

ProfileSecretStore::OpenVPNStrip ProfileSecretStore::stripOpenVPNSecrets(const QString &text) {
    OpenVPNStrip out;
    const QStringList lines = text.split(u'\n');
    QStringList kept;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (auto id = markerId(line, openVPNMarkerPrefix)) {
            out.existingIds.insert(*id);
            kept << line;
            continue;
        }
        const auto tag = secretTag(line);
        if (!tag) {
            kept << line;
            continue;
        }
        // The tag is already lower-cased, so the lines below are lower-cased too before they are
        // compared.
        const QString closing = QStringLiteral("</") + *tag + u'>';
        QStringList block{line};
        qsizetype j = i + 1;
        // A block without a closing tag runs to the end of the text, so that none of it stays in
        // the stored config.
        for (; j < lines.size(); ++j) {
            block << lines.at(j);
            if (lines.at(j).trimmed().toLower() == closing)
                break;
        }
        const QString id = newMarkerId();
        // The block is stored with its opening and closing tags, so resolving it is a plain
        // replacement of the marker line.
        out.newBlocks.insert(id, block.join(u'\n'));
        kept << openVPNMarkerPrefix + id;
        i = j; // continue after the block's last line
    }
    out.text = kept.join(u'\n');
    return out;
}

// ---- prepare ----

QString ProfileSecretStore::prepareForStorage(const VPNProfile &profile, bool strict) {
    return profile.protocolType == VPNProtocol::openVPN ? prepareOpenVPNForStorage(profile, strict)
                                                        : prepareWireGuardForStorage(profile, strict);
}

QString ProfileSecretStore::prepareWireGuardForStorage(const VPNProfile &profile, bool strict) {
    const WireGuardStrip s = stripWireGuardSecrets(profile.rawConfig);
    // Nothing to move and nothing to look after: the keychain is not touched. Existing markers
    // alone do go on, so that keys of deleted peers leave the bundle.
    if (!s.privateKey && s.newPresharedKeys.isEmpty() && s.existingIds.isEmpty())
        return profile.rawConfig;
    auto build = [&](std::optional<Bundle> base) {
        Bundle b = base.value_or(Bundle{});
        // A text without a key, such as one stripped earlier, keeps the stored private key.
        if (s.privateKey)
            b.wgPrivateKey = s.privateKey;
        // Only preshared keys that the text still names are carried over, then the new ones are
        // added. Without existing markers all the old ones go.
        b.wgPresharedKeys = s.existingIds.isEmpty() ? QMap<QString, QString>{} : filtered(b.wgPresharedKeys, s.existingIds);
        b.wgPresharedKeys.insert(s.newPresharedKeys);
        return b;
    };
    // Markers from earlier saves do not count: if the write fails, only secrets found in this text
    // would be lost without being held.
    const bool hasNew = s.privateKey.has_value() || !s.newPresharedKeys.isEmpty();
    return finishPrepare(profile, strict, hasNew, s.text, s.privateKey, s.newPresharedKeys, {}, build);
}

QString ProfileSecretStore::prepareOpenVPNForStorage(const VPNProfile &profile, bool strict) {
    const OpenVPNStrip s = stripOpenVPNSecrets(profile.rawConfig);
    // Returns before any keychain access when there is no new block, even if markers were deleted.
    // Blocks that are no longer named stay stored until a later save brings a new one.
    if (s.newBlocks.isEmpty())
        return profile.rawConfig;
    auto build = [&](std::optional<Bundle> base) {
        Bundle b;
        // Without markers from an earlier save nothing in the old bundle is in use, so the new one
        // starts empty.
        if (!s.existingIds.isEmpty()) {
            b = base.value_or(Bundle{});
            b.openVPNBlocks = filtered(b.openVPNBlocks, s.existingIds);
        }
        b.openVPNBlocks.insert(s.newBlocks);
        return b;
    };
    // Always has new secrets at this point, since an empty newBlocks has returned above.
    return finishPrepare(profile, strict, true, s.text, std::nullopt, {}, s.newBlocks, build);
}

// ---- bundles ----

std::optional<ProfileSecretStore::SecretBundle> ProfileSecretStore::loadBundle(const VPNProfile &profile) {
    const auto bytes = Keychain::shared().data(bundleKey(profile.id));
    if (!bytes)
        return std::nullopt;
    return decodeLogged(*bytes);
}

// Replaces the whole bundle, with no merge. Held secrets of the profile are left alone and still
// go over this bundle when it is resolved.
bool ProfileSecretStore::saveBundle(const SecretBundle &bundle, const QUuid &id) {
    Keychain &kc = Keychain::shared();
    const QString key = bundleKey(id);
    if (bundle.isEmpty()) {
        // Nothing stored means nothing changed: this succeeds without a sync notice.
        if (kc.isMissing(key))
            return true;
        if (!kc.remove(key))
            return false;
        notifyCloudSync();
        return true;
    }
    const QByteArray bytes = sortedJSONData(bundle.toJson());
    // Compares encoded bytes, so saving the same content again causes neither a write nor a
    // notice.
    if (kc.data(key) == bytes)
        return true;
    if (!kc.set(bytes, key)) {
        AppLogger::error(QStringLiteral("[ProfileSecretStore] Failed to write secret bundle to Keychain: ") + uuidText(id));
        return false;
    }
    notifyCloudSync();
    return true;
}

// The bundle as resolving needs it. Held secrets alone suffice, so a profile stays usable in this
// process while the keychain cannot be written.
static std::optional<ProfileSecretStore::SecretBundle> loadWithHeld(const VPNProfile &profile) {
    std::optional<Bundle> b = ProfileSecretStore::loadBundle(profile);
    if (const auto h = held().get(profile.id))
        b = applyHeld(b.value_or(Bundle{}), *h);
    return b;
}

// ---- resolve ----

std::optional<QString> ProfileSecretStore::resolveConfig(const VPNProfile &profile) {
    return profile.protocolType == VPNProtocol::openVPN ? resolveOpenVPNConfig(profile)
                                                        : resolveWireGuardConfig(profile);
}

std::optional<QString> ProfileSecretStore::resolveWireGuardConfig(const VPNProfile &profile) {
    const std::optional<Bundle> bundle = loadWithHeld(profile);
    QString text = profile.rawConfig;
    // A key written in the text wins over the stored one. A profile with a hostedNodeId passes
    // without a key, so its caller may get a config that has none.
    if (!profile.hostedNodeId && !firstPrivateKey(text)) {
        if (!bundle || !bundle->wgPrivateKey || bundle->wgPrivateKey->isEmpty()) {
            AppLogger::error(QStringLiteral("[ProfileSecretStore] WireGuard private key missing: ") + profile.name);
            return std::nullopt;
        }
        text = insertPrivateKey(*bundle->wgPrivateKey, text);
    }
    // Only markers need the bundle from here on, so a text without them is done even if no bundle
    // was found.
    if (wireGuardMarkerIds(text).isEmpty())
        return text;
    if (!bundle) {
        AppLogger::error(QStringLiteral("[ProfileSecretStore] WireGuard PSK bundle missing: ") + profile.name);
        return std::nullopt;
    }
    QStringList lines = text.split(u'\n');
    bool complete = true;
    for (QString &line : lines) {
        const auto id = markerId(line, wireGuardMarkerPrefix);
        if (!id)
            continue;
        if (const auto it = bundle->wgPresharedKeys.constFind(*id); it != bundle->wgPresharedKeys.constEnd())
            line = QStringLiteral("PresharedKey = ") + *it;
        else
            complete = false;
    }
    // One missing key refuses the whole config, so a marker line does not reach the caller in
    // place of a preshared key.
    if (!complete) {
        AppLogger::error(QStringLiteral("[ProfileSecretStore] WireGuard PSK incomplete: ") + profile.name);
        return std::nullopt;
    }
    return lines.join(u'\n');
}

std::optional<QString> ProfileSecretStore::resolveOpenVPNConfig(const VPNProfile &profile) {
    // Checked before the bundle is loaded, so a profile without markers resolves even when the
    // keychain is unavailable.
    if (openVPNMarkerIds(profile.rawConfig).isEmpty())
        return profile.rawConfig;
    const std::optional<Bundle> bundle = loadWithHeld(profile);
    if (!bundle) {
        AppLogger::error(QStringLiteral("[ProfileSecretStore] OpenVPN secret bundle missing: ") + profile.name);
        return std::nullopt;
    }
    QStringList lines = profile.rawConfig.split(u'\n');
    bool complete = true;
    for (QString &line : lines) {
        const auto id = markerId(line, openVPNMarkerPrefix);
        if (!id)
            continue;
        // One list element takes the whole block with its line breaks, and the join below makes it
        // separate lines again. Text inside a block is not searched for markers.
        if (const auto it = bundle->openVPNBlocks.constFind(*id); it != bundle->openVPNBlocks.constEnd())
            line = *it;
        else
            complete = false;
    }
    if (!complete) {
        AppLogger::error(QStringLiteral("[ProfileSecretStore] OpenVPN secret block incomplete: ") + profile.name);
        return std::nullopt;
    }
    return lines.join(u'\n');
}

QString ProfileSecretStore::resolveForConnect(const VPNProfile &profile) {
    if (auto text = resolveConfig(profile))
        return *text;
    throw SecretsUnavailableError();
}

// ---- removal ----

void ProfileSecretStore::removeSecrets(const QUuid &id) {
    // Dropped along with the stored entries; otherwise a later flushHeldSecrets() would write the
    // bundle of a removed profile back.
    held().drop(id);
    Keychain &kc = Keychain::shared();
    bool removedAny = false;
    bool failed = false;
    for (const QString &key : {bundleKey(id), pinKey(id)}) {
        // A missing entry is neither a removal nor a failure, so removing a profile without
        // secrets sends no notice and logs nothing.
        if (kc.isMissing(key))
            continue;
        if (kc.removeEventually(key))
            removedAny = true;
        else
            failed = true;
    }
    if (failed)
        AppLogger::error(QStringLiteral("[ProfileSecretStore] Failed to remove profile secrets; will retry: ") + uuidText(id));
    if (removedAny)
        notifyCloudSync();
}

// ---- cloud ----

std::pair<QString, QByteArray> ProfileSecretStore::canonicalCloudValue(const QString &account, const QByteArray &data) {
    // Only entries under the bundle prefix that parse as a bundle are encoded anew; everything
    // else goes back byte for byte.
    if (!account.startsWith(bundlePrefix) || !SecretBundle::fromJson(data))
        return {account, data};
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    if (!doc.isObject())
        return {account, data};
    // Sorts the original object instead of encoding the parsed SecretBundle, so fields that this
    // class does not read are kept.
    return {account, sortedJSONData(doc.object())};
}

// ---- held secrets ----

bool ProfileSecretStore::hasHeldSecrets(const QUuid &id) {
    return held().get(id).has_value();
}

QSet<QUuid> ProfileSecretStore::heldProfileIds() {
    return held().ids();
}

// Forgets the held secrets without writing them; the bundle in the keychain stays as it is.
void ProfileSecretStore::dropHeldSecrets(const QUuid &id) {
    held().drop(id);
}

QSet<QUuid> ProfileSecretStore::flushHeldSecrets() {
    QSet<QUuid> written;
    // ids() returns a copy, so dropping entries inside the loop does not disturb it.
    for (const QUuid &id : held().ids()) {
        // writeMerged() has already laid the held secrets over the stored bundle, so handing its
        // base back unchanged writes exactly the merged result.
        const auto r = writeMerged(id, [](std::optional<Bundle> base) { return base.value_or(Bundle{}); });
        // After any other result the secrets stay held, and the next call tries them again.
        if (r == Keychain::ModifyResult::written || r == Keychain::ModifyResult::unchanged) {
            held().drop(id);
            written.insert(id);
            if (r == Keychain::ModifyResult::written)
                notifyCloudSync();
        }
    }
    if (!written.isEmpty())
        AppLogger::info(QStringLiteral("[ProfileSecretStore] Moved held profile secrets into secure storage: ")
                        + QString::number(written.size()));
    return written;
}

} // namespace tovi
