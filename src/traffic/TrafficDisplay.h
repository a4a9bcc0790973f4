#pragma once

#include "traffic/VPNTraffic.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace tovi {

// The short texts of byte totals and rates shown next to connections: cards,
// the live traffic panel, the traffic submenu and the tray's connection items.
namespace TrafficDisplay {

enum class Direction { down, up };
using Part = std::pair<Direction, QString>;

// "%1/s" filled with the formatted count.
QString perSecond(double bytesPerSecond);
// Per-second labels of an axis whose top is `ceiling`, every label in the
// unit the ceiling is written in ("0.00 kB/s", "512.00 kB/s", "1.00 MB/s"), so
// one axis never mixes unit spellings.
QStringList axisLabels(const QList<double> &values, double ceiling);
// The non-zero totals: "↓<in>", "↑<out>".
QList<Part> byteParts(quint64 down, quint64 up);
// The directions moving at least 1 byte per second; none without a rate.
QList<Part> rateLine(const std::optional<VPNTrafficStats::Rate> &rate);
// `text`, with "(<rate>/s)" after it when the rate is known and at least 1;
// nothing for a count of 0.
std::optional<QString> directionText(quint64 bytes, const QString &text, std::optional<double> rate);
// "↓<in>(<rate>/s) ↑<out>(<rate>/s)" for the non-zero directions.
std::optional<QString> totalText(const VPNTraffic &traffic, const std::optional<VPNTrafficStats::Rate> &rate);
std::optional<QString> joined(const QList<Part> &parts);
// The name, then the total text when there is one.
QStringList menuTitle(const QString &name, const VPNTraffic &traffic,
                      const std::optional<VPNTrafficStats::Rate> &rate);

} // namespace TrafficDisplay
} // namespace tovi
