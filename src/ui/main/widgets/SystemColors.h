#pragma once

#include <QColor>
#include <QList>
#include <QPalette>

#include <algorithm>

// The named system colours the views use; the accent, label and secondary
// colours come from the palette so light and dark themes both read well.
// Colours that carry text are checked against the background they stand on
// (contrast as WCAG 2 measures it) and adjusted until they read.
namespace tovi::SystemColors {

inline QColor green() { return QColor(52, 199, 89); }
inline QColor red() { return QColor(255, 59, 48); }
inline QColor orange() { return QColor(255, 149, 0); }
inline QColor yellow() { return QColor(255, 204, 0); }
inline QColor blue() { return QColor(0, 122, 255); }
inline QColor teal() { return QColor(48, 176, 199); }
inline QColor gray() { return QColor(142, 142, 147); }
// Alpha factors above 1 (hover adds to an alpha) stay at fully opaque.
inline QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(float(std::clamp(c.alphaF() * alpha, 0.0, 1.0)));
    return c;
}

// Banner fills under white text: darker than the status colours above, so
// that white (and the detail line's white at 0.85) reads at 4.5:1 or more
// with the banner's 0.85 opacity over a white window.
inline QColor bannerGreen() { return QColor(23, 90, 40); }
inline QColor bannerRed() { return QColor(172, 16, 8); }
inline QColor bannerOrange() { return QColor(138, 52, 0); }

// The thresholds the views keep: body and secondary text, disabled text and
// the outlines of controls (focus rings, check boxes, dark-mode dividers).
inline constexpr double textContrast = 4.5;
inline constexpr double disabledContrast = 3.0;
inline constexpr double controlContrast = 3.0;
// Text at three quarters of the body size or less: its anti-aliased strokes
// never reach their full colour, so the colour itself keeps more contrast.
inline constexpr double smallTextContrast = 6.0;

double luminance(const QColor &c);
// The contrast ratio of two opaque colours, 1 to 21.
double contrast(const QColor &a, const QColor &b);
// `fg` drawn with its alpha over the opaque `bg`.
QColor over(const QColor &fg, const QColor &bg);
// The lowest contrast of `fg` (with its alpha) over any of `backgrounds`.
double contrastOver(const QColor &fg, const QList<QColor> &backgrounds);
bool isDark(const QPalette &p);

// `c` moved toward black (on light backgrounds) or white (on dark ones) just
// far enough to read at `min` over each of `backgrounds`.
QColor readableOn(const QColor &c, const QList<QColor> &backgrounds, double min = textContrast);
// `fill` (with its alpha) laid over each of `unders`.
QList<QColor> laidOver(const QColor &fill, const QList<QColor> &unders);
// A glyph drawn on a coloured fill: `c` moved toward white or black, away
// from the fill, until it reads at 3:1 on each of `fills`.
inline QColor glyphOn(const QColor &c, const QList<QColor> &fills) { return readableOn(c, fills, controlContrast); }

// The pages the views stand on: the window and the content background.
inline QList<QColor> pages(const QPalette &p) { return {p.color(QPalette::Window), p.color(QPalette::Base)}; }
// The faint fill of the app's own panels (the traffic card, the dashed
// buttons, a hovered one a little stronger), in the secondary colour.
QColor panelFill(const QPalette &p, bool hovered = false);
// The fill of a list row under the pointer.
QColor rowHoverFill();
// Every background a text of the views may stand on: the pages, a hovered
// row on them, the panels on them.
QList<QColor> surfaces(const QPalette &p);
// A tinted text (a status colour used as a label) that reads on every surface.
inline QColor tintText(const QColor &c, const QPalette &p) { return readableOn(c, surfaces(p)); }
// A fill under white text, darkened until the text reads.
QColor fillUnderWhite(const QColor &fill);

inline QColor accent(const QPalette &p) { return p.color(QPalette::Highlight); }
inline QColor label(const QPalette &p) { return p.color(QPalette::WindowText); }
// Secondary text: the palette's placeholder colour where it reads on every
// surface, else the window text at the opacity that does (desktop colour
// schemes may leave the placeholder unset). Read on the hovered row and the
// panels, it reads on the bare window with room to spare, as small
// anti-aliased text needs.
QColor secondary(const QPalette &p);
// Text of a disabled control, readable at 3:1.
QColor disabledText(const QPalette &p);
// Thin rules between rows and sections; at 3:1 where the window is dark.
QColor separator(const QPalette &p);
// Outlines of controls: unchecked check boxes, the focus ring's fallback.
QColor controlBorder(const QPalette &p);
// The keyboard focus ring: the accent where it stands out at 3:1, else a
// strong outline.
QColor focusRing(const QPalette &p);

// The palette with its secondary and disabled text roles made readable.
QPalette readablePalette(const QPalette &p);
// Keeps the application palette readable now and after every change of it
// (the desktop's colour scheme may change while the app runs).
void installReadablePalette();

} // namespace tovi::SystemColors
