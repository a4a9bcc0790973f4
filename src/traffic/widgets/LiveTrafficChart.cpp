/*
 * Paints the received and sent rates of one series as filled curves over a grid, and reports the
 * rate to screen readers. setData stores a snapshot of points, time and window, and paintEvent
 * rebuilds the whole picture from it, so nothing has to be undone between renders. The scale, the
 * splitting into runs, the horizontal positions and the time labels come from LiveTrafficModel;
 * this code only maps them to pixels. The accessible element reads the stored value when asked,
 * while setData announces changes to it.
 */
#include "traffic/widgets/LiveTrafficChart.h"

#include "traffic/LiveTrafficModel.h"
#include "traffic/TrafficDisplay.h"
#include "ui/main/widgets/SystemColors.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>

namespace tovi {

namespace {

const QColor kDown(52, 199, 89);
const QColor kUp(0, 122, 255);

// Screen readers get one element: "Live Traffic" with the rate as its value.
class ChartAccessible : public QAccessibleWidget {
public:
    explicit ChartAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::Chart) {}
    QString text(QAccessible::Text t) const override {
        // The cast holds because chartFactory creates this object only for the chart's class name.
        auto *chart = static_cast<LiveTrafficChart *>(widget());
        if (t == QAccessible::Name)
            return LiveTrafficChart::tr("Live Traffic");
        if (t == QAccessible::Value)
            return chart->accessibilityValue();
        return QAccessibleWidget::text(t);
    }
    // No children are reported, so a screen reader finds nothing to step into below the chart.
    int childCount() const override { return 0; }
};

// Qt calls this for objects of every class, so it must answer null for the others; Qt then goes on
// to its other factories. The name has to include the namespace, as the meta object reports it.
QAccessibleInterface *chartFactory(const QString &className, QObject *object) {
    if (className == QLatin1String("tovi::LiveTrafficChart") && object && object->isWidgetType())
        return new ChartAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

LiveTrafficChart::LiveTrafficChart(QWidget *parent) : QWidget(parent) {
    // A function-local static runs its initialiser once per process, so the factory is installed
    // with the first chart and not again for later ones.
    static const bool installed = [] {
        QAccessible::installFactory(chartFactory);
        return true;
    }();
    Q_UNUSED(installed);
    setFixedHeight(120);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(tr("Live Traffic"));
}

double LiveTrafficChart::rateCeiling(const QList<TrafficHistory::Point> &points) {
    return LiveTrafficModel::rateCeiling(points);
}

QList<int> LiveTrafficChart::runIndices(const QList<TrafficHistory::Point> &points) {
    return LiveTrafficModel::runIndices(points);
}

void LiveTrafficChart::setData(const QList<TrafficHistory::Point> &points, double now, double range,
                               const QDateTime &epoch, const QString &accessibilityValue) {
    // Callers may pass the same data repeatedly; equal input costs a comparison and no repaint.
    // The time counts as data, since a later now shifts the curve even when the points are the
    // same.
    if (points == m_points && now == m_now && range == m_range && epoch == m_epoch &&
        accessibilityValue == m_accessibilityValue)
        return;
    // Compared before the members are overwritten, because afterwards the old value is gone.
    // Points that move without changing the spoken text cause a repaint but no announcement.
    const bool valueChanged = accessibilityValue != m_accessibilityValue;
    m_points = points;
    m_now = now;
    m_range = range;
    m_epoch = epoch;
    m_accessibilityValue = accessibilityValue;
    if (valueChanged && QAccessible::isActive()) {
        QAccessibleValueChangeEvent ev(this, accessibilityValue);
        QAccessible::updateAccessibility(&ev);
    }
    update();
}

// The panel's fill is laid over the page colours first, so that the contrast is judged against
// what is really behind the text.
QColor LiveTrafficChart::axisColor(const QPalette &p) {
    return SystemColors::readableOn(SystemColors::secondary(p),
                                    SystemColors::laidOver(SystemColors::panelFill(p), SystemColors::pages(p)),
                                    SystemColors::smallTextContrast);
}

void LiveTrafficChart::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double ceiling = rateCeiling(m_points);

    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.75);
    p.setFont(small);
    const QFontMetricsF fm(small);
    const QColor ink = axisColor(palette());
    QColor grid = palette().color(QPalette::WindowText);
    grid.setAlphaF(0.12);

    const double yTicks[] = {0, 0.5, 1};
    const QStringList yLabels = TrafficDisplay::axisLabels({0, ceiling / 2, ceiling}, ceiling);
    double labelWidth = 0;
    for (const QString &label : yLabels)
        labelWidth = std::max(labelWidth, fm.horizontalAdvance(label));
    const double labelH = fm.height();
    // Leaves room for the rate labels on the left and the time labels below. With labels 40 wide
    // and 12 high in a 320 by 120 widget, the plot starts at (46, 6) and is 273 by 98, so its
    // bottom is at 104 and the time labels take 107 to 119. The half label height on top keeps the
    // highest rate label inside.
    const QRectF plot(labelWidth + 6, labelH / 2, width() - labelWidth - 6 - 1, height() - labelH / 2 - labelH - 4);
    // Across, -1 is the left edge and 0 the right one, so -0.25 lies three quarters of the way
    // along. Upwards, 0 is the bottom and 1 the top, which needs the subtraction because pixel
    // rows grow downwards.
    auto px = [&](double x) { return plot.left() + (x + 1) * plot.width(); };
    auto py = [&](double y) { return plot.bottom() - y * plot.height(); };

    // Grid and axes.
    p.setPen(QPen(grid, 1));
    for (int i = 0; i < 3; ++i) {
        const double y = py(yTicks[i]);
        p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        // Restoring brings back the grid pen, which the next pass needs for its line.
        p.save();
        p.setPen(ink);
        p.drawText(QRectF(0, y - labelH / 2, labelWidth, labelH), Qt::AlignRight | Qt::AlignVCenter, yLabels[i]);
        p.restore();
    }
    const double xTicks[] = {-1, -0.75, -0.5, -0.25, 0};
    for (double v : xTicks) {
        const double x = px(v);
        p.setPen(QPen(grid, 1));
        p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
        const QString label = LiveTrafficModel::timeLabel(v, m_range, m_now, m_epoch);
        const double w = fm.horizontalAdvance(label);
        // The last label ends at the right edge so that it stays inside.
        const double left = v == 0 ? x - w : x - w / 2;
        p.setPen(ink);
        // A label centred on the leftmost tick would reach into the rate labels, so its start is
        // held at the plot's edge.
        p.drawText(QRectF(std::max(plot.left(), left), plot.bottom() + 3, w + 1, labelH), Qt::AlignLeft, label);
    }

    // One line and one area per run and direction, areas under lines.
    const QList<int> runs = runIndices(m_points);
    // Set only after the axis labels, which lie outside the plot and would be cut away. The extra
    // pixel on each side keeps a 1.5 wide line whole when it runs along the bottom or the top,
    // where 0.75 of it sticks out.
    p.setClipRect(plot.adjusted(-1, -1, 1, 1));
    qsizetype start = 0;
    while (start < m_points.size()) {
        // Neighbouring points with the same run number belong together: numbers 0, 0, 1 give the
        // ranges [0, 2) and [2, 3). No line joins two ranges, so a break between runs stays
        // visible as a gap.
        qsizetype end = start;
        while (end < m_points.size() && runs[end] == runs[start])
            ++end;
        for (int dir = 0; dir < 2; ++dir) {
            const QColor color = dir == 0 ? kDown : kUp;
            QPainterPath line;
            for (qsizetype i = start; i < end; ++i) {
                const auto &pt = m_points[i];
                const QPointF at(px(LiveTrafficModel::xValue(pt.t, m_now, m_range)),
                                 py((dir == 0 ? pt.rate.down : pt.rate.up) / ceiling));
                if (i == start)
                    line.moveTo(at);
                else
                    line.lineTo(at);
            }
            QPainterPath area = line;
            // Down from the last point to the baseline, back below the first point, then closed.
            // The area is a copy, so these edges are filled but not stroked with the line.
            area.lineTo(line.currentPosition().x(), py(0));
            area.lineTo(line.elementAt(0).x, py(0));
            area.closeSubpath();
            QColor fill = color;
            fill.setAlphaF(0.15);
            p.fillPath(area, fill);
            p.strokePath(line, QPen(color, 1.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        }
        start = end;
    }
}

} // namespace tovi
