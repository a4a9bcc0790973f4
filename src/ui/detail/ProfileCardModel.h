#pragma once

#include "storage/VPNProfile.h"
#include "traffic/TrafficDisplay.h"
#include "vpn/VPNConn.h"

#include <QDateTime>
#include <QObject>
#include <functional>
#include <optional>

namespace tovi {

class AppState;
class MainVM;

// What one profile row shows, derived from the profile and its connection
// record. Compared as a whole so a view can tell which parts changed.
struct ProfileCardOutput {
    // disconnecting: a stop the tunnel service has not confirmed yet.
    enum class State { idle, connecting, connected, disconnecting };
    State state = State::idle;
    bool isOpenVPN = false;
    QString badgeText;
    QString name;
    // idle and connecting
    QString serverAddress;
    QString routingLabel;
    QStringList progressMsgs; // connecting only, oldest first
    // connected
    QList<TrafficDisplay::Part> trafficParts;
    bool noReply = false; // the no-reply text stands in for the traffic
    bool showsSeparator = false;
    std::optional<QDateTime> connectedAt;

    bool operator==(const ProfileCardOutput &) const = default;
};

// The logic of a profile row: its state from AppState, and its control's
// actions. Follows AppState as it publishes; signals only real changes.
class ProfileCardModel : public QObject {
    Q_OBJECT
public:
    ProfileCardModel(const VPNProfile &profile, MainVM &vm, AppState &appState, QObject *parent = nullptr);

    const VPNProfile &profile() const { return m_profile; }
    // A changed copy of the same row (renamed, new address): updates in place.
    void setProfile(const VPNProfile &profile);
    const ProfileCardOutput &output() const { return m_output; }
    // Re-reads the connection record.
    void refresh();

    // Connect: selects the profile in the main view model and runs its connect flow.
    void connectProfile();
    // Disconnect and Cancel.
    void disconnectProfile();

    // The record-to-row rule, without a model. `routingLabel` is the
    // profile's tunnel-mode text (costly to derive, so cached by callers).
    static ProfileCardOutput compute(const VPNProfile &profile, const QString &routingLabel,
                                     const std::optional<VPNConn> &conn);
    // The profile's routing text: the analysis of its own protocol.
    static QString routingLabelOf(const VPNProfile &profile);

    // Stops a profile's tunnel: the shared connection control unless a test
    // puts a recorder here.
    std::function<void(const VPNProfile &)> disconnectHook;

Q_SIGNALS:
    void outputChanged(const tovi::ProfileCardOutput &previous);

private:
    void apply(ProfileCardOutput next);
    VPNProfile m_profile;
    QString m_routingLabel;
    MainVM &m_vm;
    AppState &m_appState;
    ProfileCardOutput m_output;
};

} // namespace tovi

Q_DECLARE_METATYPE(tovi::ProfileCardOutput)
