#pragma once

#include "nodes/HostedNode.h"
#include "storage/VPNProfile.h"

#include <QDialog>
#include <QWidget>
#include <functional>

class QLabel;

namespace tovi {

class AppState;
class CopyFeedbackVM;
class HostedVM;
class MainVM;

// Stand-ins with the constructors of the cards, detail pages, About page,
// credential form and deploy sheet that the detail-view and About work
// replaces: each shows its subject and offers its one way out.

class ProfileCardV : public QWidget {
    Q_OBJECT
public:
    ProfileCardV(const VPNProfile &profile, MainVM &vm, AppState &appState, std::function<void()> onTap,
                 QWidget *parent = nullptr);
    QSize sizeHint() const override { return {400, rowHeight}; }
    static constexpr int rowHeight = 56;

protected:
    void mouseReleaseEvent(QMouseEvent *) override;

private:
    void refresh();
    VPNProfile m_profile;
    AppState &m_appState;
    std::function<void()> m_onTap;
    QLabel *m_status;
};

class NodeCardV : public QWidget {
    Q_OBJECT
public:
    NodeCardV(const HostedNode &node, HostedVM &hostedVM, AppState &appState, std::function<void()> onTap,
              QWidget *parent = nullptr);
    QSize sizeHint() const override { return {400, ProfileCardV::rowHeight}; }

protected:
    void mouseReleaseEvent(QMouseEvent *) override;

private:
    std::function<void()> m_onTap;
};

// A page with a title, a body text and a back button that runs `close`.
class PlaceholderPageV : public QWidget {
    Q_OBJECT
public:
    PlaceholderPageV(const QString &title, const QString &body, std::function<void()> close, QWidget *parent = nullptr);
};

class ProfileDetailV : public PlaceholderPageV {
    Q_OBJECT
public:
    ProfileDetailV(std::function<void()> close, MainVM &vm, AppState &appState, const VPNProfile &profile,
                   QWidget *parent = nullptr);
};

class NodeDetailV : public PlaceholderPageV {
    Q_OBJECT
public:
    NodeDetailV(std::function<void()> close, HostedVM &hostedVM, AppState &appState, const HostedNode &node,
                QWidget *parent = nullptr);
};

// The credential form of an OpenVPN connect, bound to the main view model.
class AuthFormV : public QWidget {
    Q_OBJECT
public:
    explicit AuthFormV(MainVM &vm, QWidget *parent = nullptr);

private:
    void sync();
    MainVM &m_vm;
    bool m_syncing = false;
};

class DeploySheetV : public QDialog {
    Q_OBJECT
public:
    // An empty `setupCmd`: this build names no product site to fetch the script from.
    DeploySheetV(std::function<void()> dismiss, CopyFeedbackVM *copyFeedback, const QString &setupCmd,
                 QWidget *parent = nullptr);
};

} // namespace tovi
