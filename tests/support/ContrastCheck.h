#pragma once
// Every text a shown window draws, measured against what actually lies
// behind it: the text colour the widget draws with (its palette role or the
// colour it paints), the background read from the window's own pixels (the
// colour most of the widget's area has). Header-only: widget tests only.
#include "traffic/widgets/LiveTrafficChart.h"
#include "traffic/widgets/LiveTrafficV.h"
#include "ui/main/widgets/Banners.h"
#include "ui/main/widgets/ControlInks.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/SystemColors.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTest>
#include <QWidget>

#include <algorithm>

namespace tovi::test {

// The colour most pixels of `area` have.
inline QColor dominantColor(const QImage &image, const QRect &area) {
    QHash<QRgb, int> counts;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    return QColor(best);
}

struct DrawnText {
    QWidget *widget;
    QString text;
    QColor color;
};

// The texts `w` draws itself and the colours it draws them in.
inline QList<DrawnText> drawnTexts(QWidget *w) {
    const QPalette::ColorGroup group = w->isEnabled() ? QPalette::Active : QPalette::Disabled;
    if (auto *l = qobject_cast<QLabel *>(w)) {
        if (l->text().trimmed().isEmpty() || !l->pixmap().isNull())
            return {};
        return {{w, l->text(), l->palette().color(group, l->foregroundRole())}};
    }
    if (auto *t = qobject_cast<WrappedTextLabel *>(w))
        return t->text().isEmpty() ? QList<DrawnText>{} : QList<DrawnText>{{w, t->text(), t->color()}};
    if (auto *b = qobject_cast<HoverButton *>(w))
        return b->text().isEmpty() ? QList<DrawnText>{} : QList<DrawnText>{{w, b->text(), b->ink()}};
    if (auto *t = qobject_cast<HoverToggle *>(w))
        return t->text().isEmpty() ? QList<DrawnText>{} : QList<DrawnText>{{w, t->text(), t->ink()}};
    if (auto *c = qobject_cast<SeriesChip *>(w))
        return {{w, c->title(), c->textColor()}};
    if (auto *chart = qobject_cast<LiveTrafficChart *>(w))
        return {{w, QStringLiteral("(axis labels)"), LiveTrafficChart::axisColor(chart->palette())}};
    if (w->objectName() == QLatin1String("quickConnect")) {
        const QuickConnectInks inks = quickConnectInks(w->palette(), w->underMouse());
        return {{w, QStringLiteral("Quick Connect"), inks.title}, {w, QStringLiteral("(profile name)"), inks.name}};
    }
    if (auto *e = qobject_cast<QLineEdit *>(w)) {
        if (!e->text().isEmpty())
            return {{w, e->text(), e->palette().color(group, QPalette::Text)}};
        if (!e->placeholderText().isEmpty())
            return {{w, e->placeholderText(), e->palette().color(group, QPalette::PlaceholderText)}};
        return {};
    }
    if (auto *c = qobject_cast<QComboBox *>(w))
        return c->currentText().isEmpty() ? QList<DrawnText>{}
                                          : QList<DrawnText>{{w, c->currentText(), c->palette().color(group, QPalette::ButtonText)}};
    if (auto *b = qobject_cast<QAbstractButton *>(w)) {
        // Style sheets draw the banner's action in white.
        const QColor c = b->styleSheet().contains(QLatin1String("color:white")) ? QColor(Qt::white)
                                                                                 : b->palette().color(group, QPalette::ButtonText);
        return b->text().isEmpty() ? QList<DrawnText>{} : QList<DrawnText>{{w, b->text(), c}};
    }
    return {};
}

// One line per text of `top` (shown, drawn, not covered) that reads below
// 4.5:1, or 3:1 for a disabled control.
inline QStringList unreadableTexts(QWidget &top) {
    const QImage shot = top.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const double dpr = shot.devicePixelRatio();
    QStringList out;
    QList<QWidget *> all = top.findChildren<QWidget *>();
    all.prepend(&top);
    for (QWidget *w : all) {
        if (!w->isVisibleTo(&top) || w->width() <= 0 || w->height() <= 0 || w->window() != top.window())
            continue;
        for (const DrawnText &t : drawnTexts(w)) {
            const QRect area(w->mapTo(&top, QPoint(0, 0)) * dpr, w->size() * dpr);
            const QColor bg = dominantColor(shot, area);
            const double ratio = SystemColors::contrast(SystemColors::over(t.color, bg), bg);
            const double needed = w->isEnabled() ? SystemColors::textContrast : SystemColors::disabledContrast;
            if (ratio + 1e-6 < needed)
                out << QStringLiteral("%1 '%2' (%3): %4 on %5 = %6:1, needs %7:1")
                           .arg(QString::fromLatin1(w->metaObject()->className()), t.text.left(40), w->objectName(),
                                SystemColors::over(t.color, bg).name(), bg.name())
                           .arg(ratio, 0, 'f', 2)
                           .arg(needed);
        }
    }
    return out;
}

// How well `w`'s focus indicator stands out: its focus is taken away and the
// strongest change of a pixel around it measured. `w` has the focus when called.
inline double focusIndicatorContrast(QWidget *w) {
    // Scrolled into view first, as Tab would have brought it.
    for (QWidget *p = w->parentWidget(); p; p = p->parentWidget())
        if (auto *area = qobject_cast<QScrollArea *>(p))
            area->ensureWidgetVisible(w);
    QWidget *top = w->window();
    const QRect area = QRect(w->mapTo(top, QPoint(0, 0)), w->size()).adjusted(-3, -3, 3, 3).intersected(top->rect());
    const QImage focused = top->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    w->clearFocus();
    const QImage plain = top->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    double best = 1;
    for (int y = 0; y < focused.height(); ++y)
        for (int x = 0; x < focused.width(); ++x)
            if (focused.pixel(x, y) != plain.pixel(x, y))
                best = std::max(best, SystemColors::contrast(QColor(focused.pixel(x, y)), QColor(plain.pixel(x, y))));
    return best;
}

inline QString describeWidget(const QWidget *w) {
    return QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ') + w->objectName();
}

// The widgets Tab visits in `window`, once round from where the focus is.
inline QList<QPointer<QWidget>> tabStops(QWidget &window, int limit = 60) {
    QList<QPointer<QWidget>> stops;
    for (int i = 0; i < limit; ++i) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Tab);
        QCoreApplication::processEvents();
        QWidget *f = QApplication::focusWidget();
        if (!f || (!stops.isEmpty() && f == stops.first()))
            break;
        stops << f;
    }
    return stops;
}

// Those of `stops` whose focus does not show at 3:1, each focused in turn.
inline QStringList stopsWithoutVisibleFocus(const QList<QPointer<QWidget>> &stops) {
    QStringList out;
    for (const QPointer<QWidget> &w : stops) {
        if (!w)
            continue;
        w->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        const double c = focusIndicatorContrast(w);
        if (c < SystemColors::controlContrast)
            out << describeWidget(w) + QStringLiteral(": %1:1").arg(c, 0, 'f', 2);
    }
    return out;
}

} // namespace tovi::test
