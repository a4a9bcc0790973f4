#pragma once

#include <QFrame>
#include <QLabel>

namespace tovi {

// A thin horizontal rule in the palette's mid tone.
inline QFrame *hDivider(QWidget *parent) {
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

// A label that never reads its text as rich text (outside text is shown as it is).
inline QLabel *plainLabel(const QString &text, QWidget *parent, const char *objectName = nullptr) {
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    if (objectName)
        l->setObjectName(QLatin1String(objectName));
    return l;
}

} // namespace tovi
