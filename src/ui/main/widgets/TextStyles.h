#pragma once

#include <QFont>

namespace tovi::TextStyles {

// The caption text style: a step below the body font.
inline QFont caption(const QFont &base) {
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.85 : 9);
    return f;
}

// Caption at medium weight (small button labels).
inline QFont captionMedium(const QFont &base) {
    QFont f = caption(base);
    f.setWeight(QFont::Medium);
    return f;
}

// The subheadline style: a little below the body font.
inline QFont subheadline(const QFont &base) {
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.95 : 10);
    return f;
}

inline QFont subheadlineSemibold(const QFont &base) {
    QFont f = subheadline(base);
    f.setWeight(QFont::DemiBold);
    return f;
}

// The headline style: body size, bold.
inline QFont headline(const QFont &base) {
    QFont f = base;
    f.setBold(true);
    return f;
}

// The callout style: between caption and body.
inline QFont callout(const QFont &base) {
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.93 : 10);
    return f;
}

} // namespace tovi::TextStyles
