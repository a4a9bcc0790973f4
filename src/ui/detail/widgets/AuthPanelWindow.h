#pragma once

#include "ui/detail/AuthPanelMgr.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

namespace tovi {

class AuthFormV;
class ErrorBannerV;
class MainVM;

// The floating credential window: the view model's error above the form.
class AuthPanelV : public QWidget {
    Q_OBJECT
public:
    AuthPanelV(AuthPanelMgr &mgr, MainVM &vm, quint64 id);
    quint64 id() const { return m_id; }
    AuthFormV *form() const { return m_form; }
    ErrorBannerV *errorBanner() const { return m_banner; }
    // Closes without telling the manager.
    void closeQuietly();

protected:
    void closeEvent(QCloseEvent *) override;

private:
    void syncError();
    AuthPanelMgr &m_mgr;
    MainVM &m_vm;
    quint64 m_id;
    AuthFormV *m_form;
    QWidget *m_bannerBox;
    ErrorBannerV *m_banner;
    bool m_quiet = false;
};

// Opens AuthPanelV windows for the manager.
class AuthPanelWindowHost : public AuthPanelHost {
public:
    quint64 open(AuthPanelMgr &mgr, MainVM &vm) override;
    void close(quint64 panel) override;
    AuthPanelV *window(quint64 panel) const { return m_panels.value(panel); }

private:
    quint64 m_next = 0;
    QHash<quint64, QPointer<AuthPanelV>> m_panels;
};

} // namespace tovi
