/*
 * Each frame is computed from time, size and line width alone, so nothing is carried over from the
 * frame before. Both figures put a faint closed guide curve at the back, then a trail of short
 * strokes that grow wider and more opaque toward the head, and last the head itself. With reduced
 * motion the phase is a constant, which gives a still picture.
 */
#include "ui/main/LoadingGeometry.h"

#include <QTimeZone>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace tovi::LoadingGeometry {
namespace {
constexpr double twoPi = 2 * std::numbers::pi;
}

double referenceSeconds(const QDateTime &at) {
    static const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return reference.msecsTo(at) / 1000.0;
}

double truncatingMod(double a, double b) { return std::fmod(a, b); }

double Lemniscate::bloom(double t, bool reduceMotion) {
    if (reduceMotion)
        return 0.62;
    // The sine swings between -1 and 1, so the result stays between 0.5 and 1.0.
    return 0.5 + 0.25 * (1 + std::sin(twoPi * truncatingMod(t, pulseDuration) / pulseDuration + 0.55));
}

double Lemniscate::headPosition(double t, bool reduceMotion) {
    // The share of the current circuit already done: t = 7 leaves 1.4 of 5.6 seconds, which is
    // 0.25.
    return reduceMotion ? 0.18 : truncatingMod(t, duration) / duration;
}

// The line width holds for a 22-pixel square and grows with it, so 3 becomes 6 at 44 pixels; tiny
// sizes stop at 1.2.
double Lemniscate::strokeUnit(double lineWidth, double m) { return std::max(lineWidth * m / 22, 1.2); }

QPointF Lemniscate::point(double u, QSizeF size, double bloom) {
    const double m = std::min(size.width(), size.height());
    const double cx = size.width() / 2, cy = size.height() / 2;
    const double A = baseA + boostA * bloom;
    const double k = m / 100 * pathScale;
    // The trail can begin before zero, and fmod keeps the minus sign. Adding 1 wraps it: -0.3
    // becomes 0.7, the same place on the curve.
    const double f = truncatingMod(truncatingMod(u, 1) + 1, 1);
    const double theta = twoPi * f;
    const double s = std::sin(theta), c = std::cos(theta);
    const double D = 1 + s * s;
    return {cx + k * A * c / D, cy + k * A * s * c / D};
}

Frame Lemniscate::frame(QSizeF size, double lineWidth, double t, bool reduceMotion) {
    const double m = std::min(size.width(), size.height());
    const double b = bloom(t, reduceMotion);
    const double h = headPosition(t, reduceMotion);
    const double lw = strokeUnit(lineWidth, m);
    Frame out;
    Stroke guide;
    guide.opacity = 0.12;
    guide.width = std::max(0.34 * lw, 0.7);
    for (int i = 0; i <= 180; ++i)
        guide.points << point(i / 180.0, size, b);
    out.strokes << guide;
    for (int i = 0; i < 26; ++i) {
        const double a0 = i / 26.0, a1 = (i + 1) / 26.0;
        // Neighbouring pieces share an end point, so the trail has no gaps.
        const double u0 = h - trailSpan + a0 * trailSpan, u1 = h - trailSpan + a1 * trailSpan;
        Stroke piece;
        for (int j = 0; j <= 4; ++j)
            piece.points << point(u0 + (u1 - u0) * j / 4, size, b);
        const double g = std::pow(a1, 1.75);
        piece.opacity = 0.1 + 0.82 * g;
        piece.width = lw * (0.25 + 0.82 * g);
        out.strokes << piece;
    }
    out.head = point(h, size, b);
    out.headRadius = std::max(0.43 * lw, 1.0);
    return out;
}

double Lissajous::parameter(double t, bool reduceMotion) { return reduceMotion ? 1.1 : 2.25 * t; }

QPointF Lissajous::point(double s, QSizeF size) {
    const double R = 0.42 * std::min(size.width(), size.height());
    const double cx = size.width() / 2, cy = size.height() / 2;
    // Both sines repeat after 2 pi in s, so the parameter may grow without being wrapped.
    return {cx + R * std::sin(3 * s + std::numbers::pi / 2), cy + R * std::sin(2 * s)};
}

Frame Lissajous::frame(QSizeF size, double lineWidth, double t, bool reduceMotion) {
    const double p = parameter(t, reduceMotion);
    Frame out;
    Stroke guide;
    guide.opacity = 0.08;
    guide.width = 0.45 * lineWidth;
    for (int i = 0; i <= 160; ++i)
        guide.points << point(twoPi * i / 160, size);
    out.strokes << guide;
    for (int i = 0; i < 28; ++i) {
        const double a0 = i / 28.0, a1 = (i + 1) / 28.0;
        const double s0 = p - 1.55 + 1.55 * a0, s1 = p - 1.55 + 1.55 * a1;
        QList<QPointF> pts;
        for (int j = 0; j <= 4; ++j)
            pts << point(s0 + (s1 - s0) * j / 4, size);
        const double g = a1 * a1;
        const double o = 0.08 + 0.86 * g;
        const double w = lineWidth * (0.42 + 0.72 * g);
        // The wide faint halo goes in before its core, which is then painted over it.
        out.strokes << Stroke{pts, 0.22 * o, 1.8 * lineWidth + w};
        out.strokes << Stroke{pts, o, w};
    }
    out.head = point(p, size);
    out.headRadius = 0.85 * lineWidth;
    return out;
}

} // namespace tovi::LoadingGeometry
