// The cloud snapshot: its JSON form, the local payload, normalising, sealing.
#include "companion/services/ToviCloudState.h"

#include "companion/CryptoMgr.h"
#include "companion/services/CloudSyncKeys.h"
#include "companion/services/ToviCloudProfileCodec.h"
#include "platform/UserDefaults.h"
#include "storage/Keychain.h"
#include "storage/ProfileSecretStore.h"
#include "storage/ProfileStorage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <sodium.h>

namespace tovi {

namespace {

const QString profilesKey = QStringLiteral("tovi.profiles");

// A borrowed view for libsodium's unsigned pointers, valid only while the array lives unchanged.
const unsigned char *u(const QByteArray &b) {
    return reinterpret_cast<const unsigned char *>(b.constData());
}

// JSON has no byte type, so values travel as standard Base64. entriesFromJson accepts exactly this
// spelling and no other.
QJsonObject entriesJson(const ToviCloudState::Entries &entries) {
    QJsonObject o;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it)
        o.insert(it.key(), QString::fromLatin1(it.value().toBase64()));
    return o;
}

// Standard Base64 with padding, nothing else: two spellings of one value
// would compare unequal elsewhere.
std::optional<ToviCloudState::Entries> entriesFromJson(const QJsonValue &v) {
    if (!v.isObject())
        return std::nullopt;
    ToviCloudState::Entries out;
    const QJsonObject o = v.toObject();
    for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        const QByteArray text = it.value().toString().toLatin1();
        auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
        // Encoding again catches whatever the decoder might let through: the byte 0x41 encodes as
        // "QQ==", so neither "QQ" without padding nor "QR==" with stray low bits matches.
        if (!decoded || decoded.decoded.toBase64() != text)
            return std::nullopt;
        out.insert(it.key(), decoded.decoded);
    }
    return out;
}

QJsonObject payloadJson(const ToviCloudState::Payload &p) {
    return QJsonObject{{QStringLiteral("defaults"), entriesJson(p.defaults)},
                       {QStringLiteral("keychain"), entriesJson(p.keychain)}};
}

// Takes both halves or nothing. A missing half arrives as an undefined value, which
// entriesFromJson refuses because it is not an object.
std::optional<ToviCloudState::Payload> payloadFromJson(const QJsonValue &v) {
    if (!v.isObject())
        return std::nullopt;
    const QJsonObject o = v.toObject();
    auto defaults = entriesFromJson(o.value(QStringLiteral("defaults")));
    auto keychain = entriesFromJson(o.value(QStringLiteral("keychain")));
    if (!defaults || !keychain)
        return std::nullopt;
    return ToviCloudState::Payload{std::move(*defaults), std::move(*keychain)};
}

std::optional<QJsonObject> objectOf(const QByteArray &json) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

// A JSON integer that fits 64 bits exactly; fractions and overflow refused.
std::optional<qint64> exactInteger(const QJsonValue &v) {
    if (!v.isDouble())
        return std::nullopt;
    const QVariant var = v.toVariant();
    if (var.typeId() == QMetaType::LongLong)
        return var.toLongLong();
    const double d = v.toDouble();
    // A double passes only when it is whole and within 2^53 either way, the range in which whole
    // numbers are exact. 1.5 is refused, and the bound also keeps the cast below defined.
    if (d != std::floor(d) || d < -9.007199254740992e15 || d > 9.007199254740992e15)
        return std::nullopt;
    return qint64(d);
}

// These sets decide which settings and secrets belong to the given profiles. A profile without a
// hosted node adds only its id.
std::pair<QSet<QUuid>, QSet<qint64>> idSets(const QList<VPNProfile> &profiles) {
    QSet<QUuid> ids;
    QSet<qint64> nodes;
    for (const VPNProfile &p : profiles) {
        ids.insert(p.id);
        if (p.hostedNodeId)
            nodes.insert(*p.hostedNodeId);
    }
    return {ids, nodes};
}

// Change detection collects the payload after every settings write; most
// settings are unchanged since the last time, so their wrapped form is taken
// from the previous collection. Only exact inputs hit.
template <class In>
struct Memo {
    // `last` is the previous pass and `next` the one being built; both pair an input with its
    // output, so a hit needs an equal input and not just the same key.
    QHash<QString, std::pair<In, QByteArray>> last, next;
    template <class F>
    std::optional<QByteArray> get(const QString &key, const In &input, F make) {
        const auto it = last.constFind(key);
        std::optional<QByteArray> out;
        if (it != last.cend() && it->first == input)
            out = it->second;
        else
            out = make();
        // Hits are carried over along with new results, so a key not asked for in this pass
        // disappears at done(). A failed make() is not stored and runs again next time.
        if (out)
            next.insert(key, {input, *out});
        return out;
    }
    // Must follow a complete pass: until it is called, lookups still see only the older pass.
    void done() {
        last = std::move(next);
        // A moved-from hash has no promised contents, so it is emptied explicitly before the next
        // pass fills it.
        next.clear();
    }
};

// canonicalCloudValue returns a key as well as bytes, so the entries are built anew instead of
// being changed in place. Two entries that end up with one key collapse into the later one.
ToviCloudState::Entries canonicalSecrets(const ToviCloudState::Entries &entries) {
    ToviCloudState::Entries out;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        auto [key, bytes] = ProfileSecretStore::canonicalCloudValue(it.key(), it.value());
        out.insert(key, bytes);
    }
    return out;
}

} // namespace

// Also the stored form of the sync baseline: saveBaseline writes it and loadBaseline reads it back
// through decodePayload.
QByteArray ToviCloudState::encodePayload(const Payload &payload) {
    return sortedJSONData(payloadJson(payload));
}

std::optional<ToviCloudState::Payload> ToviCloudState::decodePayload(const QByteArray &json) {
    const auto o = objectOf(json);
    if (!o || !o->contains(QStringLiteral("defaults")) || !o->contains(QStringLiteral("keychain")))
        return std::nullopt;
    return payloadFromJson(*o);
}

QByteArray ToviCloudState::encodeSnapshot(const Snapshot &s) {
    return sortedJSONData(QJsonObject{{QStringLiteral("payload"), payloadJson(s.payload)},
                                      {QStringLiteral("schema"), QJsonValue(s.schema)},
                                      {QStringLiteral("version"), QJsonValue(s.version)}});
}

// Checks form only: whole numbers of any size within 64 bits pass as schema and version. The
// permitted ranges are applied by validateSnapshot.
std::optional<ToviCloudState::Snapshot> ToviCloudState::decodeSnapshot(const QByteArray &json) {
    const auto o = objectOf(json);
    if (!o)
        return std::nullopt;
    const QJsonValue payloadValue = o->value(QStringLiteral("payload"));
    if (!payloadValue.isObject() || !payloadValue.toObject().contains(QStringLiteral("defaults")) ||
        !payloadValue.toObject().contains(QStringLiteral("keychain")))
        return std::nullopt;
    const auto payload = payloadFromJson(payloadValue);
    const auto schema = exactInteger(o->value(QStringLiteral("schema")));
    const auto version = exactInteger(o->value(QStringLiteral("version")));
    if (!payload || !schema || !version)
        return std::nullopt;
    return Snapshot{*schema, *version, *payload};
}

// Adds the rules of content to decodeSnapshot: schema 1, a version from 1 to maxVersion, and a
// profile list that decodes. A snapshot without a list passes, since that means no profiles, but a
// broken list fails all of it.
std::optional<ToviCloudState::Snapshot> ToviCloudState::validateSnapshot(const QByteArray &json) {
    auto s = decodeSnapshot(json);
    if (!s || s->schema != 1 || s->version <= 0 || s->version > maxVersion)
        return std::nullopt;
    try {
        (void)ToviCloudProfileCodec::decodeProfiles(s->payload.defaults.contains(profilesKey)
                                                        ? std::optional(s->payload.defaults.value(profilesKey))
                                                        : std::nullopt);
    } catch (const ToviCloudProfileCodec::Failure &) {
        return std::nullopt;
    }
    return s;
}

// Gathers settings, the profiles owned by the current vault, and the secrets of those profiles.
// Without a current vault the payload is empty. detectLocalChange compares two such results, so
// equal stores must give equal bytes.
ToviCloudState::Payload ToviCloudState::collectLocalPayload() {
    const std::optional<QString> vault = CryptoMgr::shared().currVeskId;
    if (!vault)
        return {};
    const QList<VPNProfile> owned = ProfileStorage::shared().profilesOwnedBy(*vault);
    const auto [ids, nodes] = idSets(owned);

    // Outlives the call, one per thread, so that the next collection can reuse the wrapped bytes
    // of unchanged settings.
    thread_local Memo<QVariant> wrappedValues;
    Payload out;
    UserDefaults &defaults = UserDefaults::shared();
    for (const QString &key : defaults.keys()) {
        // The profile list is left out of this loop because it is written below from the owned
        // profiles alone, not from the stored setting.
        if (key == profilesKey || !isSyncedKeyCandidate(key))
            continue;
        // Only a definite false drops the key; no answer counts as true.
        if (!isScopedSyncKey(key, ids, nodes).value_or(true))
            continue;
        const QVariant value = defaults.value(key);
        // A value whose type a property list cannot hold has no wrapped form and stays out of the
        // payload.
        if (auto wrapped = wrappedValues.get(key, value, [&] { return settingsPlistWrap(value); }))
            out.defaults.insert(key, *wrapped);
    }
    wrappedValues.done();
    // The coded form depends only on the fields that profile equality
    // compares, so an equal list has the same bytes.
    thread_local std::optional<std::pair<QList<VPNProfile>, std::optional<QByteArray>>> wrappedList;
    if (!wrappedList || wrappedList->first != owned) {
        QJsonArray list;
        for (const VPNProfile &p : owned)
            list.append(p.toJson());
        wrappedList.emplace(owned, settingsPlistWrap(sortedJSONData(list)));
    }
    if (wrappedList->second)
        out.defaults.insert(profilesKey, *wrappedList->second);
    out.keychain = canonicalSecrets(Keychain::shared().profileSecretEntries(ids));
    return out;
}

// Sends the profile list through VPNProfile and back, which leaves only the fields that toJson
// writes. start() uses this to compare an agreed payload with the local one. With no list, or one
// that does not decode, the payload is returned as it came.
ToviCloudState::Payload ToviCloudState::withKnownProfileFields(const Payload &payload) {
    const auto it = payload.defaults.constFind(profilesKey);
    if (it == payload.defaults.cend())
        return payload;
    QJsonArray list;
    try {
        for (const VPNProfile &p : ToviCloudProfileCodec::decodeProfiles(*it))
            list.append(p.toJson());
    } catch (const ToviCloudProfileCodec::Failure &) {
        return payload;
    }
    Payload out = payload;
    if (const auto wrapped = settingsPlistWrap(sortedJSONData(list)))
        out.defaults.insert(profilesKey, *wrapped);
    return out;
}

// Cuts a payload down to what belongs to its own profiles and brings the list and the secrets into
// canonical form. loadBaseline relies on this to make a stored payload comparable with a collected
// one.
ToviCloudState::Payload ToviCloudState::normalizePayload(const Payload &payload) {
    const auto it = payload.defaults.constFind(profilesKey);
    const std::optional<QByteArray> wrapped =
        it == payload.defaults.cend() ? std::nullopt : std::optional<QByteArray>(*it);
    QList<VPNProfile> profiles;
    bool decoded = true;
    try {
        profiles = ToviCloudProfileCodec::decodeProfiles(wrapped);
    } catch (const ToviCloudProfileCodec::Failure &) {
        decoded = false;
    }
    // After a failed decode both sets are empty, so the filters run with no profile at all, and
    // the block below leaves the list alone.
    const auto [ids, nodes] = idSets(profiles);
    Payload out;
    out.defaults = filterSyncedDefaults(payload.defaults, ids, nodes);
    // Comes after the filter, so the canonical list is in place whatever filterSyncedDefaults did
    // with that key.
    if (decoded && wrapped) {
        if (auto canonical = canonicalProfilesValue(wrapped))
            out.defaults.insert(profilesKey, *canonical);
        else
            out.defaults.remove(profilesKey);
    }
    out.keychain = canonicalSecrets(filterSyncedKeychain(payload.keychain, ids));
    return out;
}

// The result is nonce, then MAC, then ciphertext. With libsodium's 24-byte nonce and 16-byte MAC,
// 100 bytes of plaintext give 140 bytes.
std::optional<QByteArray> ToviCloudState::encryptSnapshot(const QByteArray &plaintext, const QByteArray &key) {
    if (key.size() != qsizetype(crypto_secretbox_KEYBYTES))
        return std::nullopt;
    QByteArray out(qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) + plaintext.size(),
                   Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(out.data());
    // A new nonce for each call: using one twice under the same key would reveal relations between
    // the two plaintexts. It is not secret and is stored in front, where decryptSnapshot finds it.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    if (crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, u(plaintext), quint64(plaintext.size()), nonce,
                              u(key)) != 0)
        return std::nullopt;
    return out;
}

namespace {
// The MAC is verified before plaintext is returned, so a wrong key, a wrong nonce and altered
// bytes all give none. `nonce` must point to crypto_secretbox_NONCEBYTES readable bytes, which
// cannot be checked from a bare pointer.
std::optional<QByteArray> secretboxOpen(const unsigned char *box, qsizetype size, const unsigned char *nonce,
                                        const QByteArray &key) {
    // A box shorter than its MAC would make the plaintext size below negative.
    if (size < qsizetype(crypto_secretbox_MACBYTES) || key.size() != qsizetype(crypto_secretbox_KEYBYTES))
        return std::nullopt;
    QByteArray plain(size - qsizetype(crypto_secretbox_MACBYTES), Qt::Uninitialized);
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()), box, quint64(size), nonce,
                                   u(key)) != 0)
        return std::nullopt;
    return plain;
}
} // namespace

// Tries the nonce-prefixed form first. In the legacy form the data is the box alone and the nonce
// comes with the file key. The flag in Opened is true for the legacy form, so the caller can tell
// which one it got.
std::optional<ToviCloudState::Opened> ToviCloudState::decryptSnapshot(const QByteArray &data,
                                                                      const FileKeyMaterial &material,
                                                                      bool allowLegacy) {
    constexpr qsizetype nonceSize = crypto_secretbox_NONCEBYTES;
    // Legacy data also enters this branch when it is long enough. Its first 24 bytes are then
    // tried as a nonce, the MAC does not match, and control falls through to the legacy attempt.
    if (data.size() > nonceSize) {
        if (auto plain = secretboxOpen(u(data) + nonceSize, data.size() - nonceSize, u(data), material.key))
            return Opened{*plain, false};
    }
    // The size is checked because secretboxOpen reads a full nonce through the pointer it is
    // given.
    if (!allowLegacy || material.legacyDataNonce.size() != nonceSize)
        return std::nullopt;
    if (auto plain = secretboxOpen(u(data), data.size(), u(material.legacyDataNonce), material.key))
        return Opened{*plain, true};
    return std::nullopt;
}

} // namespace tovi
