#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QStringView>

namespace tovi::Symbols {

// The icon of a symbol name from the user's theme (Adwaita as fallback),
// else a drawn glyph; never a null icon.
QIcon icon(QStringView symbol);
// `px` square, recoloured in `color` where the icon is opaque (symbolic
// icons are monochrome, so this is how views get white or red symbols).
QPixmap pixmap(QStringView symbol, int px, const QColor &color, qreal dpr = 1.0);

} // namespace tovi::Symbols
