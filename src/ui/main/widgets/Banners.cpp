/*
 * Draws notice strips with a symbol, wrapped white text and a trailing button. The text label
 * computes its lines from its width, and the same computation serves height, painting and the
 * check for cut text. Dismissible banners send clicks, the close button and, for success, a timer
 * to one dismiss callback; the warning banner runs an action instead. None of them hides or
 * deletes itself, so the host does that in response to a callback.
 */
#include "ui/main/widgets/Banners.h"

#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TextStyles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QToolTip>
#include <QVBoxLayout>

namespace tovi {
// Height depends on width here, so the size policy must say so, or a parent layout would not
// reserve room for wrapped lines.
WrappedTextLabel::WrappedTextLabel(int maxLines, QWidget *parent) : QWidget(parent), m_maxLines(maxLines) {
    QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
}

void WrappedTextLabel::setText(const QString &text) {
    m_text = text;
    setAccessibleName(text);
    // New text can need another number of lines, so the layout is asked again before the repaint.
    updateGeometry();
    update();
}

// Lays the text out afresh on each call, so nothing has to be invalidated when text, font or width
// changes. `cut` may be null; it is reset first, so empty text or a width of 0 reports nothing
// cut.
QStringList WrappedTextLabel::layoutLines(int width, bool *cut) const {
    QStringList lines;
    if (cut)
        *cut = false;
    if (m_text.isEmpty() || width <= 0)
        return lines;
    const QFontMetrics fm(font());
    QString text = m_text;
    // QTextLayout breaks at the Unicode line separator, not at '\n'. Both are one character, so
    // positions in `text` stay the same.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font());
    QTextOption opt;
    // Breaks between words where possible, and inside a word that is wider than the line, such as
    // a long host name.
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        // With m_maxLines 2 this holds once one line is stored; with 0 it never does. The three
        // lines A, B, C then give "A" and a rest of "B C". That fits a wide label, but text
        // follows the second line, so it is shown as "B…".
        if (m_maxLines > 0 && lines.size() == m_maxLines - 1) {
            // The last allowed line takes the rest of the text, elided.
            const bool more = line.textStart() + line.textLength() < text.size();
            QString rest = text.mid(line.textStart());
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            QString shown = fm.elidedText(rest, Qt::ElideRight, width);
            if (cut)
                *cut = more || shown != rest;
            // Text cut at a line break still fits the width: mark the cut.
            if (more && !shown.endsWith(QChar(0x2026)))
                shown = fm.elidedText(text.mid(line.textStart(), line.textLength()).trimmed() + QChar(0x2026),
                                      Qt::ElideRight, width);
            lines << shown;
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

bool WrappedTextLabel::isTruncated() const {
    bool cut = false;
    layoutLines(width(), &cut);
    return cut;
}

int WrappedTextLabel::heightForWidth(int w) const {
    // Empty text still takes one line, so the label does not collapse to zero height.
    const int n = std::max<qsizetype>(1, layoutLines(w).size());
    return n * QFontMetrics(font()).lineSpacing();
}

QSize WrappedTextLabel::sizeHint() const {
    const QFontMetrics fm(font());
    // The spare pixel keeps rounding from wrapping text that just fits. An advance of 250 gives
    // 251; one of 900 is capped at 400 and wraps.
    const int ideal = std::min(fm.horizontalAdvance(m_text) + 1, 400);
    return {ideal, heightForWidth(ideal)};
}

QSize WrappedTextLabel::minimumSizeHint() const { return {40, QFontMetrics(font()).lineSpacing()}; }

void WrappedTextLabel::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setPen(m_color);
    p.setFont(font());
    const QFontMetrics fm(font());
    int y = 0;
    // Uses the same lines that heightForWidth() counted, so the drawn text and the reserved height
    // agree.
    for (const QString &line : layoutLines(width())) {
        p.drawText(QRect(0, y, width(), fm.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   line);
        y += fm.lineSpacing();
    }
}

BannerBase::BannerBase(const QString &symbol, const QColor &background, QWidget *parent)
    : QWidget(parent), m_background(background) {
    setAttribute(Qt::WA_StyledBackground, false);
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(12, 8, 12, 8);
    m_row->setSpacing(8);
    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("bannerSymbol"));
    // The symbol is as tall as a caption line, so it matches the message beside it.
    const int px = QFontMetrics(TextStyles::caption(font())).height();
    icon->setPixmap(Symbols::pixmap(symbol, px, Qt::white, devicePixelRatioF()));
    icon->setAccessibleName(symbol);
    m_row->addWidget(icon, 0, Qt::AlignVCenter);
    m_column = new QVBoxLayout;
    m_column->setSpacing(2);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_row->addLayout(m_column, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void BannerBase::paintEvent(QPaintEvent *) {
    QPainter p(this);
    // Filled by hand at 85% opacity, so a little of the window shows through the strip.
    p.fillRect(rect(), SystemColors::withAlpha(m_background, 0.85));
}

DismissibleBannerV::DismissibleBannerV(const QString &symbol, const QColor &background, const QString &msg,
                                       std::function<void()> onDismiss, QWidget *parent)
    : BannerBase(symbol, background, parent), m_onDismiss(std::move(onDismiss)) {
    m_text = new WrappedTextLabel(2, this);
    m_text->setFont(TextStyles::caption(font()));
    m_text->setText(msg);
    column()->addWidget(m_text);
    m_close = new HoverButton(HoverStyle::plain, {}, this);
    m_close->setObjectName(QStringLiteral("bannerClose"));
    // A caption height of 16 gives a mark of 12 and a button of 20 by 20; the mark never goes
    // below 8.
    const int px = std::max(8, QFontMetrics(TextStyles::caption(font())).height() - 4);
    m_close->setSymbol(QStringLiteral("xmark"), px, SystemColors::withAlpha(Qt::white, 0.8));
    // Room around the mark for the focus ring (and an easier aim).
    m_close->setFixedSize(px + 8, px + 8);
    m_close->setFocusRingColor(Qt::white);
    // The strip is translucent, so the colour really behind the button is the strip blended over
    // the window colour.
    m_close->setBackdrop(SystemColors::over(SystemColors::withAlpha(background, 0.85), palette().color(QPalette::Window)));
    m_close->setAccessibleName(tr("Close"));
    row()->addWidget(m_close, 0, Qt::AlignVCenter);
    connect(m_close, &QAbstractButton::clicked, this, [this] { dismiss(); });
}

void DismissibleBannerV::setMsg(const QString &msg) { m_text->setText(msg); }

QString DismissibleBannerV::msg() const { return m_text->text(); }

void DismissibleBannerV::mouseReleaseEvent(QMouseEvent *e) {
    // Acts on release, and only inside the banner: dragging off before letting go keeps it open.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
        dismiss();
}

QString DismissibleBannerV::fullTextTip() const {
    if (!m_text->isTruncated())
        return {};
    // Rich text only so that the tip wraps; the message itself stays plain.
    QString escaped = m_text->text().toHtmlEscaped();
    // Escaping comes first, or the inserted <br> tags would be escaped as well.
    escaped.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    return QStringLiteral("<p>") + escaped + QStringLiteral("</p>");
}

bool DismissibleBannerV::event(QEvent *e) {
    if (e->type() == QEvent::ToolTip) {
        // Two lines at most: the rest of a long message is read here.
        const QString tip = fullTextTip();
        if (tip.isEmpty()) {
            // Hides a tip left over from an earlier, longer message or a narrower width.
            QToolTip::hideText();
            e->ignore();
        } else {
            QToolTip::showText(static_cast<QHelpEvent *>(e)->globalPos(), tip, this);
        }
        return true;
    }
    return BannerBase::event(e);
}

// Shared end of all ways to dismiss. Without a callback nothing happens and the banner stays.
void DismissibleBannerV::dismiss() {
    if (m_onDismiss)
        m_onDismiss();
}

SuccessBannerV::SuccessBannerV(const QString &msg, std::function<void()> onDismiss, QWidget *parent)
    : DismissibleBannerV(QStringLiteral("checkmark.circle.fill"), SystemColors::bannerGreen(), msg, std::move(onDismiss),
                         parent) {
    setObjectName(QStringLiteral("SuccessBannerV"));
}

SuccessBannerV::~SuccessBannerV() { m_timer.cancel(); }

// Hides the base method without being virtual, so a call through a DismissibleBannerV pointer
// changes the text but leaves the timer alone. The same text at 3 s still dismisses at 5 s; a
// different one at 3 s moves that to 8 s.
void SuccessBannerV::setMsg(const QString &msg) {
    if (msg == this->msg())
        return;
    DismissibleBannerV::setMsg(msg);
    // While hidden no countdown runs; showEvent() starts it later.
    if (isVisible())
        restartTimer();
}

void SuccessBannerV::restartTimer() {
    m_timer.cancel();
    m_timer = Clock::shared().after(dismissSeconds, [this] { dismiss(); }, this);
}

void SuccessBannerV::showEvent(QShowEvent *e) {
    DismissibleBannerV::showEvent(e);
    // A further show event during a countdown does not prolong it.
    if (!m_timer.isActive())
        restartTimer();
}

// Time out of sight does not count: the next show starts a full countdown.
void SuccessBannerV::hideEvent(QHideEvent *e) {
    m_timer.cancel();
    DismissibleBannerV::hideEvent(e);
}

ErrorBannerV::ErrorBannerV(const QString &msg, std::function<void()> onDismiss, QWidget *parent)
    : DismissibleBannerV(QStringLiteral("exclamationmark.triangle.fill"), SystemColors::bannerRed(), msg,
                         std::move(onDismiss), parent) {
    setObjectName(QStringLiteral("ErrorBannerV"));
}

WarningBannerV::WarningBannerV(const QString &msg, const std::optional<QString> &detail, const QString &actionLabel,
                               std::function<void()> onAction, QWidget *parent)
    : BannerBase(QStringLiteral("exclamationmark.shield.fill"), SystemColors::bannerOrange(), parent) {
    setObjectName(QStringLiteral("WarningBannerV"));
    // A limit of 0 means warnings wrap in full and are never elided, so they need no tool tip.
    m_text = new WrappedTextLabel(0, this);
    m_text->setFont(TextStyles::caption(font()));
    m_text->setText(msg);
    column()->addWidget(m_text);
    if (detail) {
        m_detail = new WrappedTextLabel(0, this);
        QFont f = font();
        // Scales 13 pt to 10 pt. A font sized in pixels reports a point size of -1, so it falls
        // back to 8 pt.
        f.setPointSizeF(f.pointSizeF() > 0 ? f.pointSizeF() * 10.0 / 13.0 : 8);
        m_detail->setFont(f);
        m_detail->setColor(SystemColors::withAlpha(Qt::white, 0.85));
        m_detail->setText(*detail);
        column()->addWidget(m_detail);
    }
    m_action = new QPushButton(this);
    m_action->setObjectName(QStringLiteral("bannerAction"));
    // Plain text only: a button label has no rich-text mode, but '&' would
    // turn into a mnemonic.
    QString label = actionLabel;
    m_action->setText(label.replace(QLatin1Char('&'), QLatin1String("&&")));
    m_action->setFont(TextStyles::caption(font()));
    m_action->setFlat(true);
    // A darker pill than the banner (not a lighter one): white text on a
    // lighter pill would no longer read at 4.5:1. Tab shows a white ring.
    m_action->setFocusPolicy(Qt::TabFocus);
    m_action->setStyleSheet(QStringLiteral("QPushButton{color:white;background:rgba(0,0,0,51);border:1px solid transparent;"
                                           "border-radius:4px;padding:2px 7px;}"
                                           "QPushButton:focus{border:1px solid white;}"));
    applyHoverCursor(m_action);
    // Some warnings only say what to do; they have nothing to click.
    m_action->setVisible(!actionLabel.isEmpty());
    row()->addWidget(m_action, 0, Qt::AlignVCenter);
    // The callback is moved into the connection and may be empty. Clicking does not close the
    // banner.
    connect(m_action, &QPushButton::clicked, this, [onAction = std::move(onAction)] {
        if (onAction)
            onAction();
    });
}

} // namespace tovi
