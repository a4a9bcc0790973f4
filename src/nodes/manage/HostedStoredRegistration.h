#pragma once

#include <QString>
#include <optional>

namespace tovi {

class UserDefaults;

// Per-node records of the hosted registrations, in the user defaults under
// these prefixes followed by the node id in decimal.
inline const QString hostedRegistrationPrefix = QStringLiteral("tovi.hostedRegistration.");
inline const QString hostedRegistrationPendingPrefix = QStringLiteral("tovi.hostedRegistrationPending.");
inline const QString hostedClientPkPrefix = QStringLiteral("tovi.hostedClientPk.");
// The keychain-blob entry holding the preshared-key values of a stored
// registration's configuration, by node id; never synced.
inline const QString hostedRegistrationPskPrefix = QStringLiteral("hosted_registration_psk.");

QString hostedRegistrationKey(qint64 nodeId);
QString hostedRegistrationPendingKey(qint64 nodeId);
QString hostedClientPkKey(qint64 nodeId);

// The environment a registration is made for: "DEV" while the development
// node service is selected, else "PROD".
QString hostedRegistrationEnv();

// The last registration the node service confirmed as synced.
struct HostedStoredRegistration {
    QString env;
    QString clientPk;
    QString conf; // holds key material: never logged
    // The next connection asks the node service before trusting this record.
    bool beFirst = false;
    bool operator==(const HostedStoredRegistration &) const = default;
};

// A member that joined from its stored registration and is not yet
// confirmed again by the node service.
struct HostedRegistrationPending {
    QString env;
    QString clientPk;
    bool operator==(const HostedRegistrationPending &) const = default;
};

// Both records are compact JSON objects stored as data; every key is
// required, and a record that does not decode counts as absent (and stays
// until the next save overwrites it).
//
// The configuration may carry "PresharedKey" lines. Their values go to the
// keychain blob, never to the defaults file, and are put back when the
// record is read; a record whose values cannot be put back reads as absent.
std::optional<HostedStoredRegistration> loadStoredRegistration(qint64 nodeId, UserDefaults &defaults);
// The environment of the node's stored registration, read without its
// secrets; none when there is no record that decodes.
std::optional<QString> storedRegistrationEnv(qint64 nodeId, const UserDefaults &defaults);
// Stores under `key` (a "tovi.hostedRegistration." key). Nothing is stored,
// and an earlier record stays, when the preshared key cannot be kept safe.
void saveStoredRegistration(const HostedStoredRegistration &registration, const QString &key, UserDefaults &defaults);
void removeStoredRegistration(qint64 nodeId, UserDefaults &defaults);
// Every stored registration of every node; the pending and client key
// records stay.
void removeAllStoredRegistrations(UserDefaults &defaults);
// Removes the keychain entries of the stored registrations that `defaults`
// holds, for a clean-up that removes their records by prefix.
void removeStoredRegistrationSecrets(UserDefaults &defaults);

struct HostedStoredRegistrationStore {
    UserDefaults &defaults;

    std::optional<HostedRegistrationPending> pending(const QString &key) const;
    void savePending(const HostedRegistrationPending &record, const QString &key);
    // A full-tunnel member that joined from its stored registration left
    // unconfirmed: the node's next connection asks the node service first.
    // True when the stored registration was marked.
    bool markBackendFirst(qint64 nodeId, bool isFullTunnel);
};

} // namespace tovi

namespace tovi {

// The node's stored registration when it may be used now: made for the
// current environment and device key, the node not waiting for its peer
// sync, and a configuration that parses. `beFirst` is handed out as stored.
std::optional<HostedStoredRegistration> usableStoredRegistration(qint64 nodeId);

} // namespace tovi
