/*
 * Holds the profile page's edits beside a saved baseline and writes only the differing fields to
 * the store. appear fills both sides from the opened profile, the setters move the edit side,
 * hasChanges compares the two, and save puts the differences onto a freshly read stored profile
 * before it moves the baseline. Listeners get one general changed signal and read the getters
 * again. The connection control is computed from AppState on each call, while the 2FA list arrives
 * later from a coroutine.
 */
#include "ui/detail/ProfileDetailModel.h"

#include "app/AppState.h"
#include "companion/services/QV2FASvc.h"
#include "storage/AppLogger.h"
#include "storage/ProfileStorage.h"
#include "storage/VPNConfigAddress.h"
#include "vpn/VPNMgr.h"

#include <QPointer>

namespace tovi {

ProfileDetailModel::Deps ProfileDetailModel::Deps::live() {
    Deps d;
    const MainVMDeps vm = MainVMDeps::live();
    d.refreshTwoFA = vm.refreshTwoFA;
    d.twoFAEntries = vm.twoFAEntries;
    d.disconnect = [](const VPNProfile &p) { VPNMgr::shared().disconnect(p); };
    return d;
}

ProfileDetailModel::ProfileDetailModel(const VPNProfile &profile, MainVM &vm, AppState &appState, Deps deps,
                                       QObject *parent)
    : QObject(parent), m_profile(profile), m_vm(vm), m_appState(appState), m_deps(std::move(deps)) {
    // Label and full-tunnel flag come from a single mode read, so they agree and their getters
    // cost nothing.
    const TunnelMode mode = isOpenVPN() ? profile.openVPNTunnelMode() : profile.wireGuardTunnelMode();
    m_routingLabel = VPNProfile::tunnelModeLabel(mode);
    m_routingFull = !mode.isSplit();
    QObject::connect(&appState, &AppState::connsChanged, this, &ProfileDetailModel::emitChanged);
    QObject::connect(&appState, &AppState::isLoggedInChanged, this, &ProfileDetailModel::emitChanged);
}

void ProfileDetailModel::setEditName(const QString &t) {
    // std::exchange stores the new text and returns the old one, so setting an equal value stays
    // silent. The other setters use the same pattern.
    if (std::exchange(editName, t) != t)
        Q_EMIT changed();
}
void ProfileDetailModel::setEditServerAddr(const QString &t) {
    if (std::exchange(editServerAddr, t) == t)
        return;
    // "Configuration invalid" goes as soon as the address is one the
    // configuration takes again.
    if (m_saveErrorIsAddress && addressFits())
        setSaveError(std::nullopt);
    // Clearing the address error above emits changed too, so one edit can signal twice.
    Q_EMIT changed();
}

bool ProfileDetailModel::addressFits() const {
    // An address equal to the baseline needs no trial, because save does not rewrite it.
    if (editServerAddr == m_savedServerAddr)
        return true;
    try {
        // The result is dropped; only whether rewrite throws matters here.
        VPNConfigAddress::rewrite(m_profile, editServerAddr);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}
void ProfileDetailModel::setSelectedTwoFAId(const std::optional<QString> &id) {
    if (std::exchange(selectedTwoFAId, id) != id)
        Q_EMIT changed();
}
void ProfileDetailModel::setEditAllowCertExpired(bool on) {
    if (std::exchange(editAllowCertExpired, on) != on)
        Q_EMIT changed();
}
void ProfileDetailModel::setEditAllowLegacyCrypto(bool on) {
    if (std::exchange(editAllowLegacyCrypto, on) != on)
        Q_EMIT changed();
}

void ProfileDetailModel::setSaveError(const std::optional<QString> &e, bool address) {
    // Updated before the signal below, so a slot finds text and flag in step. Passing nullopt
    // clears the flag whatever address says.
    m_saveErrorIsAddress = e && address;
    if (std::exchange(m_saveError, e) != e)
        Q_EMIT changed();
}

void ProfileDetailModel::dismissError() { setSaveError(std::nullopt); }

void ProfileDetailModel::appear() {
    // Each line sets the edit and its baseline to the same value, so hasChanges() is false by the
    // time changed goes out.
    editName = m_savedName = m_profile.name;
    editServerAddr = m_savedServerAddr = m_profile.serverAddress;
    selectedTwoFAId = m_savedTwoFAId = m_profile.twoFAFileId;
    editAllowCertExpired = m_savedAllowCertExpired = m_profile.allowCertExpired;
    editAllowLegacyCrypto = m_savedAllowLegacyCrypto = m_profile.allowLegacyCrypto;
    Q_EMIT changed();
    if (showsTwoFA())
        loadTwoFAEntries();
}

bool ProfileDetailModel::hasChanges() const {
    // An emptied name is not a change: with "Office" saved and the field cleared, this is false if
    // nothing else differs, and the page can close with the old name kept. An emptied address does
    // count.
    return (editName != m_savedName && !editName.isEmpty()) || editServerAddr != m_savedServerAddr ||
           selectedTwoFAId != m_savedTwoFAId || editAllowCertExpired != m_savedAllowCertExpired ||
           editAllowLegacyCrypto != m_savedAllowLegacyCrypto;
}

bool ProfileDetailModel::save() {
    if (!hasChanges())
        return true;
    const QString fallback = tr("Unable to save configuration securely. Please retry.");
    ProfileStorage &store = ProfileStorage::shared();
    // The edits go onto the profile as stored now, so changes made since the
    // page opened (cloud sync, the credential prompt's entry) are kept.
    const std::optional<VPNProfile> stored = store.profile(m_profile.id);
    if (!stored) {
        AppLogger::warning(QStringLiteral("Update failed; profile not found: ") +
                           m_profile.id.toString(QUuid::WithoutBraces));
        setSaveError(fallback);
        return false;
    }
    VPNProfile copy = *stored;
    if (editName != m_savedName && !editName.isEmpty())
        copy.name = editName;
    if (editServerAddr != m_savedServerAddr) {
        try {
            // A throw leaves the store untouched, since update has not run yet. The true flag
            // below lets setEditServerAddr withdraw the message once the address fits.
            copy = VPNConfigAddress::rewrite(copy, editServerAddr);
        } catch (const std::exception &) {
            setSaveError(tr("Configuration invalid"), true);
            return false;
        }
    }
    if (selectedTwoFAId != m_savedTwoFAId)
        copy.twoFAFileId = selectedTwoFAId;
    if (editAllowCertExpired != m_savedAllowCertExpired)
        copy.allowCertExpired = editAllowCertExpired;
    if (editAllowLegacyCrypto != m_savedAllowLegacyCrypto)
        copy.allowLegacyCrypto = editAllowLegacyCrypto;
    if (!store.update(copy)) {
        setSaveError(store.errorMsg().value_or(fallback));
        return false;
    }
    AppLogger::info(QStringLiteral("Profile updated: ") + copy.name);
    // An untouched name keeps its old baseline even if the store has a newer one. Say the page
    // opened with "A" and the store now holds "B": the baseline stays "A", equal to the field, so
    // a later save does not write "A" over "B".
    m_savedName = editName.isEmpty() ? copy.name : editName;
    // Read back from the stored copy, so an address changed in the store since the page opened
    // also reaches the field.
    editServerAddr = m_savedServerAddr = copy.serverAddress;
    m_savedTwoFAId = selectedTwoFAId;
    m_savedAllowCertExpired = editAllowCertExpired;
    m_savedAllowLegacyCrypto = editAllowLegacyCrypto;
    // Reset here without setSaveError, so the one signal below covers both the cleared error and
    // the new baseline.
    m_saveError.reset();
    m_saveErrorIsAddress = false;
    Q_EMIT changed();
    return true;
}

// False only when save fails, and then saveError() holds the reason to show.
bool ProfileDetailModel::closeWithSave() { return !hasChanges() || save(); }

void ProfileDetailModel::loadTwoFAEntries() {
    m_isLoadingTwoFA = true;
    Q_EMIT changed();
    // self and deps are parameters, not captures: parameters are copied into the coroutine frame,
    // while captures would die with the lambda object when this method returns, before a suspended
    // refresh resumes.
    auto load = [](QPointer<ProfileDetailModel> self, Deps deps) -> QCoro::Task<void> {
        if (deps.refreshTwoFA)
            co_await deps.refreshTwoFA(true);
        // The page may have closed while the refresh ran.
        if (!self)
            co_return;
        // Without an entries function the list becomes empty, and loading still ends.
        self->m_twoFAEntries = deps.twoFAEntries ? deps.twoFAEntries() : QList<TwoFAEntry>{};
        self->m_isLoadingTwoFA = false;
        Q_EMIT self->changed();
    };
    // The refresh runs to its end even when the page goes first.
    QCoro::connect(load(QPointer(this), m_deps), &m_appState, [] {});
}

QString ProfileDetailModel::authModeLabel() const {
    const std::optional<VPNAuthMode> mode = m_profile.authMode();
    if (!mode)
        return tr("Certificate");
    switch (*mode) {
    case VPNAuthMode::password: return tr("Username + Password");
    case VPNAuthMode::otpPin: return QStringLiteral("PIN + OTP");
    case VPNAuthMode::pin: return QStringLiteral("PIN");
    case VPNAuthMode::otp: return QStringLiteral("OTP");
    }
    // Covers a value outside the cases above. The switch has no default, so a compiler can warn
    // when the enum gains a value.
    return tr("Certificate");
}

bool ProfileDetailModel::showsCertSwitch() const { return isOpenVPN() && !m_profile.authMode(); }

bool ProfileDetailModel::showsTwoFA() const {
    const std::optional<VPNAuthMode> mode = m_profile.authMode();
    // An empty optional equals neither mode, so a certificate profile gives false here.
    return isOpenVPN() && (mode == VPNAuthMode::otpPin || mode == VPNAuthMode::otp) && m_appState.isLoggedIn();
}

// No record, or one in none of the tested states, gives connect. deleteEnabled() builds on this
// result, so a change to when disconnect is returned also changes when deletion is offered.
ProfileDetailModel::Control ProfileDetailModel::control() const {
    const std::optional<VPNConn> conn = m_appState.conn(m_profile.id);
    if (conn && conn->status.is(VPNStatus::Kind::connected))
        return Control::disconnect;
    if (conn && conn->status.is(VPNStatus::Kind::connecting))
        return Control::connecting;
    // Until the tunnel service confirms the stop, a Connect would offer
    // what is still running.
    if (conn && conn->status.is(VPNStatus::Kind::disconnecting))
        return Control::disconnecting;
    return Control::connect;
}

void ProfileDetailModel::connectProfile() {
    m_vm.select(m_profile);
    m_vm.connect();
}

void ProfileDetailModel::disconnectProfile() {
    // Calling an empty std::function would throw, so a missing hook makes this do nothing.
    if (m_deps.disconnect)
        m_deps.disconnect(m_profile);
}

void ProfileDetailModel::deleteProfile() { m_vm.deleteProfile(m_profile); }

} // namespace tovi
