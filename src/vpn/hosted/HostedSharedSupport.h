#pragma once
// Small helpers of the hosted shared tunnel's .cpp files.
#include "vpn/WireGuardMgr.h"

#include <QCoreApplication>
#include <QString>
#include <exception>

namespace tovi::hosted {

inline QString tr(const char *text) { return QCoreApplication::translate("WireGuardMgr", text); }

// The shared tunnel's status as the members see it; disconnected without one.
VPNConnStatus sharedStatus(const WireGuardMgr::Manager &manager);
inline bool isRunning(VPNConnStatus s) { return s == VPNConnStatus::connected || s == VPNConnStatus::reasserting; }
inline bool isDown(VPNConnStatus s) { return s == VPNConnStatus::disconnected || s == VPNConnStatus::invalid; }

// The failure's text for the user.
QString userText(const std::exception_ptr &failure);

// The reply of the shared tunnel's provider to `message`; nothing when none
// came. Throws when the message cannot be sent.
QCoro::Task<std::optional<QByteArray>> providerReply(WireGuardMgr::Manager manager, QByteArray message);

// The member's node key as the provider's runtime text writes it (lower-case
// hex); nothing when its configuration names none.
std::optional<QString> peerKeyHex(const VPNProfile &member);

} // namespace tovi::hosted
