#pragma once

#include "base/Error.h"
#include "storage/VPNProfile.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QUuid>
#include <optional>

namespace tovi {

// Moves the secrets of a profile's configuration text into the profile's
// secret bundle (one keychain-blob entry) and puts them back for connecting.
// Stored texts carry marker lines in place of the secrets. Any thread.
class ProfileSecretStore {
public:
    struct SecretBundle {
        qint64 version = 1;
        std::optional<QString> wgPrivateKey;
        QMap<QString, QString> wgPresharedKeys; // marker id -> key
        QMap<QString, QString> openVPNBlocks;   // marker id -> block text
        bool isEmpty() const;
        QJsonObject toJson() const;
        static std::optional<SecretBundle> fromJson(const QByteArray &bytes, QString *error = nullptr);
        bool operator==(const SecretBundle &) const = default;
    };

    // Domain "app.tovi.profilesecret", code 1. `keyringUnavailable`: the
    // system keyring could not be read at all (no Secret Service, locked or
    // refusing), and the text says so and what to do.
    class SaveFailedError : public Error {
    public:
        explicit SaveFailedError(bool keyringUnavailable = false);
    };
    static QString keyringUnavailableText();
    // Why a profile's secrets cannot be restored for connecting when the
    // system keyring cannot be read at all (no Secret Service, locked,
    // refusing); none while it can be read, so a bundle that merely lacks
    // a secret keeps its own message.
    static std::optional<QString> unreadableKeyringText();
    // Domain "app.tovi.profilesecret", code 2: a profile whose secrets cannot
    // be restored now (storage unreadable or entries missing).
    class SecretsUnavailableError : public Error {
    public:
        SecretsUnavailableError();
    };
    static inline const QString errorDomain = QStringLiteral("app.tovi.profilesecret");

    static inline const QString bundlePrefix = QStringLiteral("profile_secret_v1_");
    static inline const QString pinPrefix = QStringLiteral("vpn_pin_");
    static inline const QString wireGuardMarkerPrefix = QStringLiteral("# tovi-secret:wireguard:preshared:");
    static inline const QString openVPNMarkerPrefix = QStringLiteral("# tovi-secret:openvpn:");
    static const QStringList openVPNSecretTags;

    static QString bundleKey(const QUuid &id);
    static QString pinKey(const QUuid &id);

    // Text to store. Strict: throws SaveFailedError when the bundle cannot be
    // written. Lenient: the secrets are kept in memory for this process (see
    // hasHeldSecrets) and the text is still returned with markers only.
    static QString prepareForStorage(const VPNProfile &profile, bool strict);
    static QString prepareWireGuardForStorage(const VPNProfile &profile, bool strict);
    static QString prepareOpenVPNForStorage(const VPNProfile &profile, bool strict);

    // Full text for handing to the tunnel, or none when a secret is missing.
    static std::optional<QString> resolveConfig(const VPNProfile &profile);
    static std::optional<QString> resolveWireGuardConfig(const VPNProfile &profile);
    static std::optional<QString> resolveOpenVPNConfig(const VPNProfile &profile);
    // The same for connecting: throws SecretsUnavailableError instead of none.
    static QString resolveForConnect(const VPNProfile &profile);

    // Deletes the bundle and PIN entries; a removal the storage cannot take
    // now is retried by the keychain at its next access.
    static void removeSecrets(const QUuid &id);

    static std::optional<SecretBundle> loadBundle(const VPNProfile &profile);
    static bool saveBundle(const SecretBundle &bundle, const QUuid &id);

    struct WireGuardStrip {
        QString text;
        std::optional<QString> privateKey;
        QMap<QString, QString> newPresharedKeys;
        QSet<QString> existingIds;
    };
    static WireGuardStrip stripWireGuardSecrets(const QString &text);

    struct OpenVPNStrip {
        QString text;
        QMap<QString, QString> newBlocks;
        QSet<QString> existingIds;
    };
    static OpenVPNStrip stripOpenVPNSecrets(const QString &text);

    static std::pair<QString, QByteArray> canonicalCloudValue(const QString &account, const QByteArray &data);

    static std::optional<QString> secretTag(const QString &line);
    static std::optional<QString> firstPrivateKey(const QString &text);
    static QString insertPrivateKey(const QString &key, const QString &text);
    static QSet<QString> wireGuardMarkerIds(const QString &text);
    static QSet<QString> openVPNMarkerIds(const QString &text);

    // Secrets that a lenient prepare could not write yet, per profile.
    static bool hasHeldSecrets(const QUuid &id);
    static QSet<QUuid> heldProfileIds();
    // Tries to write every held bundle; returns the ids now written.
    static QSet<QUuid> flushHeldSecrets();
    static void dropHeldSecrets(const QUuid &id);
};

} // namespace tovi
