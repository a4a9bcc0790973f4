/*
 * Turns a symbol name into an icon or a one-colour pixmap. icon() tries the icon theme first and
 * falls back to glyphs painted here; pixmap() renders that icon at one size and floods its opaque
 * parts with a colour. The first icon() call also adjusts QIcon's process-wide theme settings,
 * once, so the application object must exist by then and later changes to those settings are not
 * corrected.
 */
#include "ui/main/widgets/Symbols.h"

#include "ui/main/SymbolNames.h"

#include <QPainter>
#include <QPainterPath>
#include <QStandardPaths>

namespace tovi::Symbols {
namespace {

// The few glyphs drawn when no theme has the icon: simple monochrome shapes
// on a 1×1 square, painted in black so they recolour like symbolic icons.
void drawGlyph(QPainter &p, QStringView symbol, qreal s) {
    p.setRenderHint(QPainter::Antialiasing);
    // Stroke width and coordinates are fractions of `s`, so a glyph keeps its proportions at every
    // size: at s = 16 the stroke is 1.76 wide.
    const QPen pen(Qt::black, s * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    if (symbol == u"xmark") {
        p.drawLine(QPointF(s * 0.22, s * 0.22), QPointF(s * 0.78, s * 0.78));
        p.drawLine(QPointF(s * 0.78, s * 0.22), QPointF(s * 0.22, s * 0.78));
    } else if (symbol == u"checkmark" || symbol == u"checkmark.circle.fill") {
        p.drawPolyline(QPolygonF({QPointF(s * 0.2, s * 0.52), QPointF(s * 0.42, s * 0.74), QPointF(s * 0.8, s * 0.28)}));
    } else if (symbol.startsWith(u"exclamationmark")) {
        p.drawPolygon(QPolygonF({QPointF(s * 0.5, s * 0.08), QPointF(s * 0.94, s * 0.9), QPointF(s * 0.06, s * 0.9)}));
        p.drawLine(QPointF(s * 0.5, s * 0.38), QPointF(s * 0.5, s * 0.6));
        p.drawPoint(QPointF(s * 0.5, s * 0.76));
    } else if (symbol == u"power") {
        // Angles are in sixteenths of a degree, counterclockwise from three o'clock. Starting at
        // 120° and sweeping 300° ends at 60°, which leaves a gap at the top for the upright
        // stroke.
        p.drawArc(QRectF(s * 0.18, s * 0.2, s * 0.64, s * 0.64), 120 * 16, 300 * 16);
        p.drawLine(QPointF(s * 0.5, s * 0.1), QPointF(s * 0.5, s * 0.48));
    } else if (symbol == u"link") {
        p.drawRoundedRect(QRectF(s * 0.1, s * 0.36, s * 0.46, s * 0.28), s * 0.14, s * 0.14);
        p.drawRoundedRect(QRectF(s * 0.44, s * 0.36, s * 0.46, s * 0.28), s * 0.14, s * 0.14);
    } else if (symbol == u"doc.on.doc") {
        p.drawRoundedRect(QRectF(s * 0.3, s * 0.1, s * 0.5, s * 0.6), s * 0.08, s * 0.08);
        p.drawRoundedRect(QRectF(s * 0.18, s * 0.28, s * 0.5, s * 0.62), s * 0.08, s * 0.08);
    } else {
        p.setBrush(Qt::black);
        p.drawEllipse(QRectF(s * 0.25, s * 0.25, s * 0.5, s * 0.5));
    }
}

QPixmap glyphPixmap(QStringView symbol, int px, qreal dpr) {
    // A `px` of 16 at a ratio of 1.5 gives 24 device pixels. Once the ratio is set the painter
    // works in logical units, so drawGlyph() gets 16, not 24.
    QPixmap pm(qRound(px * dpr), qRound(px * dpr));
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    drawGlyph(p, symbol, px);
    return pm;
}

} // namespace

QIcon icon(QStringView symbol) {
    // Desktops without a configured theme (bare X servers, some window
    // managers) still find the names in the installed fallback theme.
    // Platforms without a theme of their own (offscreen, minimal) name no
    // theme and search no system folder: give them both.
    static const bool fallbackSet = [] {
        if (QIcon::themeName().isEmpty())
            QIcon::setThemeName(QStringLiteral("hicolor"));
        // Setting the search paths replaces the whole list, so the present ones stay in front and
        // only missing folders are appended.
        QStringList paths = QIcon::themeSearchPaths();
        const QStringList system = QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                                             QStandardPaths::LocateDirectory);
        for (const QString &dir : system)
            if (!paths.contains(dir))
                paths << dir;
        QIcon::setThemeSearchPaths(paths);
        if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QLatin1String("hicolor"))
            QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
        return true;
    }();
    Q_UNUSED(fallbackSet);
    const QString name = SymbolNames::themeName(symbol);
    if (!name.isEmpty()) {
        const QIcon themed = QIcon::fromTheme(name);
        if (!themed.isNull())
            return themed;
    }
    QIcon drawn;
    for (int px : {16, 22, 32, 48})
        drawn.addPixmap(glyphPixmap(symbol, px, 1.0));
    return drawn;
}

QPixmap pixmap(QStringView symbol, int px, const QColor &color, qreal dpr) {
    QPixmap pm = icon(symbol).pixmap(QSize(px, px), dpr);
    if (pm.isNull())
        pm = glyphPixmap(symbol, px, dpr);
    QPainter p(&pm);
    // SourceIn scales the fill by the alpha already in the pixmap, so transparent pixels stay
    // transparent and soft edges stay soft. It must be set before the fill, which would otherwise
    // cover the whole square.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(QPointF(0, 0), pm.deviceIndependentSize()), color);
    return pm;
}

} // namespace tovi::Symbols
