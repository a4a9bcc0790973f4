/*
 * Deletes a profile in two stages: deleteProfile() updates the store and the selection at once,
 * then the cleanupRemovedProfile() coroutine takes down the tunnel and its stored VPN entries. The
 * generation from markDeleted() links them: the profile may be restored or deleted again while the
 * coroutine is suspended, so it is compared again along the way and stale work is given up.
 * Effects on the VPN managers go through hooks.
 */
#include "ui/main/MainVM.h"

#include "nodes/manage/HostedSharedCoordinator.h"
#include "storage/AppLogger.h"
#include "storage/ProfileStorage.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/NEPreferenceItem.h"
#include "vpn/NEPreferenceStore.h"
#include "vpn/WireGuardMgr.h"
#include "vpn/openvpn/OpenVPNMgr.h"

#include <QCoreApplication>

namespace tovi {

void MainVM::deleteProfile(const VPNProfile &profile) {
    NEPreferenceGate::shared().invalidate(profile.id);
    const qint64 generation = HostedSharedCoordinator::shared().markDeleted(profile.id);
    ProfileStorage &store = ProfileStorage::shared();
    store.deleteProfile(profile);
    setProfiles(store.profiles());
    if (m_selectedProfile && m_selectedProfile->id == profile.id) {
        // The stored list, not the mirror, which may still hold the deleted profile.
        std::optional<VPNProfile> next;
        for (const VPNProfile &p : store.profiles()) {
            if (p.id != profile.id) {
                next = p;
                break;
            }
        }
        select(next);
    }
    // The cleanup can outlast this view model, so the callback reaches it through a QPointer,
    // which turns null on destruction.
    QPointer<MainVM> self(this);
    QCoro::connect(cleanupRemovedProfile(profile, generation, cleanupHooks().preferenceStore), this, [self](bool removed) {
        if (!removed && self)
            self->recordLocal(QCoreApplication::translate("MainVM", "Failed to remove VPN configuration"));
    });
}

MainVM::CleanupHooks &MainVM::cleanupHooks() {
    static CleanupHooks hooks{
        [](VPNProfile p) { return MainVM::disconnectIfActive(std::move(p)); },
        [](VPNProfile p, qint64 generation) -> QCoro::Task<void> {
            auto removal = WireGuardMgr::shared().cleanUpDeletedHostedProfile(std::move(p), generation);
            co_await std::move(removal);
        },
        [](const VPNProfile &p) {
            if (p.protocolType == VPNProtocol::openVPN) {
                OpenVPNMgr::shared().detachIfBound(p.id);
            } else {
                WireGuardMgr &wg = WireGuardMgr::shared();
                // The removed configuration's last status never reaches the
                // manager once its entry is gone: end the record here.
                wg.clearConnectionState(p.id);
                // The id leaves these maps before updatePublishedState() runs, so what is
                // published no longer counts the profile.
                wg.managers.remove(p.id);
                wg.profiles.remove(p.id);
                wg.statuses.remove(p.id);
                wg.trafficByProfile.remove(p.id);
                wg.updatePublishedState();
            }
        },
    };
    return hooks;
}

// OpenVPN has one current profile, which is compared by id. WireGuard keeps a status for each id,
// and a missing entry counts as already disconnected.
QCoro::Task<void> MainVM::disconnectIfActive(VPNProfile profile) {
    if (profile.protocolType == VPNProtocol::openVPN) {
        OpenVPNMgr &ovpn = OpenVPNMgr::shared();
        if (ovpn.currProfile() && ovpn.currProfile()->id == profile.id) {
            auto stopping = ovpn.disconnect(true);
            co_await std::move(stopping);
        }
        co_return;
    }
    WireGuardMgr &wg = WireGuardMgr::shared();
    const auto it = wg.statuses.constFind(profile.id);
    if (it != wg.statuses.cend() && *it != VPNConnStatus::disconnected) {
        auto stopping = wg.disconnect(profile.id, true);
        co_await std::move(stopping);
    }
}

namespace {

// An entry without a profile id matches nothing, so the cleanup leaves it in place.
bool belongsTo(const std::shared_ptr<NEStoredPreference> &item, const QUuid &id) {
    const std::optional<QUuid> owner = item->profileID();
    return owner && *owner == id;
}

} // namespace

// Returns false only for a removal that failed. A cleanup dropped as stale returns true, so
// deleteProfile() reports no error for it.
QCoro::Task<bool> MainVM::cleanupRemovedProfile(VPNProfile profile, qint64 generation, NEPreferenceStore *store) {
    HostedSharedCoordinator &coordinator = HostedSharedCoordinator::shared();
    NEPreferenceGate &gate = NEPreferenceGate::shared();
    const QUuid id = profile.id;
    const auto current = [&] { return coordinator.isDeletionCurrent(id, int(generation)); };
    const auto lateSkip = [&] {
        coordinator.releaseRestored(id, int(generation));
        AppLogger::info(QStringLiteral("Skipping stale VPN configuration cleanup (restored or deleted again since): ") +
                        profile.name);
    };

    if (!current()) {
        coordinator.releaseRestored(id, int(generation));
        AppLogger::info(QStringLiteral("Skipping stale VPN configuration cleanup: ") + profile.name);
        co_return true;
    }
    // A hosted profile is one member of a shared configuration. The hook takes out just that
    // member, and the path below, which deletes whole entries, is not entered.
    if (profile.hostedNodeId) {
        gate.invalidate(id);
        try {
            auto removal = cleanupHooks().removeHostedMember(profile, generation);
            co_await std::move(removal);
        } catch (const std::exception &e) {
            AppLogger::error(QStringLiteral("Failed to remove hosted profile from shared VPN configuration: ") + errDesc(e));
            co_return false;
        }
        co_return true;
    }
    if (!current()) {
        lateSkip();
        co_return true;
    }

    // Blocked before the disconnect, or a new connect could start while this coroutine waits. Each
    // return from here on has to unblock the id again.
    gate.blockConnects(id);
    gate.invalidate(id);
    try {
        auto disconnecting = cleanupHooks().disconnectIfActive(profile);
        co_await std::move(disconnecting);
    } catch (const std::exception &e) {
        // A failed disconnect is only logged, because the stored entries still have to go.
        AppLogger::error(QStringLiteral("Failed to disconnect removed profile: ") + errDesc(e));
    }
    if (!current()) {
        gate.unblockConnects(id);
        lateSkip();
        co_return true;
    }

    SystemNEPreferenceStore systemStore;
    NEPreferenceStore &prefs = store ? *store : static_cast<NEPreferenceStore &>(systemStore);
    enum class Outcome { removed, failed, stale };
    // Starting as failed means that a first read that throws, which skips the removal, is reported
    // as a failure.
    Outcome outcome = Outcome::failed;
    // The freeze is in place before the wait and is lifted only after the last read of the
    // entries.
    gate.freeze(id);
    co_await gate.waitUntilIdle();
    if (!current()) {
        outcome = Outcome::stale;
    } else {
        QList<std::shared_ptr<NEStoredPreference>> items;
        bool readOK = true;
        try {
            items = co_await prefs.loadAll();
        } catch (const std::exception &e) {
            AppLogger::error(QStringLiteral("Failed to load VPN configurations for cleanup: ") + errDesc(e));
            readOK = false;
        }
        if (readOK && !current())
            outcome = Outcome::stale;
        if (readOK && outcome != Outcome::stale) {
            for (const auto &item : std::as_const(items)) {
                if (!belongsTo(item, id))
                    continue;
                // The previous removal may have suspended, so the generation is checked before
                // each one: a restored profile must keep its remaining entries.
                if (!current()) {
                    outcome = Outcome::stale;
                    break;
                }
                try {
                    co_await item->removeFromPreferences();
                } catch (const std::exception &e) {
                    // The loop goes on, and the reload below decides the result. With two entries
                    // of which one fails to go, the other is still removed, one is found left and
                    // the outcome is failed.
                    AppLogger::error(QStringLiteral("Failed to remove VPN configuration: ") + errDesc(e));
                }
            }
            if (outcome != Outcome::stale) {
                try {
                    const auto after = co_await prefs.loadAll();
                    const bool left = std::any_of(after.cbegin(), after.cend(),
                                                  [&](const auto &item) { return belongsTo(item, id); });
                    outcome = left ? Outcome::failed : Outcome::removed;
                } catch (const std::exception &e) {
                    AppLogger::error(QStringLiteral("Failed to load VPN configurations for cleanup: ") + errDesc(e));
                    outcome = Outcome::failed;
                }
            }
        }
    }
    gate.unfreeze(id);

    // The last reload suspended too, hence one more check. The managers forget the profile even
    // after a failed removal; finishCleanup() is told which of the two it was.
    if (outcome != Outcome::stale && current()) {
        cleanupHooks().forgetProfile(profile);
        coordinator.finishCleanup(id, int(generation), outcome == Outcome::removed);
        gate.unblockConnects(id);
        co_return outcome == Outcome::removed;
    }
    gate.unblockConnects(id);
    lateSkip();
    co_return true;
}

} // namespace tovi
