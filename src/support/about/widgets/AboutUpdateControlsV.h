#pragma once

#include "support/about/AboutPage.h"

#include <QWidget>

class QLabel;
class QProgressBar;

namespace tovi {

class HoverButton;
class HoverToggle;

// The About page's status indicator and update button, drawn from
// UpdateMgr's mirrored status; the button runs the facade's action.
class AboutUpdateControlsV : public QWidget {
    Q_OBJECT
public:
    explicit AboutUpdateControlsV(QWidget *parent = nullptr);

    UpdateControlsLook look() const { return m_look; }
    // The button shown now (the prominent or the bordered one).
    HoverButton *button() const;
    QWidget *indicator() const { return m_indicator; }
    QLabel *percentLabel() const { return m_percent; }
    QProgressBar *progressBar() const { return m_progress; }

    // The "Auto Upgrade" switch bound to UpdateMgr::autoCheckUpdates, for the tab row.
    static HoverToggle *makeAutoSwitch(QWidget *parent);

private:
    void refresh();

    UpdateControlsLook m_look;
    QWidget *m_indicator;
    QLabel *m_symbol;
    QWidget *m_progressRow;
    QProgressBar *m_progress;
    QLabel *m_percent;
    QWidget *m_spinner;
    HoverButton *m_prominent;
    HoverButton *m_bordered;
};

} // namespace tovi
