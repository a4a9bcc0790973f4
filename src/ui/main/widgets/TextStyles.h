#pragma once

#include <QFont>

namespace tovi::TextStyles {

// The caption text style: a step below the body font.
inline QFont caption(const QFont &base) {
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.85 : 9);
    return f;
}

} // namespace tovi::TextStyles
