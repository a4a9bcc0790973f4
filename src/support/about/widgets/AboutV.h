#pragma once

#include "support/about/AboutPage.h"

#include <QPointer>
#include <QWidget>

class QKeyEvent;
class QLabel;
class QVBoxLayout;

namespace tovi {

class AboutLogsTabV;
class AboutUpdateControlsV;
class HoverButton;

// The About page: icon, name and version, update controls, web-site link,
// and the Changelog, API, Feedback and Logs tabs. A fresh page starts on the
// Changelog tab (the Feedback tab when a ticket reply is waiting). While it
// is shown, an application-wide key filter gives it Escape, 1-4 and u.
class AboutV : public QWidget {
    Q_OBJECT
public:
    explicit AboutV(QWidget *parent = nullptr);
    ~AboutV() override;

    AboutTab selectedTab() const { return m_selectedTab; }
    void selectTab(AboutTab tab);
    QWidget *tabContent() const { return m_content; }
    HoverButton *tabButton(AboutTab tab) const;
    HoverButton *versionButton() const { return m_versionButton; }
    QLabel *devBadge() const { return m_devBadge; }
    AboutUpdateControlsV *updateControls() const { return m_updateControls; }
    bool keyMonitorInstalled() const { return m_keyMonitor; }

    // The version text pressed: five quick presses switch the node server.
    void handleVersionTap();
    // A key press anywhere in the app while the page is shown; true when
    // the page took it.
    bool handleKeyDown(QKeyEvent *event);
    void performUpdateAction();
    // The log text of the Logs tab, copy and upload.
    static QString logsText();
    // The upload of the Logs tab's sheet.
    static void sendDebugLogs();

    // "v0.1.0 (0.1.0)"
    static QString versionText();

Q_SIGNALS:
    // The page asks its host to close it (Back, Escape).
    void dismissed();

protected:
    void showEvent(QShowEvent *e) override;
    void hideEvent(QHideEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void build();
    void refreshTabBar();
    void refreshDevBadge();
    void installKeyMonitor();
    void removeKeyMonitor();
    // The page's open sheet (new-ticket form, debug-log sheet, an alert), if any.
    QWidget *openSheet() const;
    static bool focusInTextField();

    AboutTab m_selectedTab = AboutTab::changelog;
    VersionTapChain m_versionChain;
    bool m_keyMonitor = false;
    QVBoxLayout *m_contentHost = nullptr;
    QPointer<QWidget> m_content;
    QList<HoverButton *> m_tabButtons;
    HoverButton *m_versionButton = nullptr;
    QLabel *m_devBadge = nullptr;
    AboutUpdateControlsV *m_updateControls = nullptr;
};

} // namespace tovi
