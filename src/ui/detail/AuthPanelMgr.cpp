#include "ui/detail/AuthPanelMgr.h"

#include "app/AppState.h"
#include "base/Shared.h"
#include "storage/AppLogger.h"
#include "ui/main/MainVM.h"

#include <QTimer>

namespace tovi {

std::function<std::unique_ptr<AuthPanelHost>()> &AuthPanelMgr::hostFactory() {
    static std::function<std::unique_ptr<AuthPanelHost>()> factory;
    return factory;
}

AuthPanelMgr &AuthPanelMgr::shared() {
    return SharedInstances::get<AuthPanelMgr>([] {
        // A programming error, not a state a user can reach: the application
        // installs its window host at start.
        if (!hostFactory())
            qFatal("AuthPanelMgr: no panel host installed");
        return std::make_unique<AuthPanelMgr>(hostFactory()(), std::make_unique<MainVM>());
    });
}

AuthPanelMgr::AuthPanelMgr() = default;

AuthPanelMgr::AuthPanelMgr(std::unique_ptr<AuthPanelHost> host, std::unique_ptr<MainVM> vm)
    : m_host(std::move(host)), m_vm(std::move(vm)) {
    QObject::connect(m_vm.get(), &MainVM::authSubmitted, this, [this](const VPNProfile &profile) {
        m_watched = profile;
        m_watchedStarted = false;
    });
    QObject::connect(m_vm.get(), &MainVM::errorMsgChanged, this, &AuthPanelMgr::onError);
    QObject::connect(&AppState::shared(), &AppState::connsChanged, this, &AuthPanelMgr::onConns);
}

AuthPanelMgr::~AuthPanelMgr() {
    QObject::disconnect(m_cancellable);
    if (m_panel && m_host)
        m_host->close(*m_panel);
}

void AuthPanelMgr::show(const VPNProfile &profile) {
    closePanel();
    m_watched.reset();
    // A message left from an earlier attempt is not this one's.
    m_vm->dismissError();
    // The user asked for this panel: its form may submit by itself once.
    m_vm->autoSubmitAllowed = true;
    openPanel(profile);
}

void AuthPanelMgr::openPanel(const VPNProfile &profile) {
    m_vm->select(profile);
    m_vm->connect();
    const quint64 id = m_host->open(*this, *m_vm);
    m_panel = id;
    // A Qt signal does not replay the current value, so every false that
    // arrives from here on is a close (Cancel writes false even when the
    // flag already was false).
    m_cancellable = QObject::connect(m_vm.get(), &MainVM::showAuthSheetChanged, this,
                                     [this, id](bool shown) { onShowAuthSheet(id, shown); });
    AppLogger::info(QStringLiteral("[AuthPanel] Authentication window shown: ") + profile.name);
}

void AuthPanelMgr::onShowAuthSheet(quint64 panel, bool shown) {
    if (!shown && m_panel == panel)
        closePanel();
}

void AuthPanelMgr::closePanel() {
    QObject::disconnect(m_cancellable);
    m_cancellable = {};
    const std::optional<quint64> panel = std::exchange(m_panel, std::nullopt);
    if (panel)
        m_host->close(*panel);
    m_vm->clearAuthFields();
    m_vm->setShowAuthSheet(false);
}

void AuthPanelMgr::windowWillClose(quint64 panel) {
    QTimer::singleShot(0, this, [this, panel] {
        if (m_panel != panel)
            return;
        m_panel.reset();
        QObject::disconnect(m_cancellable);
        m_cancellable = {};
        m_watched.reset();
        m_vm->clearAuthFields();
        m_vm->setShowAuthSheet(false);
    });
}

// A submitted connect that fails before it is up brings the panel back with
// the reason above a fresh form, once per submit. A WireGuard tunnel's
// message is never an OpenVPN login's.
void AuthPanelMgr::onError() {
    if (!m_watched || m_panel || !m_vm->errorMsg())
        return;
    if (m_vm->bannerError.source == MainErrorSource::wireGuard)
        return;
    m_vm->autoSubmitAllowed = false;
    openPanel(*std::exchange(m_watched, std::nullopt));
}

// The watch ends when the attempt does without an error: connected, or its
// tunnel gone (cancelled, disconnected, replaced by another profile's). A
// failure sets its message before the record goes, so onError() sees it first.
void AuthPanelMgr::onConns() {
    if (!m_watched)
        return;
    const std::optional<VPNConn> conn = AppState::shared().conn(m_watched->id);
    if (conn && conn->status.is(VPNStatus::Kind::connected)) {
        m_watched.reset();
        return;
    }
    if (conn && !conn->status.is(VPNStatus::Kind::disconnected)) {
        m_watchedStarted = true;
        return;
    }
    if (m_watchedStarted)
        m_watched.reset();
}

} // namespace tovi
