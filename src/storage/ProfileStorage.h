#pragma once

#include "base/Error.h"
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
    // Where a stored list that could not be read is kept, once, before the
    // first save replaces it: this prefix and the time of the save.
    static inline const QString unreadableBackupPrefix = QStringLiteral("tovi.profiles.unreadable-");

    // Why a stored list could not be read.
    class DecodingError : public Error {
    public:
        enum Kind { notData = 1, notJSON = 2, notAnArray = 3 };
        DecodingError(Kind kind, const QString &detail);
    };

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
    // nullopt: not applied, because a received profile carries secrets that
    // the locked keychain cannot take now (the sync tries again later).
    std::optional<QList<VPNProfile>> replaceCloudProfiles(const QList<VPNProfile> &remote, const QString &ownerVeskId);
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
    // The stored list could not be read at all: the first save keeps it
    // under a backup key before writing the list.
    bool m_storedListUnreadable = false;
    // Records that did not decode, written back as they were, each after
    // the decoded record that preceded it at load (-1: at the front).
    struct UndecodableRecord {
        qsizetype after;
        QJsonValue raw;
    };
    QList<UndecodableRecord> m_undecodable;
    QList<QUuid> m_loadedIds; // decoded records in stored order
    // Loaded profiles whose secrets could not be moved out yet: until they
    // are, the stored record stays as it was rather than losing the secrets.
    struct HeldRecord {
        VPNProfile migrated;
        QJsonValue raw;
    };
    QHash<QUuid, HeldRecord> m_heldRecords;
};

} // namespace tovi
