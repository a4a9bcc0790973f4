#pragma once

#include "traffic/VPNTraffic.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

namespace tovi {

// The pure rules of the tray's traffic submenu: titles, tab stops and
// bucket texts. Widths come from an injected measurer, so the rules are
// tested without fonts.
namespace TrafficMenuLayout {

// The width of a text in the menu's digit font, rounded up to whole pixels.
using WidthMeasurer = std::function<double(const QString &)>;

// Right-aligned tab stops that never move left: the first cell of a row is
// its left text, the next cells sit at the stops in turn. Each stop is at
// least 12 px right of the left edge (the widest first cell, or the stop
// before) plus the widest cell at it, and moves right by as much as the stops
// before it did.
QList<double> fitStops(const QList<double> &stops, const QList<QStringList> &rows, const WidthMeasurer &width);
// The first stop of a total line before anything was measured.
double initialTotalStop(const WidthMeasurer &width);

// Titles joined with " · ".
QString rowText(const QStringList &parts);
// Cells joined by tabs; QMenu draws the text after the tab as a
// right-aligned column of its own.
QString tabbedText(const QStringList &cells);
// "&" doubled, so that a name never turns into a mnemonic.
QString escapeAmpersands(QString text);

// The label an action's text becomes in an exported (dbusmenu) tray menu:
// Qt turns the first "&" that is not last into dbusmenu's mnemonic "_" and
// passes the rest, tabs included, as is. So an escaped "R&&D" travels as
// "R_&D", which trays show as "R&D"; the tab shows as a gap.
QString exportedLabel(const QString &actionText);

QString totalLabel(); // "Total: %1" filled with nothing
QString periodTitle(VPNTrafficStats::Period p);
// Buckets shown per period: the current one and the kept earlier ones.
inline int bucketCount(VPNTrafficStats::Period p) { return VPNTrafficStats::keptCount(p) + 1; }
// The time text of a bucket [start, end): times only when it lies within the
// current day, else with dates; the newest one reads "Current: …".
QString bucketTimeText(const QDateTime &start, const QDateTime &end, const QDateTime &current, bool newest);

} // namespace TrafficMenuLayout
} // namespace tovi
