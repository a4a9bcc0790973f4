/*
 * Draws two live pieces of a connection's display: a caption with the time it has been up, and a
 * round icon painted from a look that depends on size, active state and hover. The caption keeps
 * itself going: each render sets the text and, while the main window is visible, arms one timer
 * that leads to the next render. The icon holds hover as a number from 0 to 1; an animation moves
 * that number and asks for repaints, and look() turns it into the sizes and alphas that
 * paintEvent() uses.
 */
#include "ui/main/widgets/ConnWidgets.h"

#include "ui/main/MainWindowVisibility.h"
#include "ui/main/widgets/ControlInks.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TextStyles.h"
#include "vpn/VPNConn.h"

#include <QPainter>
#include <QRadialGradient>
#include <QVariantAnimation>
#include <cmath>

namespace tovi {
namespace {

void setTextColor(QWidget *w, const QColor &c) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, c);
    w->setPalette(p);
}

} // namespace

ConnDurationText::ConnDurationText(const QDateTime &connectedAt, QWidget *parent)
    : QLabel(parent), m_connectedAt(connectedAt) {
    setTextFormat(Qt::PlainText);
    setFont(TextStyles::caption(font()));
    setTextColor(this, SystemColors::secondary(palette()));
    // No tick is armed while the window is hidden, so its return has to render at once to bring
    // the text up to date. On hiding, the same call drops the pending tick.
    connect(&MainWindowVisibility::shared(), &MainWindowVisibility::isVisibleChanged, this, [this] { render(); });
    render();
}

ConnDurationText::~ConnDurationText() { m_tick.cancel(); }

void ConnDurationText::setConnectedAt(const QDateTime &at) {
    m_connectedAt = at;
    render();
}

void ConnDurationText::render() {
    // The tick, the setter and the visibility signal all end up here; cancelling first keeps a
    // second chain of ticks from running beside the first.
    m_tick.cancel();
    setText(VPNStatus::durationText(m_connectedAt, Clock::shared().now()));
    if (MainWindowVisibility::shared().isVisible())
        scheduleTick();
}

void ConnDurationText::scheduleTick() {
    // Ticks fall on whole seconds after the start, as a periodic schedule
    // anchored at connectedAt would place them.
    const qint64 elapsedMs = m_connectedAt.msecsTo(Clock::shared().now());
    // With 3250 ms elapsed the wait is 750 ms; at exactly 3000 ms it is a full 1000, not 0. A
    // start 400 ms in the future waits those 400 ms.
    const qint64 waitMs = elapsedMs < 0 ? -elapsedMs : 1000 - elapsedMs % 1000;
    m_tick = Clock::shared().after(waitMs / 1000.0, [this] { render(); }, this);
}

ConnIconV::ConnIconV(double size, bool active, QWidget *parent)
    : QWidget(parent), m_size(size), m_active(active), m_anim(new QVariantAnimation(this)) {
    setAttribute(Qt::WA_Hover);
    setFixedSize(sizeHint());
    m_anim->setDuration(150);
    m_anim->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_hover = v.toDouble();
        update();
    });
    HoverCursorRegion::attach(this);
}

QSize ConnIconV::sizeHint() const { return {int(std::ceil(m_size)), int(std::ceil(m_size))}; }

void ConnIconV::setActive(bool active) {
    m_active = active;
    update();
}

void ConnIconV::setFocusRing(bool on) {
    m_focusRing = on;
    update();
}

QRectF ConnIconV::glyphRect() const {
    // The glyph's point size in device-independent pixels, at least a few.
    const double px = std::max(4, int(std::lround(look().glyphPointSize * 1.6)));
    return {QPointF(width() - px, height() - px) / 2, QSizeF(px, px)};
}

void ConnIconV::setHovered(bool on) {
    if (m_hovered == on)
        return;
    m_hovered = on;
    m_anim->stop();
    // Starts from the value now shown, so a pointer that leaves at 0.4 fades from 0.4 to 0 without
    // a jump.
    m_anim->setStartValue(m_hover);
    m_anim->setEndValue(on ? 1.0 : 0.0);
    m_anim->start();
}

void ConnIconV::enterEvent(QEnterEvent *e) {
    setHovered(true);
    QWidget::enterEvent(e);
}

void ConnIconV::leaveEvent(QEvent *e) {
    setHovered(false);
    QWidget::leaveEvent(e);
}

void ConnIconV::paintEvent(QPaintEvent *) {
    const ConnIconLook l = look();
    const ConnIconInks inks = connIconInks(l, m_active, palette());
    const QColor c = inks.tint;
    const QPointF centre(width() / 2.0, height() / 2.0);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Glow: a soft disc whose edge fades over the blur radius.
    {
        const double r = l.glowDiameter / 2;
        QRadialGradient g(centre, r);
        // The gradient stop where the fade begins: radius 20 with blur 5 gives 0.75. A blur wider
        // than the radius is held at 0, so the fade starts at the centre.
        const double solid = std::max(0.0, (r - l.glowBlur) / r);
        g.setColorAt(0, SystemColors::withAlpha(c, l.glowAlpha));
        g.setColorAt(solid, SystemColors::withAlpha(c, l.glowAlpha));
        g.setColorAt(1, SystemColors::withAlpha(c, 0));
        p.setBrush(g);
        p.drawEllipse(centre, r, r);
    }
    {
        const double r = l.coreDiameter / 2;
        QRadialGradient g(centre, r);
        g.setColorAt(0, SystemColors::withAlpha(c, l.coreInnerAlpha));
        g.setColorAt(1, SystemColors::withAlpha(c, l.coreOuterAlpha));
        p.setBrush(g);
        p.drawEllipse(centre, r, r);
    }
    {
        // The pen straddles its path, so the radius is cut by half the width: frame 40 and width 2
        // give radius 19 and an outer edge at 20.
        const double r = l.ringFrame / 2 - l.ringWidth / 2;
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(SystemColors::withAlpha(c, l.ringAlpha), l.ringWidth));
        p.drawEllipse(centre, r, r);
    }
    {
        const QRectF at = glyphRect();
        const int px = int(at.width());
        const QPixmap glyph = Symbols::pixmap(QStringLiteral("link"), px, inks.glyph, devicePixelRatioF());
        if (l.shadowAlpha > 0) {
            const QPixmap shadow = Symbols::pixmap(QStringLiteral("link"), px,
                                                   SystemColors::withAlpha(c, l.shadowAlpha * 0.5), devicePixelRatioF());
            // Four faint copies, shifted by a third of the blur, stand in for a blurred shadow;
            // the glyph goes on last to cover their middle.
            for (const QPointF d : {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1)})
                p.drawPixmap(at.topLeft() + d * l.shadowBlur / 3, shadow);
        }
        p.drawPixmap(at.topLeft(), glyph);
    }
    if (m_focusRing) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(SystemColors::focusRing(palette()), 2));
        // One pixel in, so the outer half of the 2 px pen stays inside the widget.
        const double r = std::min(width(), height()) / 2.0 - 1;
        p.drawEllipse(centre, r, r);
    }
}

} // namespace tovi
