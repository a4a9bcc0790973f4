#pragma once

#include <QColor>
#include <QPalette>

// The named system colours the views use; the accent, label and secondary
// colours come from the palette so light and dark themes both read well.
namespace tovi::SystemColors {

inline QColor green() { return QColor(52, 199, 89); }
inline QColor red() { return QColor(255, 59, 48); }
inline QColor orange() { return QColor(255, 149, 0); }
inline QColor yellow() { return QColor(255, 204, 0); }
inline QColor blue() { return QColor(0, 122, 255); }
inline QColor teal() { return QColor(48, 176, 199); }
inline QColor gray() { return QColor(142, 142, 147); }
inline QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(float(c.alphaF() * alpha));
    return c;
}
inline QColor accent(const QPalette &p) { return p.color(QPalette::Highlight); }
inline QColor label(const QPalette &p) { return p.color(QPalette::WindowText); }
inline QColor secondary(const QPalette &p) { return p.color(QPalette::PlaceholderText); }

} // namespace tovi::SystemColors
