#pragma once

#include "base/Clock.h"
#include "ui/main/ConnIconLook.h"
#include "ui/main/widgets/ConnTrafficText.h"

#include <QDateTime>
#include <QLabel>
#include <QWidget>

class QVariantAnimation;

namespace tovi {

// Elapsed time of a connection, ticking on whole seconds after `connectedAt`
// only while the main window can be seen.
class ConnDurationText : public QLabel {
    Q_OBJECT
public:
    explicit ConnDurationText(const QDateTime &connectedAt, QWidget *parent = nullptr);
    ~ConnDurationText() override;
    void setConnectedAt(const QDateTime &at);
    bool isTicking() const { return m_tick.isActive(); }

private:
    void render();
    void scheduleTick();
    QDateTime m_connectedAt;
    TimerHandle m_tick;
};

// The round glowing connection icon with its link glyph.
class ConnIconV : public QWidget {
    Q_OBJECT
public:
    ConnIconV(double size, bool active, QWidget *parent = nullptr);
    void setActive(bool active);
    bool isHovered() const { return m_hovered; }
    ConnIconLook look() const { return connIconLook(m_size, m_active, m_hover); }
    QSize sizeHint() const override;
    // A circle around the icon showing that the button it stands for has the focus.
    void setFocusRing(bool on);
    // Where the link glyph is drawn, centred on the icon.
    QRectF glyphRect() const;

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    void setHovered(bool on);
    double m_size;
    bool m_active;
    bool m_hovered = false;
    bool m_focusRing = false;
    double m_hover = 0;
    QVariantAnimation *m_anim;
};

} // namespace tovi
