#pragma once

#include <QString>
#include <QStringView>

namespace tovi {

// The one table from the symbol names the views use ("gearshape",
// "doc.on.doc", ...) to freedesktop icon-theme names. Symbolic names are
// chosen so that views can recolour them.
namespace SymbolNames {

// The theme name for `symbol`, or an empty string when the table has none.
QString themeName(QStringView symbol);
// Every symbol of the table, for checks that the fallback theme has them.
QStringList allSymbols();

} // namespace SymbolNames
} // namespace tovi
