/*
 * Builds the confirmation sheet: a title with a close button, the disclosure text and a Send
 * button. A click on Send and a plain Return both end in sendClicked(), while the close button
 * goes to reject(). The disclosure is composed once, in the constructor, from the configured
 * privacy address, and disclosureMarkdown() decides whether it carries a link.
 */
#include "support/debug/widgets/DebugLogSendSheetV.h"

#include "base/AppInfo.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/SystemColors.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

namespace tovi {

namespace {
} // namespace

QString DebugLogSendSheetV::disclosureMarkdown(const QString &privacyURL) {
    const QString templ =
        tr("Recent in-memory logs may include node and profile names or addresses, connection and handshake "
           "diagnostics, Tessaron authorization events, and support request titles. Tovi sends them to Nemba with "
           "the app version and, when available, your Tessaron ID and nickname. See the [Privacy Policy](%1).");
    const QUrl url(privacyURL, QUrl::StrictMode);
    if (privacyURL.isEmpty() || !url.isValid() || url.scheme() != QLatin1String("https")) {
        // No page to link to: keep the words, drop the link.
        QString text = templ;
        const qsizetype at = text.indexOf(QStringLiteral("](%1)"));
        // The marker is five characters long. "[Privacy Policy](%1)." first becomes "[Privacy
        // Policy.", then the nearest "[" before that spot goes too, leaving "Privacy Policy.". A
        // translation without the marker is returned unchanged.
        if (at >= 0) {
            text.remove(at, 5);
            const qsizetype open = text.lastIndexOf(u'[', at);
            if (open >= 0)
                text.remove(open, 1);
        }
        return text;
    }
    // A Markdown link target ends at ")" or a blank: neither may stay raw.
    QString target = QString::fromLatin1(url.toEncoded());
    target.replace(u'(', QStringLiteral("%28")).replace(u')', QStringLiteral("%29"));
    // arg() fills the template once and does not rescan what it inserted, so the percent signs in
    // the target are not taken for place markers.
    return templ.arg(target);
}

DebugLogSendSheetV::DebugLogSendSheetV(std::function<void()> onSend, QWidget *parent)
    : QDialog(parent), m_onSend(std::move(onSend)) {
    setWindowTitle(tr("Send Debug Logs?"));
    setFixedWidth(400);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(16);

    auto *header = new QGridLayout;
    auto *title = new QLabel(tr("Send Debug Logs?"), this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    title->setAlignment(Qt::AlignCenter);
    // The title shares its grid cell with the close button. Equal margins on both sides keep the
    // text centred and clear of the button.
    title->setContentsMargins(28, 0, 28, 0);
    header->addWidget(title, 0, 0);
    m_close = new HoverButton(HoverStyle::plain, {}, this);
    m_close->setObjectName(QStringLiteral("close"));
    m_close->setSymbol(QStringLiteral("xmark"), 14, SystemColors::secondary(palette()));
    m_close->setToolTip(tr("Close"));
    // The button shows only a symbol, so assistive tools need this text to name it.
    m_close->setAccessibleName(tr("Close"));
    connect(m_close, &QAbstractButton::clicked, this, &QDialog::reject);
    header->addWidget(m_close, 0, 0, Qt::AlignRight | Qt::AlignVCenter);
    stack->addLayout(header);

    m_disclosure = new QLabel(this);
    m_disclosure->setObjectName(QStringLiteral("disclosure"));
    // Needed for the link in the disclosure to be rendered as one; as plain text the brackets
    // would show.
    m_disclosure->setTextFormat(Qt::MarkdownText);
    m_disclosure->setText(disclosureMarkdown(AppInfo::configured(AppInfo::Service::privacyPolicy)));
    m_disclosure->setWordWrap(true);
    // The label opens the link itself, so linkActivated needs no handler.
    m_disclosure->setOpenExternalLinks(true);
    QPalette pal = m_disclosure->palette();
    pal.setColor(QPalette::WindowText, SystemColors::secondary(palette()));
    m_disclosure->setPalette(pal);
    stack->addWidget(m_disclosure);

    auto *row = new QHBoxLayout;
    row->addStretch(1);
    m_send = new HoverButton(HoverStyle::prominent, tr("Send"), this);
    m_send->setObjectName(QStringLiteral("send"));
    m_send->setTintColor(SystemColors::accent(palette()));
    connect(m_send, &QAbstractButton::clicked, this, &DebugLogSendSheetV::sendClicked);
    row->addWidget(m_send);
    stack->addLayout(row);
}

void DebugLogSendSheetV::keyPressEvent(QKeyEvent *e) {
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier) {
        sendClicked();
        // Returning here keeps QDialog from handling the same key press again; other keys, Escape
        // among them, go on to it.
        return;
    }
    QDialog::keyPressEvent(e);
}

void DebugLogSendSheetV::sendClicked() {
    // accept() does not delete the dialog on the spot, even with WA_DeleteOnClose, where deletion
    // waits for the event loop. m_onSend can therefore still be read afterwards.
    accept();
    // Calling an empty std::function would throw.
    if (m_onSend)
        m_onSend();
}

} // namespace tovi
