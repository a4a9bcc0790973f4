/*
 * Declares the indicators as one animated base widget and two subclasses that differ in their
 * curve and default line width. The base decides when to repaint and does the painting; a subclass
 * only turns a size and a time into a frame of strokes and a head.
 */
#pragma once

#include "base/Clock.h"
#include "ui/main/LoadingGeometry.h"

#include <QColor>
#include <QWidget>

namespace tovi {

// Shared body of the two indicators: a square that repaints at display rate
// while shown and motion is on, and freezes on one pose otherwise.
class LoadingIndicatorBase : public QWidget {
    Q_OBJECT
public:
    bool isAnimating() const { return m_frameTimer.isActive(); }
    // The pose for this moment; two calls can differ while motion is on, as the clock is read each
    // time.
    LoadingGeometry::Frame currentFrame() const;

protected:
    LoadingIndicatorBase(double size, const QColor &color, double lineWidth, QWidget *parent);
    ~LoadingIndicatorBase() override;
    // Gives the pose at `t` seconds. It is const and is called for each paint, so the pose should
    // follow from the arguments and lineWidth() alone.
    virtual LoadingGeometry::Frame frameAt(QSizeF size, double t, bool reduceMotion) const = 0;
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;
    double lineWidth() const { return m_lineWidth; }

private:
    void updateTimer();
    QColor m_color;
    double m_lineWidth;
    // Active only while animating; isAnimating() reads it directly, so there is no separate flag
    // to keep in step.
    TimerHandle m_frameTimer;
};

class LoadingLemniscateBloomV : public LoadingIndicatorBase {
    Q_OBJECT
public:
    LoadingLemniscateBloomV(double size, const QColor &color, double lineWidth = 2.4, QWidget *parent = nullptr)
        : LoadingIndicatorBase(size, color, lineWidth, parent) {}

protected:
    LoadingGeometry::Frame frameAt(QSizeF size, double t, bool reduceMotion) const override {
        return LoadingGeometry::Lemniscate::frame(size, lineWidth(), t, reduceMotion);
    }
};

class LoadingLissajousV : public LoadingIndicatorBase {
    Q_OBJECT
public:
    LoadingLissajousV(double size, const QColor &color, double lineWidth = 1.8, QWidget *parent = nullptr)
        : LoadingIndicatorBase(size, color, lineWidth, parent) {}

protected:
    LoadingGeometry::Frame frameAt(QSizeF size, double t, bool reduceMotion) const override {
        return LoadingGeometry::Lissajous::frame(size, lineWidth(), t, reduceMotion);
    }
};

} // namespace tovi
