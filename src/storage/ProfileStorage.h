#pragma once

#include "storage/VPNProfile.h"

#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <exception>
#include <optional>

namespace tovi {

// The user's list of VPN profiles, kept in the user defaults without secrets,
// and the cloud owner map (profile id -> vault id). Main-actor object.
class ProfileStorage : public QObject {
    Q_OBJECT
public:
    static inline const QString storageKey = QStringLiteral("tovi.profiles");
    static inline const QString cloudOwnersKey = QStringLiteral("tovi.cloudProfileOwners.v1");

    ProfileStorage();
    // Created and loaded on first use.
    static ProfileStorage &shared();

    const QList<VPNProfile> &profiles() const { return m_profiles; }
    const std::optional<QString> &errorMsg() const { return m_errorMsg; }

    std::optional<VPNProfile> profile(const QUuid &id) const;
    bool addOrUpdate(VPNProfile profile);
    bool update(VPNProfile profile);
    void deleteProfile(const VPNProfile &profile);
    QSet<QUuid> removeLoginAuthorizedProfiles();
    void load();
    void save();
    void recordCloudOwner(const QUuid &profileId);
    void assignUnownedProfiles(const QString &veskId);
    QList<VPNProfile> profilesOwnedBy(const QString &veskId) const;
    QList<VPNProfile> profilesNotOwnedBy(const QString &veskId) const;
    QList<VPNProfile> replaceCloudProfiles(const QList<VPNProfile> &remote, const QString &ownerVeskId);
    void clearProfileDefaults(const QUuid &id);

    QMap<QString, QString> readOwnerMap() const;
    void writeOwnerMap(const QMap<QString, QString> &map);

Q_SIGNALS:
    void profilesChanged();
    void errorMsgChanged();

private:
    void publish(const QList<VPNProfile> &list);
    void setErrorMsg(const std::optional<QString> &msg);
    void reportSecretsFailure(const std::exception &e);
    QMap<QString, QString> prunedOwnerMap(const QMap<QString, QString> &map, const QList<VPNProfile> &keep) const;
    void removeOwnerEntry(const QUuid &id);
    void onSecretStorageReadable();

    bool m_started = false;
    QList<VPNProfile> m_profiles;
    std::optional<QString> m_errorMsg;
    // The stored list could not be read at all: it is never overwritten.
    bool m_storedListUnreadable = false;
    // Records that did not decode, written back as they were.
    QList<QJsonValue> m_undecodable;
    // Loaded profiles whose secrets could not be moved out yet: until they
    // are, the stored record stays as it was rather than losing the secrets.
    struct HeldRecord {
        VPNProfile migrated;
        QJsonValue raw;
    };
    QHash<QUuid, HeldRecord> m_heldRecords;
};

} // namespace tovi
