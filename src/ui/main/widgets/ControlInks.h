#pragma once

#include "ui/main/ConnIconLook.h"

#include <QColor>
#include <QList>
#include <QPalette>

// The colours the round and tinted controls draw their glyphs and texts in,
// each chosen against the fill right under it (not against the window): the
// widgets paint with these, and the contrast test measures these.
namespace tovi {

// The pages a list row stands on, bare and under the pointer.
QList<QColor> rowSurfaces(const QPalette &p);
// A mark drawn straight on a row (a spinner) in `c`, as near it as reads.
QColor rowGlyph(const QColor &c, const QPalette &p);

// The round connection icon.
struct ConnIconInks {
    QColor tint;              // green while connected, gray otherwise
    QList<QColor> glyphFills; // what lies under the glyph: the core at its strongest and faintest, over the glow
    QColor glyph;
};
ConnIconInks connIconInks(const ConnIconLook &look, bool active, const QPalette &p);

// The Quick Connect card.
struct QuickConnectInks {
    QColor cardFill;          // with its alpha, over the page
    QList<QColor> cardFills;  // that fill on each page
    QList<QColor> badgeFills; // under the badge's glyph, with and without its glow
    QColor badgeGlyph, title, name, chevron;
};
QuickConnectInks quickConnectInks(const QPalette &p, bool hovered);

} // namespace tovi
