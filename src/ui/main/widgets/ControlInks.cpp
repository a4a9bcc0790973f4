/*
 * Works out the inks for marks on list rows, the connection icon and the Quick Connect card from
 * the palette and the state passed in. Each function first lists the fills that may lie beneath a
 * mark by laying translucent layers over the possible pages, bottom layer first, then asks
 * SystemColors for an ink chosen against the whole list. Nothing is stored here, so a changed
 * palette or hover state needs a new call.
 */
#include "ui/main/widgets/ControlInks.h"

#include "ui/main/widgets/SystemColors.h"

namespace tovi {

namespace SC = SystemColors;

QList<QColor> rowSurfaces(const QPalette &p) {
    const QList<QColor> page = SC::pages(p);
    return page + SC::laidOver(SC::rowHoverFill(), page);
}

QColor rowGlyph(const QColor &c, const QPalette &p) { return SC::glyphOn(c, rowSurfaces(p)); }

ConnIconInks connIconInks(const ConnIconLook &l, bool active, const QPalette &p) {
    ConnIconInks inks;
    inks.tint = active ? SC::green() : SC::gray();
    // The glow goes down before the core: both core fills are laid over these results, not over
    // the bare row.
    const QList<QColor> glow = SC::laidOver(SC::withAlpha(inks.tint, l.glowAlpha), rowSurfaces(p));
    // The core's gradient runs from its inner to its outer alpha; the glyph
    // lies somewhere between, so it reads on both ends.
    inks.glyphFills = SC::laidOver(SC::withAlpha(inks.tint, l.coreInnerAlpha), glow) +
                      SC::laidOver(SC::withAlpha(inks.tint, l.coreOuterAlpha), glow);
    inks.glyph = SC::glyphOn(SC::withAlpha(inks.tint, l.glyphAlpha), inks.glyphFills);
    return inks;
}

QuickConnectInks quickConnectInks(const QPalette &p, bool hovered) {
    QuickConnectInks inks;
    inks.cardFill = SC::withAlpha(SC::blue(), hovered ? 0.1 : 0.06);
    inks.cardFills = SC::laidOver(inks.cardFill, SC::pages(p));
    const QList<QColor> badge = SC::laidOver(SC::withAlpha(SC::gray(), 0.05), inks.cardFills);
    inks.badgeFills = badge + SC::laidOver(SC::withAlpha(SC::gray(), 0.08), badge);
    inks.badgeGlyph = SC::glyphOn(SC::withAlpha(SC::gray(), 0.5), inks.badgeFills);
    inks.title = SC::readableOn(SC::label(p), inks.cardFills);
    inks.name = SC::readableOn(SC::secondary(p), inks.cardFills);
    inks.chevron = SC::glyphOn(SC::withAlpha(SC::label(p), 0.3), inks.cardFills);
    return inks;
}

} // namespace tovi
