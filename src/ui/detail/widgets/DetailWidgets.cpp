/*
 * Builds the small labels, rows, badges and buttons that the detail views share, plus an
 * application-wide filter for Escape. Colours mostly pass through setForeground() or onOwnTint(),
 * which adjust a status colour until it reads on its background. The badges paint their own faint
 * pill at the same 0.1 opacity that onOwnTint() assumes, so the two must change together. Colours
 * are worked out when a widget is built or set, not on each paint.
 */
#include "ui/detail/widgets/DetailWidgets.h"

#include "ui/main/widgets/ConnWidgets.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/LayoutHelpers.h"
#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/ControlInks.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TextStyles.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QPainter>
#include <QPainterPath>

namespace tovi {

// Starts inactive: nothing is filtered until setActive(true). The page is the parent, so the plain
// m_page pointer stays valid for the monitor's life.
PageEscapeMonitor::PageEscapeMonitor(QWidget *page, std::function<void()> onEscape)
    : QObject(page), m_page(page), m_onEscape(std::move(onEscape)) {}

PageEscapeMonitor::~PageEscapeMonitor() { setActive(false); }

void PageEscapeMonitor::setActive(bool on) {
    // A repeated call does nothing, so the filter is installed once at most. Turning on without an
    // application object leaves m_active false, and a later call can still succeed.
    if (on == m_active || (on && !qApp))
        return;
    if (on)
        qApp->installEventFilter(this);
    else if (qApp)
        qApp->removeEventFilter(this);
    m_active = on;
}

bool PageEscapeMonitor::eventFilter(QObject *watched, QEvent *event) {
    // Installed on the application, the filter sees events for all objects, including the native
    // window object that gets a key before the widget does. Accepting widgets only avoids acting
    // there and makes the cast to QWidget below valid.
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    // Only a bare Escape counts; Shift+Escape, for one, goes on to the focused widget.
    if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier)
        return false;
    auto *target = static_cast<QWidget *>(watched);
    if (target->window() != m_page->window() || QApplication::activeModalWidget() || !m_page->isVisible())
        return false;
    m_onEscape();
    // Stops the event here, so the focused widget does not act on the same key press.
    return true;
}

// The readable colour is worked out from the widget's palette at the time of the call. Call it
// again if the background palette changes later.
void setForeground(QWidget *w, const QColor &c) {
    QPalette p = w->palette();
    // A status colour as text: as close to it as still reads on the page.
    const QColor readable = SystemColors::tintText(c, p);
    p.setColor(QPalette::WindowText, readable);
    p.setColor(QPalette::Text, readable);
    w->setPalette(p);
}

// Lays the colour at 0.1 over the row surfaces first and then picks a readable shade against the
// result, because the text stands on the tint and not on the bare row.
QColor onOwnTint(const QColor &color, const QPalette &p) {
    return SystemColors::readableOn(color, SystemColors::laidOver(SystemColors::withAlpha(color, 0.1), rowSurfaces(p)));
}

// `px` sizes only the drawing; the label is always 16 wide, so symbols of different shapes keep
// the texts beside them aligned. `parent` must not be null, as its pixel ratio is read.
QLabel *symbolLabel(const QString &symbol, const QColor &color, QWidget *parent, int px) {
    auto *l = new QLabel(parent);
    l->setPixmap(Symbols::pixmap(symbol, px, color, parent->devicePixelRatioF()));
    l->setFixedWidth(16);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

QLabel *captionLabel(const QString &text, QWidget *parent, const char *name) {
    auto *l = plainLabel(text, parent, name);
    l->setFont(TextStyles::caption(parent->font()));
    setForeground(l, SystemColors::secondary(parent->palette()));
    return l;
}

QWidget *infoRow(const QString &icon, const QColor &color, const QString &label, const QString &value,
                 QWidget *parent, const char *name, bool mono) {
    auto *row = new QWidget(parent);
    row->setObjectName(QLatin1String(name));
    auto *l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    l->addWidget(symbolLabel(icon, color, row));
    l->addWidget(captionLabel(label, row));
    l->addStretch(1);
    auto *v = plainLabel(value, row, "value");
    QFont f = TextStyles::callout(row->font());
    // Switches to the fixed-width family but keeps the callout size, so a mono value stands level
    // with the others.
    if (mono) {
        const qreal size = f.pointSizeF();
        f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        f.setPointSizeF(size);
        v->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    v->setFont(f);
    l->addWidget(v);
    return row;
}

// Adding `w` to the layout makes the container its parent. The container then takes any extra
// space, and `w` keeps its own size in the middle.
QWidget *wrapCentered(QWidget *w, QWidget *parent) {
    auto *box = new QWidget(parent);
    auto *l = new QHBoxLayout(box);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(w, 0, Qt::AlignCenter);
    return box;
}

// Pages must be in the stack before this call to count at once. With pages of 80 × 20 and 40 × 30,
// the stack asks for a width of 80 or 40 depending on the page shown, and for a height of at least
// 30 in both cases.
void fitStackToCurrentPage(QStackedWidget *stack) {
    auto fit = [stack](int current) {
        // As tall as its tallest page in every state, so what stands below
        // does not move when the page changes.
        int tallest = 0;
        for (int i = 0; i < stack->count(); ++i) {
            // A stack leaves a page with an Ignored policy out of its size hint, which is how the
            // hidden pages stop widening it.
            QWidget *page = stack->widget(i);
            page->setSizePolicy(i == current ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                                i == current ? QSizePolicy::Preferred : QSizePolicy::Ignored);
            tallest = std::max(tallest, page->sizeHint().height());
        }
        stack->setMinimumHeight(tallest);
        stack->updateGeometry();
    };
    // With the stack as receiver, the connection ends with it, so the captured pointer is not used
    // after its death.
    QObject::connect(stack, &QStackedWidget::currentChanged, stack, fit);
    fit(stack->currentIndex());
}

ProtocolBadge::ProtocolBadge(QWidget *parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    QFont f = font();
    f.setPixelSize(7);
    f.setBold(true);
    setFont(f);
}

// The text colour is adjusted for the tint, while m_color keeps the original for the pill. The new
// text may need another width, so the layout is asked to measure again.
void ProtocolBadge::setProtocol(const QString &text, const QColor &color) {
    m_color = color;
    setText(text);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, onOwnTint(color, p));
    setPalette(p);
    updateGeometry();
}

// Every row's badge is as wide as the widest protocol name, so the names
// beside them line up.
QSize ProtocolBadge::sizeHint() const {
    const QFontMetrics fm = fontMetrics();
    const int widest = std::max({fm.horizontalAdvance(text()), fm.horizontalAdvance(QStringLiteral("WireGuard")),
                                 fm.horizontalAdvance(QStringLiteral("OpenVPN"))});
    // Three pixels of room on each side, but never under 28: a widest name of 40 gives 46, one of
    // 20 gives 28.
    return {std::max(28, widest + 6), 28};
}

// The inner scope ends this painter before QLabel starts its own, as only one may be active on a
// widget at a time. The pill has to come first to lie under the text.
void ProtocolBadge::paintEvent(QPaintEvent *e) {
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor bg = m_color;
        bg.setAlphaF(0.1f);
        p.setPen(Qt::NoPen);
        p.setBrush(bg);
        p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    QLabel::paintEvent(e);
}

TextBadge::TextBadge(const QString &symbol, const QString &text, const QColor &color, QWidget *parent)
    : QWidget(parent), m_color(color) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 1, 4, 1);
    row->setSpacing(2);
    QFont f = font();
    // A font set in pixels reports a point size of -1, so 8 is used then; a 12-point font gives 9.
    f.setPointSizeF(f.pointSizeF() > 0 ? f.pointSizeF() * 0.75 : 8);
    if (!symbol.isEmpty()) {
        auto *icon = new QLabel(this);
        icon->setPixmap(Symbols::pixmap(symbol, QFontMetrics(f).height() - 2, onOwnTint(color, palette()),
                                        devicePixelRatioF()));
        row->addWidget(icon);
    }
    if (!text.isEmpty()) {
        auto *label = new QLabel(this);
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
        label->setFont(f);
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, onOwnTint(color, p));
        label->setPalette(p);
        row->addWidget(label);
    }
    // Keeps a row from stretching the badge, which would stretch the painted pill with it.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TextBadge::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor bg = m_color;
    bg.setAlphaF(0.1f);
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(rect()), 4, 4);
}

ConnDot::ConnDot(const QColor &color, int size, QWidget *parent) : QWidget(parent), m_color(color), m_size(size) {
    setFixedSize(size, size);
}

void ConnDot::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_color);
    p.drawEllipse(QRectF(rect()));
}

// The nested icon does the drawing, so the button's own paintEvent is empty. Focus comes by Tab
// only: a click does not bring up the focus ring.
ConnIconButton::ConnIconButton(double size, QWidget *parent) : QAbstractButton(parent) {
    m_icon = new ConnIconV(size, true, this);
    auto *l = new QHBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(m_icon);
    setFocusPolicy(Qt::TabFocus);
    HoverCursorRegion::attach(this);
}

QSize ConnIconButton::sizeHint() const { return m_icon->sizeHint(); }

// The icon covers the whole button, so it draws the button's focus ring.
void ConnIconButton::focusInEvent(QFocusEvent *e) {
    m_icon->setFocusRing(true);
    QAbstractButton::focusInEvent(e);
}

void ConnIconButton::focusOutEvent(QFocusEvent *e) {
    m_icon->setFocusRing(false);
    QAbstractButton::focusOutEvent(e);
}

} // namespace tovi
