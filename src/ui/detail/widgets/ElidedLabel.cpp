/*
 * Shows one line of text cut to the current width. m_full keeps the whole string while text()
 * holds what is shown, and reelide() derives the second from the first after a change of text,
 * width or font.
 */
#include "ui/detail/widgets/ElidedLabel.h"

#include <QEvent>
#include <QFontMetrics>

namespace tovi {

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // As wide as the text when there is room, down to nothing when there is not.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString &text) {
    if (text == m_full && !text.isEmpty())
        return;
    m_full = text;
    setToolTip(QString());
    updateGeometry();
    reelide();
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

// Measured from m_full: measuring the cut text would keep the label narrow after room returned.
QSize ElidedLabel::sizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(m_full) + 2, fm.height()};
}

void ElidedLabel::resizeEvent(QResizeEvent *e) {
    QLabel::resizeEvent(e);
    reelide();
}

void ElidedLabel::changeEvent(QEvent *e) {
    QLabel::changeEvent(e);
    if (e->type() == QEvent::FontChange)
        reelide();
}

void ElidedLabel::reelide() {
    const QString shown = fontMetrics().elidedText(m_full, Qt::ElideRight, std::max(0, width()));
    // Setting only on a difference avoids needless relayouts. The tooltip appears only while
    // something is cut off.
    if (shown != text())
        setText(shown);
    const QString tip = shown == m_full ? QString() : m_full;
    if (toolTip() != tip)
        setToolTip(tip);
}

} // namespace tovi
