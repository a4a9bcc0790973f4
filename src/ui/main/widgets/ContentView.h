#pragma once

#include "ui/main/ContentViewModel.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>

class QLabel;
class QStackedWidget;
class QVBoxLayout;
class QHBoxLayout;

namespace tovi {

class ConnectionListV;
class HoverButton;
class HoverToggle;
class TrafficHistory;

// The root of the main window: the list page (header, banners, content
// area, footer) and the pages that cover it (About, profile and node
// detail), plus the credential, certificate and deploy sheets, which are
// window-modal dialogs. State and rules live in ContentViewModel.
class ContentView : public QWidget {
    Q_OBJECT
public:
    ContentView(HostedVM &hosted, TrafficHistory *history, MainVMDeps deps = MainVMDeps::live(),
                QWidget *parent = nullptr);
    ~ContentView() override;

    ContentViewModel &model() { return *m_model; }
    // The "toviShowAbout" receiver; a null id stands for a request without one.
    void handleShowAbout(const QUuid &requestID) { m_model->handleShowAbout(requestID); }

    QLabel *statusLabel() const { return m_statusText; }
    ConnectionListV *connectionList() const { return m_list; }
    QWidget *currentPage() const;
    QWidget *currentContent() const;
    QDialog *openSheet() const;

protected:
    // Tab and Backtab follow reading order, also through rows and banners
    // made after the rest of the page.
    bool focusNextPrevChild(bool next) override;
    void showEvent(QShowEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildListPage(TrafficHistory *history);
    QWidget *buildHeader();
    QWidget *buildAccountPanel();
    QWidget *buildFooter();
    void refreshHeader();
    void refreshBanners();
    void refreshContent();
    void refreshPages();
    void enterAnimated(QWidget *page);
    void leaveAnimated(QWidget *page);
    static constexpr int pageTransitionMs = 250;
    static constexpr int pageSlidePx = 40;
    void refreshTwoFA();
    void showSheet(QPointer<QDialog> &slot, QDialog *dialog);
    void closeSheet(QPointer<QDialog> &slot);
    void syncAuthSheet(bool shown);
    void syncCertPicker(bool shown);
    void syncDeploySheet(bool shown);
    void confirmQuit();

    std::unique_ptr<ContentViewModel> m_model;
    QStackedWidget *m_pages = nullptr;
    QWidget *m_listPage = nullptr;
    QPointer<QWidget> m_coverPage;
    // header
    QLabel *m_statusDot = nullptr;
    QLabel *m_statusText = nullptr;
    QLabel *m_ipSep = nullptr;
    QLabel *m_ip = nullptr;
    HoverButton *m_back = nullptr;
    HoverButton *m_user = nullptr;
    HoverButton *m_refresh = nullptr;
    HoverButton *m_login = nullptr;
    // banners and content
    QVBoxLayout *m_banners = nullptr;
    QStackedWidget *m_content = nullptr;
    QPointer<QWidget> m_pairing;
    QWidget *m_account = nullptr;
    QWidget *m_loading = nullptr;
    ConnectionListV *m_list = nullptr;
    // account blocks
    QLabel *m_vaultId = nullptr;
    QLabel *m_nickname = nullptr;
    QLabel *m_cloudIcon = nullptr;
    QLabel *m_cloudStatus = nullptr;
    HoverButton *m_cloudButton = nullptr;
    HoverButton *m_twoFARefresh = nullptr;
    QVBoxLayout *m_twoFARows = nullptr;
    // footer
    HoverToggle *m_launchAtLogin = nullptr;
    // sheets
    QPointer<QDialog> m_authSheet;
    QPointer<QDialog> m_certSheet;
    QPointer<QDialog> m_deploySheet;
};

} // namespace tovi
