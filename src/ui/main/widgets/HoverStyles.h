#pragma once

#include "ui/main/HoverLook.h"

#include <QAbstractButton>
#include <QColor>
#include <QObject>
#include <QWidget>
#include <functional>

class QPainter;

namespace tovi {

// Shows the pointing hand over a widget while it is enabled and its window
// is active. An event filter: it takes no input, every event goes on to the
// widget.
class HoverCursorRegion : public QObject {
    Q_OBJECT
public:
    // Attaches one region to `widget` (a second call returns the first).
    static HoverCursorRegion *attach(QWidget *widget);
    bool cursorEnabled() const { return m_enabled; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit HoverCursorRegion(QWidget *widget);
    void update();
    QWidget *m_widget;
    bool m_enabled = false;
};

// The cursor region on its own, for views that are clickable but no button.
inline void applyHoverCursor(QWidget *widget) { HoverCursorRegion::attach(widget); }

// The keyboard focus ring: a rounded outline just inside `rect`, in the
// palette's focus colour unless given.
void paintFocusRing(QPainter &p, const QWidget *w, const QRectF &rect, double radius, const QColor &color = {});

// The ring painted on `w` itself, from its paint event after its own look.
void paintFocusRingOn(QWidget *w, double radius, const QColor &color = {});

// A standard control (push or tool button, combo box) that shows its
// keyboard focus with the views' ring: the style's own mark is too faint on
// some schemes.
template <class Control>
class WithFocusRing : public Control {
public:
    using Control::Control;
    void setFocusRingColor(const QColor &c) {
        m_ring = c;
        this->update();
    }

protected:
    void paintEvent(QPaintEvent *e) override {
        Control::paintEvent(e);
        if (this->hasFocus())
            paintFocusRingOn(this, 4, m_ring);
    }

private:
    QColor m_ring;
};

// After `w`'s window changed under a resting pointer (content scrolled, rows
// moved), the window is told the pointer is where it rests, so the toolkit's
// own enter and leave tracking moves every hover look to what is under it
// now. Nothing happens while a button is held or the pointer is elsewhere.
void refreshHoverUnderPointer(QWidget *w);

// A button drawn by one of the hover styles: label (text and/or symbol),
// rounded fill, border, underline and whole-control opacity from hoverLook().
class HoverButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit HoverButton(HoverStyle style, const QString &text = {}, QWidget *parent = nullptr);

    HoverStyle style() const { return m_style; }
    // The fill of the prominent style; the palette's accent when unset.
    void setTintColor(const QColor &c) { m_tint = c; update(); }
    // A symbol shown before the text, in the label colour unless given.
    void setSymbol(const QString &symbol, int px = 14, const QColor &color = {});
    void setLabelColor(const QColor &c) { m_labelColor = c; update(); }
    void setLabelFont(const QFont &f) { setFont(f); updateGeometry(); }
    // A faint fill in the secondary colour inside a dashed outline, for
    // buttons that add something.
    void setDashedOutline(bool on) { m_dashed = on; update(); }
    // What it stands on where its parent paints a colour of its own (a banner).
    void setBackdrop(const QColor &c) { m_backdrop = c; update(); }
    // The focus ring's colour where the palette's would not stand out (on a banner).
    void setFocusRingColor(const QColor &c) { m_focusRing = c; update(); }

    bool isHovered() const { return m_hovered; }
    HoverLook look() const { return hoverLook(m_style, m_hovered, isDown()); }
    // The colour its text is drawn in now.
    QColor ink() const;
    // The colour its symbol is drawn in now.
    QColor symbolInk() const;
    // What its label stands on now: its own fill over what is around it, or
    // that alone where it has no fill.
    QList<QColor> backdrops() const;
    // The fill drawn behind its label now, with its alpha; clear for none.
    QColor fill() const;
    // Room kept around the label of a style without padding, so that the
    // focus ring goes around the label, not across it.
    int ringRoom() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    QColor labelColor() const;
    bool solidFill() const;
    HoverStyle m_style;
    QColor m_tint, m_labelColor, m_symbolColor, m_focusRing, m_backdrop;
    QString m_symbol;
    int m_symbolPx = 14;
    bool m_hovered = false;
    bool m_dashed = false;
};

// A switch or checkbox drawn at 0.8 opacity under the pointer.
class HoverToggle : public QAbstractButton {
    Q_OBJECT
public:
    enum class Kind { switchToggle, checkbox };
    explicit HoverToggle(Kind kind, const QString &text = {}, QWidget *parent = nullptr);
    bool isHovered() const { return m_hovered; }
    HoverLook look() const { return hoverLook(HoverStyle::toggle, m_hovered, false); }
    // The colour its label is drawn in now.
    QColor ink() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    Kind m_kind;
    bool m_hovered = false;
};

// A container whose rounded background shows hover and selection.
class HoverBackground : public QWidget {
    Q_OBJECT
public:
    explicit HoverBackground(QWidget *parent = nullptr);
    void setSelected(bool on) { m_selected = on; update(); }
    bool isSelected() const { return m_selected; }
    bool isHovered() const { return m_hovered; }
    HoverBackgroundLook look() const { return hoverBackgroundLook(m_selected, m_hovered); }

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;

private:
    bool m_selected = false;
    bool m_hovered = false;
};

// A hover background that reports a left click released on it as a tap,
// unless the click was on its controls. Tab reaches it; Return, Enter or
// Space on it is a tap too. Return or Enter on one of its focused buttons
// presses that button.
class TapCard : public HoverBackground {
public:
    explicit TapCard(std::function<void()> onTap, QWidget *parent = nullptr);

protected:
    // The child whose clicks are its own, not the card's.
    void setTapControls(QWidget *controls) { m_tapControls = controls; }
    void mousePressEvent(QMouseEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    void keyPressEvent(QKeyEvent *) override;
    void paintEvent(QPaintEvent *) override;

private:
    std::function<void()> m_onTap;
    QWidget *m_tapControls = nullptr;
    bool m_pressed = false;
};

} // namespace tovi
