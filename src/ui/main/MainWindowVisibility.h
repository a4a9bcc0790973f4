#pragma once

#include <QObject>

namespace tovi {

// True while the main window can really be seen. The main window manager
// writes it; views that tick (durations, rates) stop while it is false.
class MainWindowVisibility : public QObject {
    Q_OBJECT
public:
    static MainWindowVisibility &shared();

    bool isVisible() const { return m_visible; }
    // Signals only real changes.
    void setVisible(bool visible);

Q_SIGNALS:
    void isVisibleChanged(bool visible);

private:
    bool m_visible = false;
};

} // namespace tovi
