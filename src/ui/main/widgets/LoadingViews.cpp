/*
 * Animates the loading indicators by repainting; no pose is stored between frames. A frame timer
 * asks for repaints while the widget is visible and motion is allowed, and each paint works out
 * its pose afresh from the shared clock through the subclass's frameAt. Show, hide and motion
 * changes all go through updateTimer, which alone starts the timer.
 */
#include "ui/main/widgets/LoadingViews.h"

#include "platform/MotionPreference.h"
#include "ui/main/widgets/SystemColors.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <cmath>

namespace tovi {

LoadingIndicatorBase::LoadingIndicatorBase(double size, const QColor &color, double lineWidth, QWidget *parent)
    : QWidget(parent), m_color(color), m_lineWidth(lineWidth) {
    // Rounded up so the drawing is not cut off: a size of 20.5 gives a side of 21.
    const int side = int(std::ceil(size));
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(tr("Connecting..."));
    connect(&MotionPreference::shared(), &MotionPreference::reduceMotionChanged, this, [this] {
        updateTimer();
        // Needed when motion is turned off: the timer has just stopped, so without this the last
        // moving pose would stay instead of the still one.
        update();
    });
}

LoadingIndicatorBase::~LoadingIndicatorBase() { m_frameTimer.cancel(); }

LoadingGeometry::Frame LoadingIndicatorBase::currentFrame() const {
    // Time comes from the clock rather than a count of ticks, so a late or dropped repaint skips
    // ahead and does not slow the motion.
    return frameAt(QSizeF(size()), LoadingGeometry::referenceSeconds(Clock::shared().now()),
                   MotionPreference::shared().reduceMotion());
}

void LoadingIndicatorBase::updateTimer() {
    const bool run = isVisible() && !MotionPreference::shared().reduceMotion();
    // Already in the wanted state, so a running timer keeps its rhythm.
    if (run == m_frameTimer.isActive())
        return;
    m_frameTimer.cancel();
    if (run) {
        const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
        // A missing screen or a reported rate of 1 or less falls back to 60 Hz. The rate is read
        // only when the timer starts; at 50 Hz the interval is 0.02 s.
        const double hz = screen && screen->refreshRate() > 1 ? screen->refreshRate() : 60.0;
        m_frameTimer = Clock::shared().every(1.0 / hz, [this] { update(); }, this);
    }
}

void LoadingIndicatorBase::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    // Qt has updated isVisible() before it calls this handler or hideEvent, and updateTimer relies
    // on that.
    updateTimer();
}

void LoadingIndicatorBase::hideEvent(QHideEvent *e) {
    QWidget::hideEvent(e);
    updateTimer();
}

void LoadingIndicatorBase::paintEvent(QPaintEvent *) {
    const LoadingGeometry::Frame frame = currentFrame();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    for (const auto &stroke : frame.strokes) {
        QPen pen(SystemColors::withAlpha(m_color, stroke.opacity), stroke.width, Qt::SolidLine, Qt::RoundCap,
                 Qt::RoundJoin);
        pen.setMiterLimit(10);
        p.setPen(pen);
        p.drawPolyline(stroke.points.constData(), int(stroke.points.size()));
    }
    // Without this the head would be outlined with the last stroke's pen. It is drawn after the
    // strokes so that it lies on top of them.
    p.setPen(Qt::NoPen);
    p.setBrush(SystemColors::withAlpha(m_color, frame.headOpacity));
    p.drawEllipse(frame.head, frame.headRadius, frame.headRadius);
}

} // namespace tovi
