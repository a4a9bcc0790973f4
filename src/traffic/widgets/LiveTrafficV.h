#pragma once

#include "traffic/LiveTrafficModel.h"
#include "traffic/TrafficHistory.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace tovi {

class ConnTrafficText;
class LiveTrafficChart;

// One series chip of the panel: a capsule that reads as selected in the
// accent colour.
class SeriesChip : public QAbstractButton {
    Q_OBJECT
public:
    SeriesChip(const QString &title, TrafficHistory::SeriesKey key, QWidget *parent = nullptr);
    const QString &title() const { return m_title; }
    const TrafficHistory::SeriesKey &key() const { return m_key; }
    QSize sizeHint() const override;
    // The chip's fill and the colour of its title now.
    QColor fill() const;
    QColor textColor() const;
    // What its title stands on: its fill over the panel's card, on each page.
    QList<QColor> backdrops() const;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString m_title;
    TrafficHistory::SeriesKey m_key;
};

// The live traffic card at the top of the main window's list: the total rate
// in its header, a picker of the series and of the window (one or five
// minutes), the chart and its legend. Absent (no space taken) while the
// history has nothing to show. It writes back into the history the picked
// series, the window length and whether it is on screen.
class LiveTrafficV : public QWidget {
    Q_OBJECT
public:
    using Range = LiveTrafficModel::Range;

    explicit LiveTrafficV(TrafficHistory *history, QWidget *parent = nullptr);

    bool collapsed() const { return m_collapsed; }
    void setCollapsed(bool on);
    Range range() const { return m_range; }
    void setRange(Range r);
    // While held the panel stays shown or hidden as it is, whatever the
    // history holds; releasing applies what the history says now.
    void setVisibilityHeld(bool held);

    QToolButton *toggleButton() const { return m_toggle; }
    QList<SeriesChip *> chips() const;
    LiveTrafficChart *chart() const { return m_chart; }
    ConnTrafficText *rateText() const { return m_rate; }
    QWidget *body() const { return m_body; }
    QWidget *rangePicker() const { return m_rangePicker; }
    QToolButton *rangeButton(Range r) const;

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;
    void changeEvent(QEvent *) override;

private:
    void sync();
    void rebuildChips();
    void updateToggle();

    QPointer<TrafficHistory> m_history;
    bool m_collapsed = false;
    bool m_visibilityHeld = false;
    Range m_range = Range::oneMinute;
    QToolButton *m_toggle;
    QLabel *m_icon;
    ConnTrafficText *m_rate;
    QWidget *m_rangePicker;
    QList<QToolButton *> m_rangeButtons;
    QWidget *m_body;
    QWidget *m_chipRow;
    QHBoxLayout *m_chipLayout;
    LiveTrafficChart *m_chart;
    QList<TrafficHistory::Connection> m_chipConnections;
};

} // namespace tovi
