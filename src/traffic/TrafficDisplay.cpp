/*
 * Byte counts and rates become short display texts, built up in layers: perSecond() wraps the byte
 * formatter, directionText() adds a rate to one direction, totalText() joins both directions and
 * menuTitle() puts a name in front. Nothing is stored, and the direction texts leave out a
 * direction with nothing to show instead of printing a zero. axisLabels() stands apart, since it
 * fixes one unit for a whole axis.
 */
#include "traffic/TrafficDisplay.h"

#include <QCoreApplication>
#include <QLocale>

#include <cmath>

namespace tovi::TrafficDisplay {

QString perSecond(double bytesPerSecond) {
    return QCoreApplication::translate("TrafficDisplay", "%1/s").arg(VPNTraffic::formatBytes(bytesPerSecond));
}

QStringList axisLabels(const QList<double> &values, double ceiling) {
    QStringList out;
    const QLocale locale;
    int power = 0;
    double unit = 1;
    // A ceiling of 5120 stops at unit 1024 and power 1, so a value of 2560 reads 2.50. The limit
    // of 6 keeps unit at 2^60 at most, which still fits the qint64 below.
    while (std::isfinite(ceiling) && ceiling >= unit * 1024 && power < 6) {
        unit *= 1024;
        ++power;
    }
    // The unit's own spelling, as the byte formatter writes it.
    QString unitName;
    if (power > 0) {
        // One whole unit is formatted just to take the text after its last space.
        const QString sample = locale.formattedDataSize(qint64(unit), 2, QLocale::DataSizeTraditionalFormat);
        unitName = sample.mid(sample.lastIndexOf(QLatin1Char(' ')) + 1);
    }
    for (double v : values) {
        // Below 1024 there is no larger unit to share; non-finite and negative values also go to
        // the general formatter.
        if (power == 0 || !std::isfinite(v) || v < 0)
            out << perSecond(v);
        else
            out << QCoreApplication::translate("TrafficDisplay", "%1/s")
                       .arg(locale.toString(v / unit, 'f', 2) + QLatin1Char(' ') + unitName);
    }
    return out;
}

QList<Part> byteParts(quint64 down, quint64 up) {
    QList<Part> parts;
    if (down > 0)
        parts.append({Direction::down, QStringLiteral("↓") + VPNTraffic::formatBytes(double(down))});
    if (up > 0)
        parts.append({Direction::up, QStringLiteral("↑") + VPNTraffic::formatBytes(double(up))});
    return parts;
}

QList<Part> rateLine(const std::optional<VPNTrafficStats::Rate> &rate) {
    QList<Part> parts;
    if (!rate)
        return parts;
    if (rate->down >= 1.0)
        parts.append({Direction::down, QStringLiteral("↓") + perSecond(rate->down)});
    if (rate->up >= 1.0)
        parts.append({Direction::up, QStringLiteral("↑") + perSecond(rate->up)});
    return parts;
}

std::optional<QString> directionText(quint64 bytes, const QString &text, std::optional<double> rate) {
    if (bytes == 0)
        return std::nullopt;
    // The total decides whether the direction appears, the rate only whether brackets follow: 2048
    // bytes at 0.5 per second give the bare text.
    if (rate && *rate >= 1.0)
        return text + QLatin1Char('(') + perSecond(*rate) + QLatin1Char(')');
    return text;
}

std::optional<QString> totalText(const VPNTraffic &traffic, const std::optional<VPNTrafficStats::Rate> &rate) {
    QStringList parts;
    if (auto d = directionText(traffic.bytesIn, QStringLiteral("↓") + VPNTraffic::formatBytes(double(traffic.bytesIn)),
                               rate ? std::optional<double>(rate->down) : std::nullopt))
        parts << *d;
    if (auto u = directionText(traffic.bytesOut, QStringLiteral("↑") + VPNTraffic::formatBytes(double(traffic.bytesOut)),
                               rate ? std::optional<double>(rate->up) : std::nullopt))
        parts << *u;
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(QLatin1Char(' '));
}

std::optional<QString> joined(const QList<Part> &parts) {
    if (parts.isEmpty())
        return std::nullopt;
    QStringList texts;
    for (const Part &p : parts)
        texts << p.second;
    return texts.join(QLatin1Char(' '));
}

QStringList menuTitle(const QString &name, const VPNTraffic &traffic, const std::optional<VPNTrafficStats::Rate> &rate) {
    QStringList out{name};
    if (auto t = totalText(traffic, rate))
        out << *t;
    return out;
}

} // namespace tovi::TrafficDisplay
