#pragma once

#include "storage/Events.h"

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <functional>
#include <QUuid>

#include <QMainWindow>

namespace tovi {

// Owns the one main window: creates it on demand, brings it to the front and
// reports its visibility.
class MainWindowMgr : public QObject {
    Q_OBJECT
public:
    static MainWindowMgr &shared();
    ~MainWindowMgr() override;

    void showMainWindow();
    void closeMainWindow();
    // The pairing page in place of the window's content while set.
    void setShowLoginSheet(bool show);
    bool showLoginSheet() const { return m_pairing != nullptr; }
    QMainWindow *window() const { return m_window; }
    MainWindowState state() const { return m_state; }

    // Asks the window to open its About page; repeated a few times because the
    // window may only just be getting built.
    void postShowAbout(const QUuid &requestID, int retries);
    QString diagSummary() const;

    // Set by the app so the window's Quit and Settings go through the delegate.
    std::function<void()> onQuit;
    std::function<void()> onSettings;

Q_SIGNALS:
    void toviShowAbout(const QUuid &requestID);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setState(MainWindowState s);
    QPointer<QMainWindow> m_window;
    QPointer<QWidget> m_pairing;
    MainWindowState m_state = MainWindowState::closed;
};

} // namespace tovi
