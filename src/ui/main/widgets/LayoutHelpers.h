#pragma once

#include <QFrame>
#include <QLabel>

namespace tovi {

// A thin horizontal rule in the separator colour (SystemColors::separator),
// read from the palette whenever it is drawn.
QFrame *hDivider(QWidget *parent);

// A label that never reads its text as rich text (outside text is shown as it is).
inline QLabel *plainLabel(const QString &text, QWidget *parent, const char *objectName = nullptr) {
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    if (objectName)
        l->setObjectName(QLatin1String(objectName));
    return l;
}

} // namespace tovi
