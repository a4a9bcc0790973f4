/*
 * Shows traffic parts as a row of small coloured labels, rebuilt whenever the parts change and
 * hidden while there are none.
 */
#include "ui/main/widgets/ConnTrafficText.h"

#include "ui/main/widgets/SystemColors.h"

#include <QHBoxLayout>
#include <QLabel>

namespace tovi {

ConnTrafficText::ConnTrafficText(QWidget *parent) : QWidget(parent), m_layout(new QHBoxLayout(this)) {
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(4);
    setVisible(false);
}

QColor ConnTrafficText::color(TrafficDisplay::Direction d) {
    return d == TrafficDisplay::Direction::down ? QColor(52, 199, 89) : QColor(0, 122, 255);
}

void ConnTrafficText::setParts(const QList<TrafficDisplay::Part> &parts) {
    // Equal parts keep their labels, which spares frequent updates a rebuild.
    if (parts == m_parts)
        return;
    m_parts = parts;
    // takeAt() hands over the layout item but not its widget, so both are deleted here.
    while (QLayoutItem *item = m_layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto &[direction, text] : parts) {
        auto *label = new QLabel(text, this);
        label->setTextFormat(Qt::PlainText);
        QPalette p = label->palette();
        // The direction's colour passes through tintText() with the label's palette rather than
        // being used directly.
        p.setColor(QPalette::WindowText, SystemColors::tintText(color(direction), p));
        label->setPalette(p);
        QFont f = label->font();
        f.setPointSizeF(f.pointSizeF() * 0.85);
        label->setFont(f);
        m_layout->addWidget(label);
    }
    setVisible(!parts.isEmpty());
}

} // namespace tovi
