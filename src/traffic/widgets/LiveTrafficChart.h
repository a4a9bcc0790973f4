#pragma once

#include "traffic/TrafficHistory.h"

#include <QDateTime>
#include <QWidget>

namespace tovi {

// The download and upload rates of one series over the chart's window, drawn
// with QPainter: fixed domains (-1..0 across, 0..1 of the ceiling up), one
// path per run and direction, nothing animated. It keeps no state beyond
// what the panel sets on each render.
class LiveTrafficChart : public QWidget {
    Q_OBJECT
public:
    explicit LiveTrafficChart(QWidget *parent = nullptr);

    // Everything the chart draws; repaints only when something differs.
    void setData(const QList<TrafficHistory::Point> &points, double now, double range, const QDateTime &epoch,
                 const QString &accessibilityValue);
    const QList<TrafficHistory::Point> &points() const { return m_points; }
    const QString &accessibilityValue() const { return m_accessibilityValue; }

    // The small print of the chart and its legend, on the panel's card.
    static QColor axisColor(const QPalette &p);
    static double rateCeiling(const QList<TrafficHistory::Point> &points);
    static QList<int> runIndices(const QList<TrafficHistory::Point> &points);

    QSize sizeHint() const override { return {320, 120}; }
    QSize minimumSizeHint() const override { return {160, 120}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QList<TrafficHistory::Point> m_points;
    double m_now = 0;
    double m_range = 60;
    QDateTime m_epoch;
    QString m_accessibilityValue;
};

} // namespace tovi
