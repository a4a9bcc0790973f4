#include "ui/detail/widgets/AuthPanelWindow.h"

#include "storage/AppLogger.h"
#include "ui/detail/widgets/AuthFormV.h"
#include "ui/main/MainVM.h"
#include "ui/main/widgets/Banners.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace tovi {

AuthPanelV::AuthPanelV(AuthPanelMgr &mgr, MainVM &vm, quint64 id)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_mgr(mgr), m_vm(vm), m_id(id) {
    setObjectName(QStringLiteral("authPanel"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("VPN Authentication"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->setSizeConstraint(QLayout::SetFixedSize);
    // The error sits above the form, inset like the form's own content.
    m_bannerBox = new QWidget(this);
    auto *box = new QVBoxLayout(m_bannerBox);
    box->setContentsMargins(12, 12, 12, 0);
    m_banner = new ErrorBannerV({}, [this] {
        m_vm.dismissError();
        // A panel that only carried the message has nothing left to show.
        if (!m_form->isVisibleTo(this))
            close();
    }, m_bannerBox);
    m_banner->setObjectName(QStringLiteral("authPanelError"));
    box->addWidget(m_banner);
    m_bannerBox->setFixedWidth(AuthFormV::formWidth);
    col->addWidget(m_bannerBox);
    m_form = new AuthFormV(vm, this);
    col->addWidget(m_form);
    // A connect stopped before the prompt (the tunnel service is away) shows
    // its reason alone: nothing typed here could be used.
    m_form->setVisible(vm.showAuthSheet());
    connect(&vm, &MainVM::showAuthSheetChanged, m_form, [this](bool shown) {
        if (shown)
            m_form->setVisible(true);
    });
    connect(&vm, &MainVM::errorMsgChanged, this, &AuthPanelV::syncError);
    syncError();
}

void AuthPanelV::syncError() {
    const std::optional<QString> &msg = m_vm.errorMsg();
    if (msg && m_banner->msg() != *msg)
        m_banner->setMsg(*msg);
    if (m_bannerBox->isVisibleTo(this) != msg.has_value())
        m_bannerBox->setVisible(msg.has_value());
}

void AuthPanelV::closeQuietly() {
    m_quiet = true;
    close();
}

void AuthPanelV::closeEvent(QCloseEvent *e) {
    if (!m_quiet)
        m_mgr.windowWillClose(m_id);
    QWidget::closeEvent(e);
}

quint64 AuthPanelWindowHost::open(AuthPanelMgr &mgr, MainVM &vm) {
    const quint64 id = ++m_next;
    auto *panel = new AuthPanelV(mgr, vm, id);
    m_panels.insert(id, panel);
    panel->adjustSize();
    const QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame = panel->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        panel->move(frame.topLeft());
    }
    panel->show();
    // Wayland compositors may refuse to raise or focus a window the user did
    // not ask for; the panel then waits behind others, still on the taskbar.
    panel->raise();
    panel->activateWindow();
    return id;
}

void AuthPanelWindowHost::close(quint64 panel) {
    QPointer<AuthPanelV> w = m_panels.take(panel);
    if (w)
        w->closeQuietly();
}

} // namespace tovi
