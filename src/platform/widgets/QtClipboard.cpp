/*
 * Reads, writes and clears the desktop clipboard, marking concealed text with a MIME hint that
 * asks clipboard managers to keep it out of their history.
 */
#include "platform/widgets/QtClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace tovi {

void QtClipboard::clear() { QGuiApplication::clipboard()->clear(QClipboard::Clipboard); }

void QtClipboard::setText(const QString &text, bool concealed) {
    if (!concealed) {
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
        return;
    }
    auto *data = new QMimeData;
    data->setText(text);
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    // The clipboard takes ownership of `data`, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
}

QString QtClipboard::text() const { return QGuiApplication::clipboard()->text(QClipboard::Clipboard); }

} // namespace tovi
