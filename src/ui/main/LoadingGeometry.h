#pragma once

#include <QDateTime>
#include <QList>
#include <QPointF>
#include <QSizeF>

namespace tovi {

// The frames of the two loading indicators as plain geometry: the widgets
// stroke and fill what these answer, tests check the numbers.
namespace LoadingGeometry {

struct Stroke {
    QList<QPointF> points; // a polyline
    double opacity = 1;
    double width = 1;
};

struct Frame {
    QList<Stroke> strokes; // back to front
    QPointF head;
    double headRadius = 1;
    double headOpacity = 0.95;
};

// Seconds since 2001-01-01 00:00 UTC, so every indicator on screen is in step.
double referenceSeconds(const QDateTime &at);

// Remainder that keeps the sign of the dividend, as fmod.
double truncatingMod(double a, double b);

// Lemniscate of Bernoulli with a blooming amplitude; `u` in circuits.
struct Lemniscate {
    static constexpr double baseA = 20, boostA = 7, trailSpan = 0.4, duration = 5.6, pulseDuration = 5.0,
                            pathScale = 1.42;
    static double bloom(double t, bool reduceMotion);
    static double headPosition(double t, bool reduceMotion);
    static double strokeUnit(double lineWidth, double m);
    static QPointF point(double u, QSizeF size, double bloom);
    static Frame frame(QSizeF size, double lineWidth, double t, bool reduceMotion);
};

// 3:2 Lissajous figure.
struct Lissajous {
    static double parameter(double t, bool reduceMotion);
    static QPointF point(double s, QSizeF size);
    static Frame frame(QSizeF size, double lineWidth, double t, bool reduceMotion);
};

} // namespace LoadingGeometry
} // namespace tovi
