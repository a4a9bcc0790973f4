/*
 * Builds the live traffic card and keeps it in step with a TrafficHistory. The constructor creates
 * all widgets once; after that the history's signals, the chips, the range buttons and the
 * collapse toggle all lead to sync, which reads the current state afresh and pushes it into the
 * header, chips and chart. User choices go the other way: the selection, the window length and the
 * on-screen flag are written into the history, and the collapsed state into the user defaults. The
 * history is not owned and may be null or be destroyed first, so it is checked before use.
 */
#include "traffic/widgets/LiveTrafficV.h"

#include "platform/UserDefaults.h"
#include "traffic/TrafficDisplay.h"
#include "traffic/widgets/LiveTrafficChart.h"
#include "ui/main/widgets/ConnTrafficText.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/SystemColors.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHideEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

namespace tovi {

namespace {

const QColor kDown(52, 199, 89);
const QColor kUp(0, 122, 255);

QColor secondary(const QWidget *w) {
    return SystemColors::secondary(w->palette());
}

QColor withAlpha(QColor c, double a) {
    c.setAlphaF(a);
    return c;
}

// The drawn chevron of the collapse toggle: pointing right or down.
QIcon chevron(bool right, const QColor &color) {
    // 28 pixels at a ratio of 2 give a drawing area of 14 by 14, the toggle's icon size; the
    // points below are in those units.
    QPixmap pm(QSize(28, 28));
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPolygonF shape = right ? QPolygonF({{5, 3}, {9.5, 7}, {5, 11}}) : QPolygonF({{3, 5}, {7, 9.5}, {11, 5}});
    p.drawPolyline(shape);
    return QIcon(pm);
}

// The chart glyph before the title: two axes and a rising line.
QPixmap chartGlyph(const QColor &color, qreal dpr) {
    // The pixmap grows with the screen's ratio while the drawing stays in a 16 by 16 space: at a
    // ratio of 2 it holds 32 by 32 pixels and the points below need no change.
    QPixmap pm(QSize(16, 16) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({{2.5, 2}, {2.5, 13.5}, {14, 13.5}}));
    p.drawPolyline(QPolygonF({{4.5, 11}, {7.5, 7}, {10, 9}, {13.5, 4}}));
    return pm;
}

// The ring of a tool button on the card, also on a pressed segment's frame.
QColor toolRing(const QPalette &pal) {
    return SystemColors::readableOn(SystemColors::focusRing(pal),
                                    {pal.color(QPalette::Button), pal.color(QPalette::Window), pal.color(QPalette::Dark)},
                                    SystemColors::controlContrast);
}

// Needs a font sized in points, because pointSizeF() is -1 for one sized in pixels. The weight is
// always set, so leaving it out turns a bold font normal.
QFont scaled(QFont f, double factor, QFont::Weight weight = QFont::Normal) {
    f.setPointSizeF(f.pointSizeF() * factor);
    f.setWeight(weight);
    return f;
}

} // namespace

// ---------------------------------------------------------------- chip

SeriesChip::SeriesChip(const QString &title, TrafficHistory::SeriesKey key, QWidget *parent)
    : QAbstractButton(parent), m_title(title), m_key(std::move(key)) {
    // A click toggles a checkable button by itself, and the chips are in no exclusive group. Which
    // one is checked is therefore settled by the panel's sync, not by the click.
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    // Drawn as plain text; never given to setText, which would read "&" as a mnemonic.
    setAccessibleName(title);
    setFont(scaled(font(), 0.85));
}

QSize SeriesChip::sizeHint() const {
    const QFontMetrics fm(font());
    // The 16 is the 8 that paintEvent leaves free on either side of the title, so the two must
    // change together. A title 60 wide and 14 high gives a chip of 76 by 20.
    return {fm.horizontalAdvance(m_title) + 16, fm.height() + 6};
}

QColor SeriesChip::fill() const {
    // Both fills are translucent, so what the eye sees also depends on the card below; backdrops
    // works that out for the contrast checks.
    return isChecked() ? withAlpha(palette().color(QPalette::Highlight), 0.15) : withAlpha(secondary(this), 0.08);
}

QList<QColor> SeriesChip::backdrops() const {
    const QPalette &pal = palette();
    // Layered from the bottom up: page, card, chip. The result is a list because the pages can
    // supply more than one colour.
    return SystemColors::laidOver(fill(), SystemColors::laidOver(SystemColors::panelFill(pal), SystemColors::pages(pal)));
}

QColor SeriesChip::textColor() const {
    // Being checked wins over hovering: the pointer changes the wanted colour of an unchecked chip
    // only.
    const QColor wanted = underMouse() && !isChecked() ? palette().color(QPalette::WindowText)
                          : isChecked()               ? palette().color(QPalette::Highlight)
                                                      : secondary(this);
    return SystemColors::readableOn(wanted, backdrops());
}

void SeriesChip::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side keeps the smoothed edge of the capsule inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(fill());
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(textColor());
    p.drawText(rect().adjusted(8, 0, -8, 0), Qt::AlignCenter | Qt::TextSingleLine, m_title);
    if (hasFocus()) {
        // Readable on the chip's own fill as well as on the card.
        paintFocusRing(p, this, rect(), r.height() / 2,
                       SystemColors::readableOn(SystemColors::focusRing(palette()), backdrops(),
                                                SystemColors::controlContrast));
    }
}

// ---------------------------------------------------------------- panel

LiveTrafficV::LiveTrafficV(TrafficHistory *history, QWidget *parent) : QWidget(parent), m_history(history) {
    // Read before any widget exists, since updateToggle and sync at the end of the constructor act
    // on it.
    m_collapsed = UserDefaults::shared().boolValue(LiveTrafficModel::collapsedKey, false);
    // As tall as its content: collapsing gives the space back to the list.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);

    auto *outer = new QVBoxLayout(this);
    // 10 inside the card, and 8 below it outside the card.
    outer->setContentsMargins(10, 10, 10, 18);
    outer->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->setSpacing(6);
    // Kept in a local of its full type because m_toggle is a plain QToolButton pointer, through
    // which the ring colour can't be set.
    auto *toggle = new WithFocusRing<QToolButton>(this);
    toggle->setFocusRingColor(toolRing(palette()));
    m_toggle = toggle;
    m_toggle->setAutoRaise(true);
    m_toggle->setFixedWidth(14);
    m_toggle->setIconSize(QSize(14, 14));
    m_toggle->setFocusPolicy(Qt::TabFocus);
    connect(m_toggle, &QToolButton::clicked, this, [this] { setCollapsed(!m_collapsed); });
    header->addWidget(m_toggle);

    m_icon = new QLabel(this);
    header->addWidget(m_icon);

    auto *title = new QLabel(tr("Live Traffic"), this);
    title->setTextFormat(Qt::PlainText);
    title->setFont(scaled(font(), 0.95, QFont::DemiBold));
    header->addWidget(title);

    m_rate = new ConnTrafficText(this);
    header->addWidget(m_rate);
    header->addStretch(1);

    m_rangePicker = new QWidget(this);
    m_rangePicker->setFixedWidth(140);
    m_rangePicker->setAccessibleName(tr("Live Traffic"));
    auto *picker = new QHBoxLayout(m_rangePicker);
    picker->setContentsMargins(0, 0, 0, 0);
    picker->setSpacing(0);
    auto *group = new QButtonGroup(m_rangePicker);
    // In an exclusive group a click on the pressed segment leaves it pressed, so one range is
    // always shown as chosen.
    group->setExclusive(true);
    for (Range r : LiveTrafficModel::allRanges) {
        auto *b = new WithFocusRing<QToolButton>(m_rangePicker);
        b->setFocusRingColor(toolRing(palette()));
        b->setText(LiveTrafficModel::rangeLabel(r));
        b->setCheckable(true);
        b->setFocusPolicy(Qt::TabFocus);
        // Flat until picked: only the chosen segment shows as pressed, in any palette.
        b->setAutoRaise(true);
        b->setChecked(r == m_range);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setFont(scaled(font(), 0.85));
        group->addButton(b);
        picker->addWidget(b);
        // Stored in the order of allRanges; rangeButton relies on that order.
        m_rangeButtons << b;
        connect(b, &QToolButton::clicked, this, [this, r] { setRange(r); });
    }
    header->addWidget(m_rangePicker);
    outer->addLayout(header);

    m_body = new QWidget(this);
    auto *body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(8);

    auto *scroll = new QScrollArea(m_body);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    // Tab goes to the chips inside; the strip itself shows no focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    // The chips sit on the card's own background.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    m_chipRow = new QWidget(scroll);
    m_chipLayout = new QHBoxLayout(m_chipRow);
    m_chipLayout->setContentsMargins(0, 0, 0, 0);
    m_chipLayout->setSpacing(6);
    // The trailing stretch pushes the chips to the left. rebuildChips counts on it being the last
    // item of the layout.
    m_chipLayout->addStretch(1);
    scroll->setWidget(m_chipRow);
    // The height of a chip in the same font, which is the text plus 6, and 2 more. Scroll bars are
    // off, so a chip taller than this would be cut.
    scroll->setFixedHeight(QFontMetrics(scaled(font(), 0.85)).height() + 8);
    body->addWidget(scroll);

    m_chart = new LiveTrafficChart(m_body);
    body->addWidget(m_chart);

    auto *legend = new QHBoxLayout;
    legend->setSpacing(12);
    legend->addStretch(1);
    for (const auto &[label, color] : {std::pair{tr("Download"), kDown}, std::pair{tr("Upload"), kUp}}) {
        auto *item = new QHBoxLayout;
        item->setSpacing(4);
        auto *dot = new QLabel(m_body);
        QPixmap pm(QSize(12, 12));
        pm.setDevicePixelRatio(2);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(0, 0, 6, 6));
        // The painter would otherwise still be active on the pixmap when the label takes it.
        p.end();
        dot->setPixmap(pm);
        auto *text = new QLabel(label, m_body);
        text->setTextFormat(Qt::PlainText);
        text->setFont(scaled(font(), 0.75));
        QPalette pal = text->palette();
        pal.setColor(QPalette::WindowText, LiveTrafficChart::axisColor(palette()));
        text->setPalette(pal);
        // The legend repeats the chart's colours; screen readers skip it.
        dot->setAccessibleName(QString());
        item->addWidget(dot);
        item->addWidget(text);
        legend->addLayout(item);
    }
    legend->addStretch(1);
    body->addLayout(legend);
    outer->addWidget(m_body);

    if (m_history) {
        // The list compiles only while these signals share one signature. Since sync reads the
        // whole state each time, neither the order in which they arrive nor several in a row
        // matter; the chart skips the repaint when its data is the same.
        for (auto signal : {&TrafficHistory::seriesChanged, &TrafficHistory::latestChanged,
                            &TrafficHistory::connectionsChanged, &TrafficHistory::hasDataChanged,
                            &TrafficHistory::nowChanged, &TrafficHistory::selectionChanged})
            connect(m_history, signal, this, &LiveTrafficV::sync);
    }
    // Last, because both calls use the widgets created above.
    updateToggle();
    sync();
}

QList<SeriesChip *> LiveTrafficV::chips() const {
    // Looks at the real children of the row instead of keeping a second list, so a deleted chip
    // drops out by itself. The connection chips follow the one for all connections, in the order
    // they were created.
    return m_chipRow->findChildren<SeriesChip *>(Qt::FindDirectChildrenOnly);
}

QToolButton *LiveTrafficV::rangeButton(Range r) const {
    // Holds while allRanges has exactly two entries with oneMinute first; another range needs a
    // real lookup here.
    return m_rangeButtons.value(r == Range::oneMinute ? 0 : 1);
}

void LiveTrafficV::setCollapsed(bool on) {
    if (on == m_collapsed)
        return;
    m_collapsed = on;
    UserDefaults::shared().setValue(LiveTrafficModel::collapsedKey, on);
    updateToggle();
    // While collapsed, sync leaves the chips and the chart alone, so expanding has to bring them
    // up to date.
    sync();
}

void LiveTrafficV::setRange(Range r) {
    if (r == m_range)
        return;
    m_range = r;
    for (Range each : LiveTrafficModel::allRanges)
        rangeButton(each)->setChecked(each == r);
    if (m_history)
        m_history->chartRange = double(int(r));
    sync();
}

void LiveTrafficV::updateToggle() {
    // The icons are pixmaps with the colour painted in, so they have to be drawn again after a
    // palette change as well as after a toggle.
    m_toggle->setIcon(chevron(m_collapsed, secondary(this)));
    const QString tip = m_collapsed ? tr("Show") : tr("Hide");
    m_toggle->setToolTip(tip);
    m_toggle->setAccessibleName(tip);
    m_icon->setPixmap(chartGlyph(secondary(this), devicePixelRatioF()));
    m_rangePicker->setVisible(!m_collapsed);
    // Hides only the content. The panel itself stays visible with its header, so collapsing does
    // not clear the history's chartMounted.
    m_body->setVisible(!m_collapsed);
}

void LiveTrafficV::rebuildChips() {
    const QList<TrafficHistory::Connection> &conns = m_history->connections();
    // The first call must get past this even with no connections: both lists are empty then and
    // compare equal, but the chip for all connections is still to be made. Later, an unchanged
    // list keeps the chips and their keyboard focus, and also the chip whose click is being
    // handled, since that handler runs sync and comes back here.
    if (!chips().isEmpty() && conns == m_chipConnections)
        return;
    m_chipConnections = conns;
    for (SeriesChip *c : chips())
        delete c;
    auto add = [&](const QString &title, const TrafficHistory::SeriesKey &key) {
        auto *chip = new SeriesChip(title, key, m_chipRow);
        // One before the end is just left of the stretch: with only the stretch present the count
        // is 1 and the first chip goes to 0, the next to 1.
        m_chipLayout->insertWidget(m_chipLayout->count() - 1, chip);
        // The key is captured by value, because the reference passed in may be to a temporary that
        // is gone long before a click.
        connect(chip, &SeriesChip::clicked, this, [this, key] {
            if (m_history)
                m_history->setSelection(key);
            sync(); // also when it already was the selection: the chip stays checked
        });
    };
    add(tr("All Connections"), TrafficHistory::SeriesKey::all());
    for (const auto &c : conns)
        add(c.name, TrafficHistory::SeriesKey::conn(c.id));
}

void LiveTrafficV::setVisibilityHeld(bool held) {
    // Syncs only on the step from held to not held; releasing a panel that was not held does
    // nothing.
    if (std::exchange(m_visibilityHeld, held) && !held)
        sync();
}

void LiveTrafficV::sync() {
    if (!m_history)
        return;
    // Inside its host only: a top-level panel would pop up as a window of its own.
    if (parentWidget() && !m_visibilityHeld)
        setVisible(m_history->hasData());
    // The lookup is guarded because value() returns a default for a missing key, which would pass
    // for a measured rate. This comes before the collapsed check since the header shows the rate
    // in both states.
    m_rate->setParts(TrafficDisplay::rateLine(
        m_history->latest().contains(TrafficHistory::SeriesKey::all())
            ? std::optional(m_history->latest().value(TrafficHistory::SeriesKey::all()))
            : std::nullopt));
    if (m_collapsed)
        return;
    // Has to come before the loop, so that new chips get their checked state in the same pass.
    rebuildChips();
    for (SeriesChip *c : chips()) {
        const bool selected = c->key() == m_history->selection();
        c->setChecked(selected);
    }
    const double range = double(int(m_range));
    // Points, time and window are taken together here, so the chart places the points against the
    // same now it labels.
    m_chart->setData(m_history->chartPoints(range), m_history->now(), range, m_history->epoch(),
                     LiveTrafficModel::chartAccessibilityValue(*m_history));
}

void LiveTrafficV::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(SystemColors::panelFill(palette()));
    // The 8 left out below is the outer part of the bottom margin set in the constructor; both
    // numbers belong together.
    const QRectF card = QRectF(rect()).adjusted(0, 0, 0, -8);
    p.drawRoundedRect(card, 8, 8);
}

void LiveTrafficV::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    if (m_history) {
        // Covers a range chosen before the panel was shown, and the default that setRange never
        // wrote.
        m_history->chartRange = double(int(m_range));
        m_history->chartMounted = true;
    }
}

void LiveTrafficV::hideEvent(QHideEvent *e) {
    QWidget::hideEvent(e);
    // A spontaneous hide comes from the window system, such as minimising the window, and leaves
    // the chart counted as mounted. Only a hide made by the program, of the panel or of a widget
    // around it, clears the flag.
    if (m_history && !e->spontaneous())
        m_history->chartMounted = false;
}

void LiveTrafficV::changeEvent(QEvent *e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::PaletteChange)
        updateToggle();
}

} // namespace tovi
