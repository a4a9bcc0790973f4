#pragma once

#include "storage/VPNProfile.h"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>

namespace tovi {

class AuthPanelMgr;
class MainVM;

// Puts the credential panel on screen. The window side lives with the
// widgets; the manager only ever sees panel ids.
class AuthPanelHost {
public:
    virtual ~AuthPanelHost() = default;
    // Shows a new stays-on-top panel with the credential form over `vm` (and
    // its errors above the form), sized to the form, centred, raised and
    // activated. Returns the panel's id, never 0. When the user closes it,
    // the host calls `mgr.windowWillClose(id)`.
    virtual quint64 open(AuthPanelMgr &mgr, MainVM &vm) = 0;
    // Closes a panel without reporting it through windowWillClose().
    virtual void close(quint64 panel) = 0;
};

// The floating "VPN Authentication" panel opened by the tray, the reconnect
// of the last used profile and the URL command. It owns a MainVM of its own,
// so the panel never touches the main window's form. After a submit it
// watches the attempt: an error of that attempt before the profile connects
// opens the panel again with the error above the form. A panel opened that
// way never submits by itself, so a refused login waits for the user.
class AuthPanelMgr : public QObject {
    Q_OBJECT
public:
    // The host the shared instance is made with; the application installs
    // its window host before the first use.
    static std::function<std::unique_ptr<AuthPanelHost>()> &hostFactory();
    static AuthPanelMgr &shared();

    AuthPanelMgr(std::unique_ptr<AuthPanelHost> host, std::unique_ptr<MainVM> vm);
    ~AuthPanelMgr() override;

    virtual void show(const VPNProfile &profile);
    void closePanel();
    // The user closed `panel` with its close button; handled queued, and
    // only while that panel is still the current one.
    void windowWillClose(quint64 panel);

    MainVM &vm() { return *m_vm; }
    std::optional<quint64> panel() const { return m_panel; }
    // The profile whose submitted connect is being watched for an error.
    const std::optional<VPNProfile> &watchedAttempt() const { return m_watched; }

protected:
    // Subclasses that only record calls.
    AuthPanelMgr();

private:
    void openPanel(const VPNProfile &profile);
    void onShowAuthSheet(quint64 panel, bool shown);
    void onError();
    void onConns();
    std::unique_ptr<AuthPanelHost> m_host;
    std::unique_ptr<MainVM> m_vm;
    std::optional<quint64> m_panel;
    QMetaObject::Connection m_cancellable;
    std::optional<VPNProfile> m_watched;
    bool m_watchedStarted = false; // the watched profile's tunnel record has appeared
};

} // namespace tovi
