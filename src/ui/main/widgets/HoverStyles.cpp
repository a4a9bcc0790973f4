/*
 * Paints the app's own buttons, toggles and tappable cards, and keeps their cursor, hover and
 * focus marks in step with their state. Enter and leave events set a hover flag and request a
 * repaint; the paint event then takes fill, opacity and padding from look(). A button's colours
 * build on one another: fill() feeds backdrops(), which feeds ink() and symbolInk(), so a label is
 * matched to what lies under it. The pointing hand comes from a child event filter attached in the
 * constructors. Focus rings are painted last, over the control's own look.
 */
#include "ui/main/widgets/HoverStyles.h"

#include "ui/main/widgets/ControlInks.h"
#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QWindow>

namespace tovi {

HoverCursorRegion *HoverCursorRegion::attach(QWidget *widget) {
    // Only direct children are searched, so a region that belongs to a nested control is not taken
    // for this widget's own.
    if (auto *existing = widget->findChild<HoverCursorRegion *>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new HoverCursorRegion(widget);
}

// The widget is also the QObject parent, so the region is deleted with it and m_widget stays valid
// for the region's life. The closing update() sets the cursor at once instead of waiting for the
// first event.
HoverCursorRegion::HoverCursorRegion(QWidget *widget) : QObject(widget), m_widget(widget) {
    widget->installEventFilter(this);
    update();
}

bool HoverCursorRegion::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_widget) {
        switch (event->type()) {
        case QEvent::EnabledChange:
        case QEvent::WindowActivate:
        case QEvent::WindowDeactivate:
        case QEvent::ActivationChange:
        case QEvent::Show:
        case QEvent::Enter:
            // The events above can change whether the widget is enabled or its window active. The
            // cursor change that update() causes is not among them, so it does not lead back here.
            update();
            break;
        default:
            break;
        }
    }
    return false;
}

void HoverCursorRegion::update() {
    const bool on = showsPointingHand(m_widget->isEnabled(), m_widget->isActiveWindow());
    // m_enabled alone is not enough: if other code has set or unset the widget's cursor since,
    // WA_SetCursor differs from `on` and the cursor is applied again.
    if (on == m_enabled && (on == (m_widget->testAttribute(Qt::WA_SetCursor))))
        return;
    m_enabled = on;
    if (on)
        m_widget->setCursor(Qt::PointingHandCursor);
    else
        m_widget->unsetCursor();
}

void paintFocusRing(QPainter &p, const QWidget *w, const QRectF &rect, double radius, const QColor &color) {
    p.save();
    // The caller's painter may be dimmed by a hover look; the ring is drawn at full strength, and
    // restore() gives the caller its opacity, pen and brush back.
    p.setOpacity(1);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(color.isValid() ? color : SystemColors::focusRing(w->palette()), 2));
    // The pen is 2 wide and centred on the path, so an inset of 1 puts the stroke's outer edge
    // exactly on `rect` and nothing is clipped.
    p.drawRoundedRect(rect.adjusted(1, 1, -1, -1), radius, radius);
    p.restore();
}

void paintFocusRingOn(QWidget *w, double radius, const QColor &color) {
    // Opens its own painter, so any painter the caller had on `w` must have ended first: a widget
    // takes one at a time.
    QPainter p(w);
    paintFocusRing(p, w, w->rect(), radius, color);
}

void refreshHoverUnderPointer(QWidget *w) {
    QWidget *top = w->window();
    QWindow *handle = top->windowHandle();
    // Enter and leave sent here by hand would not be known to the toolkit,
    // which then never sends the matching leave: a move is.
    if (!handle || !top->isVisible() || !top->underMouse() || QGuiApplication::mouseButtons() != Qt::NoButton)
        return;
    const QPointF global = QCursor::pos();
    const QPointF local = handle->mapFromGlobal(global);
    if (!QRectF(QPointF(0, 0), handle->size()).contains(local))
        return;
    // The event carries no button, so it reads as a plain move. sendEvent delivers it before
    // returning, which is why it can live on the stack.
    QMouseEvent move(QEvent::MouseMove, local, local, global, Qt::NoButton, Qt::NoButton,
                     QGuiApplication::keyboardModifiers());
    QCoreApplication::sendEvent(handle, &move);
}

namespace {

QColor fillColor(HoverLook::Fill fill, double alpha, const QColor &tint) {
    switch (fill) {
    case HoverLook::Fill::gray:
        return SystemColors::withAlpha(SystemColors::gray(), alpha);
    // Solid fills carry white text.
    case HoverLook::Fill::tint:
        return SystemColors::withAlpha(SystemColors::fillUnderWhite(tint), alpha);
    case HoverLook::Fill::red:
        return SystemColors::withAlpha(SystemColors::fillUnderWhite(SystemColors::red()), alpha);
    case HoverLook::Fill::none:
    case HoverLook::Fill::clear:
        break;
    }
    // Both cases without a fill end here with alpha 0, the value backdrops() tests to tell that
    // the label stands on its surroundings.
    return Qt::transparent;
}

} // namespace

HoverButton::HoverButton(HoverStyle style, const QString &text, QWidget *parent)
    : QAbstractButton(parent), m_style(style) {
    setText(text);
    setAttribute(Qt::WA_Hover);
    // Tab reaches it; a click does not leave a focus ring behind.
    setFocusPolicy(Qt::TabFocus);
    HoverCursorRegion::attach(this);
}

void HoverButton::setSymbol(const QString &symbol, int px, const QColor &color) {
    m_symbol = symbol;
    m_symbolPx = px;
    m_symbolColor = color;
    // The symbol counts in sizeHint(), so the layout has to ask again; update() alone would
    // repaint at the old size.
    updateGeometry();
    update();
}

QColor HoverButton::labelColor() const {
    if (m_labelColor.isValid())
        return m_labelColor;
    switch (m_style) {
    case HoverStyle::prominent:
    case HoverStyle::destructive:
        return Qt::white;
    case HoverStyle::link:
        return SystemColors::accent(palette());
    default:
        return SystemColors::label(palette());
    }
}

bool HoverButton::solidFill() const {
    const HoverLook l = look();
    // A dashed button is never solid, whatever its style, because fill() gives it the panel fill
    // instead. Its label therefore still goes through the readability step in ink().
    return !m_dashed && (l.fill == HoverLook::Fill::tint || l.fill == HoverLook::Fill::red);
}

QColor HoverButton::fill() const {
    const HoverLook l = look();
    if (m_dashed)
        return SystemColors::panelFill(palette(), m_hovered);
    // Comes before the style's fill so that a disabled solid button reports the same grey that
    // paintEvent() draws.
    if (!isEnabled() && solidFill())
        return palette().color(QPalette::Disabled, QPalette::Button);
    return fillColor(l.fill, l.fillAlpha, m_tint.isValid() ? m_tint : SystemColors::accent(palette()));
}

QList<QColor> HoverButton::backdrops() const {
    // A button that fills its own background stands on that; any other on its parent's.
    const QColor own = palette().color(backgroundRole());
    const QPalette &around = parentWidget() ? parentWidget()->palette() : palette();
    const QColor f = fill();
    // The most specific knowledge wins: a backdrop set by the owner, then the button's own opaque
    // background, then the parent's surfaces. The first two give a single colour, the last a list
    // that the ink has to suit as a whole.
    if (m_backdrop.isValid())
        return {SystemColors::over(f, m_backdrop)};
    if (autoFillBackground() && own.alpha() == 255)
        return {SystemColors::over(f, own)};
    if (f.alpha() == 0)
        return SystemColors::surfaces(around);
    // Dashed buttons sit on the page; the others may sit on a row under the pointer too.
    return SystemColors::laidOver(f, m_dashed ? SystemColors::pages(around) : rowSurfaces(around));
}

QColor HoverButton::ink() const {
    if (!isEnabled())
        return SystemColors::disabledText(palette());
    const QColor c = labelColor();
    // White reads on a solid fill by the fill's choice; any other label is
    // kept readable on what it stands on.
    if (solidFill())
        return c;
    return SystemColors::readableOn(c, backdrops());
}

QColor HoverButton::symbolInk() const {
    // Without a colour of its own, or when disabled, the symbol takes the text's ink, so both fade
    // together.
    if (!m_symbolColor.isValid() || !isEnabled())
        return ink();
    if (solidFill())
        return m_symbolColor;
    return SystemColors::glyphOn(m_symbolColor, backdrops());
}

int HoverButton::ringRoom() const {
    const HoverLook l = hoverLook(m_style, false, false);
    return l.padH == 0 && l.padV == 0 ? 4 : 0;
}

QSize HoverButton::sizeHint() const {
    // Measured with the resting look, not look(), so the size does not change under the pointer or
    // while pressed.
    const HoverLook l = hoverLook(m_style, false, false);
    const QFontMetrics fm(font());
    int w = text().isEmpty() ? 0 : fm.horizontalAdvance(text());
    int h = text().isEmpty() ? 0 : fm.height();
    if (!m_symbol.isEmpty()) {
        w += m_symbolPx + (text().isEmpty() ? 0 : 6);
        h = std::max(h, m_symbolPx);
    }
    const int room = ringRoom();
    // For example, a 14 px symbol without text in a style without padding has ringRoom() 4, giving
    // 14 + 2 * (0 + 4) = 22 each way. paintEvent() must use the same gap and room, or the label no
    // longer fits.
    return {w + 2 * (l.padH + room), h + 2 * (l.padV + room)};
}

void HoverButton::paintEvent(QPaintEvent *) {
    const HoverLook l = look();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool enabled = isEnabled();
    p.setOpacity(l.opacity);
    // The half pixel inset centres a 1 px outline on whole pixels, so it stays sharp and inside
    // the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (m_dashed) {
        QPainterPath shape;
        shape.addRoundedRect(r, 8, 8);
        p.fillPath(shape, fill());
        QPen pen(SystemColors::withAlpha(SystemColors::secondary(palette()), 0.2), 1);
        pen.setDashPattern({6, 3});
        p.strokePath(shape, pen);
    } else if (l.fill != HoverLook::Fill::none) {
        // Fill::clear comes through here as well as the coloured fills: it paints nothing visible
        // itself, but its border, if the look has one, is still drawn.
        QPainterPath shape;
        shape.addRoundedRect(r, HoverLook::cornerRadius, HoverLook::cornerRadius);
        const bool solid = l.fill == HoverLook::Fill::tint || l.fill == HoverLook::Fill::red;
        if (solid && !enabled) {
            // A disabled button loses its colour, not its text: the palette's
            // disabled button under the disabled text.
            p.fillPath(shape, palette().color(QPalette::Disabled, QPalette::Button));
            p.strokePath(shape, QPen(SystemColors::withAlpha(SystemColors::gray(), 0.3), 1));
        } else {
            p.fillPath(shape, fill());
            if (l.border)
                p.strokePath(shape, QPen(SystemColors::withAlpha(SystemColors::gray(), 0.3), 1));
        }
    }
    const QColor ink = this->ink();
    const int padH = l.padH + ringRoom(), padV = l.padV + ringRoom();
    const QRect content = rect().adjusted(padH, padV, -padH, -padV);
    const QFontMetrics fm(font());
    int contentW = text().isEmpty() ? 0 : fm.horizontalAdvance(text());
    if (!m_symbol.isEmpty())
        contentW += m_symbolPx + (text().isEmpty() ? 0 : 6);
    // Symbol, gap and text are centred as one block. With 100 px of content width, a 14 px symbol
    // and 40 px of text, the block is 14 + 6 + 40 = 60 wide, so the symbol starts 20 px in and the
    // text 40 px in.
    int x = content.x() + (content.width() - contentW) / 2;
    if (!m_symbol.isEmpty()) {
        const QColor sc = symbolInk();
        p.drawPixmap(QPoint(x, content.y() + (content.height() - m_symbolPx) / 2),
                     Symbols::pixmap(m_symbol, m_symbolPx, sc, devicePixelRatioF()));
        x += m_symbolPx + 6;
    }
    if (!text().isEmpty()) {
        QFont f = font();
        f.setUnderline(l.underline);
        p.setFont(f);
        p.setPen(ink);
        // QRect::right() is the last column inside the rectangle, hence the + 1 to reach the full
        // remaining width.
        p.drawText(QRect(x, content.y(), content.right() - x + 1, content.height()),
                   Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text());
    }
    if (hasFocus()) {
        // On a solid fill the ring goes inside it, in the label's white.
        const bool solid = enabled && (l.fill == HoverLook::Fill::tint || l.fill == HoverLook::Fill::red);
        // The rectangle is inset by 1 here and again in paintFocusRing(), so a rim of the fill
        // stays visible outside the white ring; the radius shrinks to follow the corner.
        if (solid)
            paintFocusRing(p, this, QRectF(rect()).adjusted(1, 1, -1, -1), HoverLook::cornerRadius - 1, Qt::white);
        else
            paintFocusRing(p, this, rect(), m_dashed ? 8 : HoverLook::cornerRadius, m_focusRing);
    }
}

void HoverButton::enterEvent(QEnterEvent *e) {
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(e);
}

void HoverButton::leaveEvent(QEvent *e) {
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(e);
}

HoverToggle::HoverToggle(Kind kind, const QString &text, QWidget *parent) : QAbstractButton(parent), m_kind(kind) {
    setCheckable(true);
    setText(text);
    setAttribute(Qt::WA_Hover);
    HoverCursorRegion::attach(this);
}

QColor HoverToggle::ink() const {
    return isEnabled() ? SystemColors::label(palette()) : SystemColors::disabledText(palette());
}

QSize HoverToggle::sizeHint() const {
    const QFontMetrics fm(font());
    const int indicator = m_kind == Kind::switchToggle ? 32 : 16;
    const int tw = text().isEmpty() ? 0 : fm.horizontalAdvance(text()) + 8;
    // A 40 px label gives 40 + 8 + 32 = 80 for a switch and 40 + 8 + 16 = 64 for a checkbox. The
    // minimum of 18 is the height of the switch's track. paintEvent() repeats these figures, so
    // change both together.
    return {tw + indicator, std::max(fm.height(), 18)};
}

void HoverToggle::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(look().opacity);
    const QPalette &pal = palette();
    const QFontMetrics fm(font());
    // A switch stands after its label, a checkbox before it.
    const int tw = text().isEmpty() ? 0 : fm.horizontalAdvance(text()) + 8;
    if (!text().isEmpty()) {
        p.setPen(ink());
        // A checkbox label starts after the 16 px box and the 8 px gap.
        const int x = m_kind == Kind::switchToggle ? 0 : 16 + 8;
        p.drawText(QRect(x, 0, tw, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
    QRectF indicator;
    if (m_kind == Kind::switchToggle) {
        const QRectF track(tw, (height() - 18) / 2.0, 32, 18);
        indicator = track;
        p.setPen(Qt::NoPen);
        p.setBrush(isChecked() ? SystemColors::accent(pal) : SystemColors::withAlpha(SystemColors::gray(), 0.45));
        p.drawRoundedRect(track, 9, 9);
        p.setBrush(Qt::white);
        // The 14 px knob keeps 2 px from the track's end: with the track at 0 to 32 it spans 2 to
        // 16 when off and 16 to 30 when on.
        const qreal knobX = isChecked() ? track.right() - 16 : track.left() + 2;
        p.drawEllipse(QRectF(knobX, track.top() + 2, 14, 14));
    } else {
        // Drawn here, not by the style: an unchecked box keeps an outline
        // that stands out on dark schemes too.
        const QRectF box(0.5, (height() - 16) / 2.0 + 0.5, 15, 15);
        indicator = box;
        // The label is already painted in its disabled ink, so this fades only the box and its
        // tick. It multiplies the current opacity to keep the look's own dimming.
        if (!isEnabled())
            p.setOpacity(p.opacity() * 0.5);
        if (isChecked()) {
            p.setPen(Qt::NoPen);
            p.setBrush(SystemColors::accent(pal));
            p.drawRoundedRect(box, 3, 3);
            p.setPen(QPen(pal.color(QPalette::HighlightedText), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.drawPolyline(QPolygonF({box.topLeft() + QPointF(3.5, 8), box.topLeft() + QPointF(6.5, 11),
                                      box.topLeft() + QPointF(11.5, 4.5)}));
        } else {
            p.setPen(QPen(SystemColors::controlBorder(pal), 1));
            p.setBrush(pal.color(QPalette::Base));
            p.drawRoundedRect(box, 3, 3);
        }
    }
    if (hasFocus()) {
        // Around the whole control, so it shows beside the indicator's own colours.
        p.setOpacity(1);
        paintFocusRing(p, this, rect(), 4);
    }
}

void HoverToggle::enterEvent(QEnterEvent *e) {
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(e);
}

void HoverToggle::leaveEvent(QEvent *e) {
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(e);
}

HoverBackground::HoverBackground(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_Hover);
    HoverCursorRegion::attach(this);
}

void HoverBackground::paintEvent(QPaintEvent *) {
    const HoverBackgroundLook l = look();
    // Leaves before a painter is opened, so whatever lies behind the container shows through
    // unchanged.
    if (l.fill == HoverBackgroundLook::Fill::clear)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = l.fill == HoverBackgroundLook::Fill::accent ? SystemColors::accent(palette())
                                                                 : SystemColors::withAlpha(SystemColors::gray(), l.alpha);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(rect()), HoverBackgroundLook::cornerRadius, HoverBackgroundLook::cornerRadius);
}

void HoverBackground::enterEvent(QEnterEvent *e) {
    m_hovered = true;
    update();
    QWidget::enterEvent(e);
}

void HoverBackground::leaveEvent(QEvent *e) {
    m_hovered = false;
    update();
    QWidget::leaveEvent(e);
}

TapCard::TapCard(std::function<void()> onTap, QWidget *parent) : HoverBackground(parent), m_onTap(std::move(onTap)) {
    setFocusPolicy(Qt::TabFocus);
}

void TapCard::keyPressEvent(QKeyEvent *e) {
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Passed up by a focused button of the card, which takes only Space:
        // the key is meant for that button, not for the card's page.
        if (auto *button = qobject_cast<QAbstractButton *>(QApplication::focusWidget());
            button && isAncestorOf(button)) {
            // A held key must not click over and over, yet its repeats are still accepted below,
            // so they do not travel on to the page.
            if (!e->isAutoRepeat())
                button->click();
            e->accept();
            return;
        }
        // No button of the card has the focus, so Return and Enter act like Space and tap the card
        // itself.
        [[fallthrough]];
    case Qt::Key_Space:
        if (!e->isAutoRepeat() && m_onTap)
            m_onTap();
        e->accept();
        return;
    default:
        // QWidget's handler ignores the key, which lets it go on to the parent.
        HoverBackground::keyPressEvent(e);
    }
}

void TapCard::paintEvent(QPaintEvent *e) {
    // The background comes first so that the ring lies on top, and its painter has ended by the
    // time the one below opens.
    HoverBackground::paintEvent(e);
    if (hasFocus()) {
        QPainter p(this);
        paintFocusRing(p, this, rect(), HoverBackgroundLook::cornerRadius);
    }
}

void TapCard::mousePressEvent(QMouseEvent *e) {
    // Pressing another button while the left one is held clears the flag, so the left release that
    // follows is no tap.
    m_pressed = e->button() == Qt::LeftButton;
    HoverBackground::mousePressEvent(e);
}

void TapCard::mouseReleaseEvent(QMouseEvent *e) {
    // The flag is cleared before any early return, so a release outside the card cannot leave a
    // press behind for a later one.
    const bool wasPressed = std::exchange(m_pressed, false);
    const QPoint at = e->position().toPoint();
    if (!wasPressed || e->button() != Qt::LeftButton || !rect().contains(at))
        return;
    // geometry() is in the coordinates of the controls' parent, so this test holds only if they
    // are a direct child of the card. It covers their whole rectangle, gaps between buttons
    // included.
    if (m_tapControls && m_tapControls->geometry().contains(at))
        return;
    // Kept last: no member of the card is used once the callback has returned.
    if (m_onTap)
        m_onTap();
}

} // namespace tovi
