#pragma once

#include "storage/VPNProfile.h"
#include "ui/detail/ProfileDetailModel.h"

#include <QWidget>
#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QStackedWidget;

namespace tovi {

class PageEscapeMonitor;

class AppState;
class ErrorBannerV;
class HoverButton;
class HoverToggle;
class MainVM;

// The page of one profile: name, server, routing, sign-in and two-factor
// settings, the connection control, Delete and Save. Escape and Back save
// first and close only when the save went through.
class ProfileDetailV : public QWidget {
    Q_OBJECT
public:
    ProfileDetailV(std::function<void()> close, MainVM &vm, AppState &appState, const VPNProfile &profile,
                   QWidget *parent = nullptr);
    ProfileDetailV(std::function<void()> close, MainVM &vm, AppState &appState, const VPNProfile &profile,
                   ProfileDetailModel::Deps deps, QWidget *parent = nullptr);
    ~ProfileDetailV() override;

    ProfileDetailModel &model() { return m_model; }
    // The content view puts the page up: fields reload from the profile.
    void comeOnScreen();
    bool hasKeyMonitor() const;

protected:
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    void build();
    void sync();
    void closeWithSave();
    ProfileDetailModel m_model;
    std::function<void()> m_close;
    PageEscapeMonitor *m_escape = nullptr;
    bool m_pendingAppear = true;
    bool m_syncing = false;
    ErrorBannerV *m_banner = nullptr;
    QLineEdit *m_name = nullptr, *m_server = nullptr;
    QStackedWidget *m_control = nullptr;
    QWidget *m_connectPage = nullptr, *m_connectingPage = nullptr, *m_disconnectPage = nullptr,
            *m_disconnectingPage = nullptr;
    QWidget *m_twoFASection = nullptr, *m_twoFASpinner = nullptr;
    HoverButton *m_twoFARefresh = nullptr, *m_delete = nullptr, *m_save = nullptr, *m_saveIdle = nullptr;
    QComboBox *m_twoFA = nullptr;
    QList<TwoFAEntry> m_entriesShown;
    HoverToggle *m_certSwitch = nullptr, *m_legacySwitch = nullptr;
};

} // namespace tovi
