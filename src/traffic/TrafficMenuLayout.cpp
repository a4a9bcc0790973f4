/*
 * Lays out the text of a traffic menu: it widens column stops to fit measured cells, joins cells
 * into one string and words the titles and time ranges. Nothing is kept between calls, so a caller
 * that wants stops that never shrink passes the last result of fitStops back in. Widths come from
 * the caller, and dates and numbers follow the default QLocale.
 */
#include "traffic/TrafficMenuLayout.h"

#include <QCoreApplication>
#include <QLocale>
#include <cmath>

namespace tovi::TrafficMenuLayout {

namespace {
constexpr double kGap = 12;
QString tr(const char *s) {
    return QCoreApplication::translate("TrafficMenuMgr", s);
}
} // namespace

// With stops 100 and 160 and one row of widths 40, 80 and 30, the first stop becomes 40 + 12 + 80
// = 132, a shift of 32. The second is the larger of 160 + 32 = 192 and 132 + 12 + 30 = 174, so
// 192. Short rows are skipped for columns they lack.
QList<double> fitStops(const QList<double> &stops, const QList<QStringList> &rows, const WidthMeasurer &width) {
    QList<double> out;
    double shift = 0;
    for (qsizetype i = 0; i < stops.size(); ++i) {
        double left = 0;
        if (i == 0) {
            for (const QStringList &r : rows)
                if (!r.isEmpty())
                    left = std::max(left, width(r.first()));
        } else {
            left = out[i - 1];
        }
        double cell = 0;
        for (const QStringList &r : rows)
            if (r.size() > i + 1)
                cell = std::max(cell, width(r[i + 1]));
        const double stop = std::max(stops[i] + shift, left + kGap + cell);
        // Measured against the original stop, so it already contains the earlier shifts and must
        // not be added up.
        shift = stop - stops[i];
        out << stop;
    }
    return out;
}

double initialTotalStop(const WidthMeasurer &width) {
    return width(totalLabel()) + width(QStringLiteral("—")) + kGap;
}

QString rowText(const QStringList &parts) {
    return parts.join(QStringLiteral(" · "));
}

QString tabbedText(const QStringList &cells) {
    return cells.join(QLatin1Char('\t'));
}

QString escapeAmpersands(QString text) {
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString exportedLabel(const QString &actionText) {
    const qsizetype at = actionText.indexOf(QLatin1Char('&'));
    // A lone "&" at the very end has nothing to mark and stays as it is.
    if (at < 0 || at == actionText.size() - 1)
        return actionText;
    QString wire = actionText;
    wire[at] = QLatin1Char('_');
    return wire;
}

QString totalLabel() {
    return tr("Total: %1").arg(QString());
}

QString periodTitle(VPNTrafficStats::Period p) {
    switch (p) {
    case VPNTrafficStats::Period::minute:
        return tr("1 minute");
    case VPNTrafficStats::Period::fiveMinutes:
        return tr("%1 minutes").arg(QLocale().toString(5));
    case VPNTrafficStats::Period::hour:
        return tr("1 hour");
    }
    return QStringLiteral("—");
}

QString bucketTimeText(const QDateTime &start, const QDateTime &end, const QDateTime &current, bool newest) {
    const QLocale locale;
    const QDate today = current.date();
    // The end is exclusive: a bucket from 23:00 to 00:00 still belongs to the day it started, so
    // one second is taken off before comparing dates.
    const bool sameDay = start.date() == today && end.addSecs(-1).date() == today;
    QString text;
    if (sameDay) {
        text = locale.toString(start.time(), QLocale::ShortFormat) + QStringLiteral(" – ") +
               locale.toString(end.time(), QLocale::ShortFormat);
    } else {
        const QString from = locale.toString(start.date(), QLocale::ShortFormat) + QStringLiteral(", ") +
                             locale.toString(start.time(), QLocale::ShortFormat);
        const QString to = end.addSecs(-1).date() == start.date()
                               ? locale.toString(end.time(), QLocale::ShortFormat)
                               : locale.toString(end.date(), QLocale::ShortFormat) + QStringLiteral(", ") +
                                     locale.toString(end.time(), QLocale::ShortFormat);
        text = from + QStringLiteral(" – ") + to;
    }
    return newest ? tr("Current: %1").arg(text) : text;
}

} // namespace tovi::TrafficMenuLayout
