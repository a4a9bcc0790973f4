/*
 * Supplies the labels, colours and small painted widgets that the feedback views are put together
 * from. The panel, dot, badge and bubble draw their own background with QPainter, and the two
 * label types then let QLabel draw the text on top. CommentRow combines these pieces into one
 * conversation entry, with the author type deciding its side, colours and whether it has a support
 * label. Most colours are fixed at construction, but a panel without its own fill takes its colour
 * from the palette at each paint.
 */
#include "support/feedback/widgets/FeedbackWidgets.h"

#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace tovi {

// An invalid colour, the default, leaves the inherited text colour alone. The format is set before
// the text, so QLabel never gets to guess whether the text is markup.
QLabel *plainText(const QString &text, QWidget *parent, const QFont &font, const QColor &color) {
    auto *l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(font);
    if (color.isValid())
        setTextColor(l, color);
    return l;
}

// Sets both roles because widgets differ in which one they draw with: labels and plain frame lines
// use WindowText, text editors use Text.
void setTextColor(QWidget *w, const QColor &c) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::Text, c);
    w->setPalette(p);
}

QFont pixelFont(const QFont &base, int px, QFont::Weight weight) {
    QFont f = base;
    f.setPixelSize(px);
    f.setWeight(weight);
    return f;
}

// Gray leaves the switch and shares the final return, which also covers a value outside the listed
// cases.
QColor ticketTint(TicketStatusTint tint) {
    switch (tint) {
    case TicketStatusTint::orange: return SystemColors::orange();
    case TicketStatusTint::blue: return SystemColors::blue();
    case TicketStatusTint::gray: break;
    }
    return SystemColors::gray();
}

// Moves each channel 7 % of the way from the background to the text colour, so it works in light
// and dark palettes. White (1.0) under black text gives 0.93 per channel; black (0.0) under white
// text gives 0.07.
QColor controlBackground(const QPalette &p) {
    const QColor base = p.color(QPalette::Base), ink = p.color(QPalette::Text);
    const double t = 0.07;
    return QColor::fromRgbF(float(base.redF() + (ink.redF() - base.redF()) * t),
                            float(base.greenF() + (ink.greenF() - base.greenF()) * t),
                            float(base.blueF() + (ink.blueF() - base.blueF()) * t));
}

RoundedPanel::RoundedPanel(double radius, QWidget *parent) : QWidget(parent), m_radius(radius) {}

void RoundedPanel::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // An invalid colour means unset: no outline is drawn, and the fill falls back to the one
    // derived from the current palette.
    p.setPen(m_outline.isValid() ? QPen(m_outline, 1) : QPen(Qt::NoPen));
    p.setBrush(m_fill.isValid() ? m_fill : controlBackground(palette()));
    // The half-pixel inset keeps the 1-pixel outline inside the widget. At a width of 100 the path
    // runs from 0.5 to 99.5, and the stroke covers 0 to 100.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
}

StatusDot::StatusDot(const QColor &color, QWidget *parent) : QWidget(parent), m_color(color) { setFixedSize(8, 8); }

void StatusDot::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_color);
    p.drawEllipse(rect());
}

Badge::Badge(const QString &text, const QColor &color, QWidget *parent) : QLabel(parent), m_color(color) {
    setTextFormat(Qt::PlainText);
    setText(text);
    QFont f = font();
    f.setPixelSize(10);
    f.setWeight(QFont::Medium);
    setFont(f);
    // The margins count towards the label's size, so the painted pill gets padding around the
    // text.
    setContentsMargins(8, 3, 8, 3);
    setTextColor(this, color);
}

void Badge::paintEvent(QPaintEvent *e) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(SystemColors::withAlpha(m_color, 0.12));
    p.drawRoundedRect(rect(), 10, 10);
    // The painter has to end before QLabel paints, since only one painter may be active on a
    // widget at a time.
    p.end();
    QLabel::paintEvent(e);
}

namespace {

class BubbleLabel : public QLabel {
public:
    BubbleLabel(const QString &text, const QColor &fill, QWidget *parent) : QLabel(parent), m_fill(fill) {
        setTextFormat(Qt::PlainText);
        setText(text);
        setWordWrap(true);
        setContentsMargins(10, 8, 10, 8);
        setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Maximum makes the size hint an upper limit: the bubble can be narrowed by its row but
        // isn't stretched beyond its text.
        setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    }
    // As wide as the longest line unwrapped; the row narrows it and the text wraps.
    QSize sizeHint() const override {
        const QFontMetrics fm(font());
        int w = 0;
        // Each line is measured on its own and the widest wins. Lines of 30 and 80 pixels give 80
        // + 10 + 10 + 2 = 102, with the margins and 2 spare pixels added.
        for (const QString &line : text().split(u'\n'))
            w = std::max(w, fm.horizontalAdvance(line));
        w += contentsMargins().left() + contentsMargins().right() + 2;
        return {w, heightForWidth(w)};
    }
    // The low minimum width lets a long bubble be squeezed until its text wraps.
    QSize minimumSizeHint() const override { return {40, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent *e) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_fill);
        p.drawRoundedRect(rect(), 12, 12);
        p.end();
        QLabel::paintEvent(e);
    }

private:
    QColor m_fill;
};

} // namespace

CommentRow::CommentRow(const TicketComment &comment, QWidget *parent)
    : QWidget(parent), m_support(comment.authorType == QLatin1String("admin")) {
    setObjectName(m_support ? QStringLiteral("supportComment") : QStringLiteral("userComment"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto *col = new QVBoxLayout;
    col->setSpacing(4);
    const Qt::Alignment side = m_support ? Qt::AlignLeft : Qt::AlignRight;
    auto *meta = new QHBoxLayout;
    meta->setSpacing(4);
    QFont small = font();
    small.setPixelSize(10);
    if (m_support) {
        auto *sym = new QLabel(this);
        sym->setPixmap(Symbols::pixmap(u"person.badge.shield.checkmark.fill", 10, SystemColors::blue(),
                                       devicePixelRatioF()));
        meta->addWidget(sym);
        QFont label = font();
        label.setPixelSize(11);
        label.setWeight(QFont::Medium);
        // Uses the conversation view's translation context instead of tr(), so the string is
        // looked up among that class's translations.
        auto *support =
            plainText(QCoreApplication::translate("TicketDetailContent", "Support"), this, label, SystemColors::blue());
        support->setObjectName(QStringLiteral("supportLabel"));
        meta->addWidget(support);
    }
    meta->addWidget(plainText(formatTicketTime(comment.atime), this, small, SystemColors::secondary(palette())));
    col->addLayout(meta);
    const QColor fill = m_support ? controlBackground(palette()) : SystemColors::accent(palette());
    m_bubble = new BubbleLabel(comment.content, fill, this);
    QFont body = font();
    body.setPixelSize(13);
    // Setting the font after construction is fine, because sizeHint() measures with whatever font
    // the label has when asked.
    m_bubble->setFont(body);
    setTextColor(m_bubble, m_support ? SystemColors::label(palette()) : QColor(Qt::white));
    // A stretch on the far side keeps short bubbles short; long ones wrap.
    auto *bubbleRow = new QHBoxLayout;
    bubbleRow->setSpacing(0);
    if (!m_support)
        bubbleRow->addStretch(1);
    bubbleRow->addWidget(m_bubble);
    if (m_support)
        bubbleRow->addStretch(1);
    col->addLayout(bubbleRow);
    // The 40-pixel gap goes on the side away from the author, so even a long bubble stops short of
    // the far edge.
    if (m_support) {
        row->addLayout(col, 1);
        row->addSpacing(40);
    } else {
        row->addSpacing(40);
        row->addLayout(col, 1);
    }
    // Must follow addLayout(meta): setAlignment() looks for the layout among the column's items
    // and has no effect if it isn't there yet.
    col->setAlignment(meta, side);
}

} // namespace tovi
