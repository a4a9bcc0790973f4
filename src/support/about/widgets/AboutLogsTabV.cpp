/*
 * Shows the recent log with buttons to copy, send and clear it, plus the outcome of the last send.
 * The widget keeps no copy of that state: the refresh methods read it anew from the shared logger,
 * sender and report API. They run once at construction and then on change signals, while a
 * one-second tick keeps the send button's countdown moving. A send goes through a confirmation
 * sheet, and its result comes back through the sender's signal.
 */
#include "support/about/widgets/AboutLogsTabV.h"

#include "platform/Clipboard.h"
#include "storage/AppLogger.h"
#include "support/SupportHTTP.h"
#include "support/about/widgets/AboutV.h"
#include "support/debug/DebugLogSender.h"
#include "support/debug/DebugReportAPI.h"
#include "support/debug/widgets/DebugLogSendSheetV.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TextStyles.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QLabel>
#include <QVBoxLayout>

namespace tovi {

namespace {


void setColor(QWidget *w, const QColor &c) {
    // Only the WindowText role is changed on a copy, so the widget's other colours stay as they
    // were.
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, c);
    w->setPalette(p);
}

// These buttons show a symbol instead of words, so the tip also serves as the accessible name. The
// parent owns the button.
HoverButton *smallBordered(const QString &symbol, const QString &tip, const char *name, QWidget *parent) {
    auto *b = new HoverButton(HoverStyle::bordered, {}, parent);
    b->setObjectName(QLatin1String(name));
    b->setSymbol(symbol, 13);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    return b;
}

// Draws the box behind the log text: rounded, text background, gray outline.
class LogBox : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent *e) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(SystemColors::withAlpha(SystemColors::gray(), 0.3), 1));
        p.setBrush(palette().color(QPalette::Base));
        // A 1-pixel pen is centred on its path; the half-pixel inset keeps the whole outline
        // inside the widget and its straight edges sharp.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        // This painter must end before QLabel paints, since a widget takes only one active painter
        // at a time. The order also puts the text on top of the box.
        p.end();
        QLabel::paintEvent(e);
    }
};

} // namespace

AboutLogsTabV::AboutLogsTabV(QWidget *parent) : QWidget(parent) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);
    const QColor secondary = SystemColors::secondary(palette());
    const QFont caption = TextStyles::caption(font());

    auto *header = new QHBoxLayout;
    QFont headline = font();
    headline.setBold(true);
    auto *title = new QLabel(tr("Execution Logs"), this);
    title->setFont(headline);
    header->addWidget(title);
    m_count = new QLabel(this);
    m_count->setObjectName(QStringLiteral("logCount"));
    m_count->setFont(caption);
    setColor(m_count, secondary);
    header->addWidget(m_count);
    header->addStretch(1);
    m_sent = new QLabel(this);
    m_sent->setObjectName(QStringLiteral("sentCode"));
    // Plain text, so a code that happened to contain markup would be shown as it is.
    m_sent->setTextFormat(Qt::PlainText);
    QFont sentFont = caption;
    sentFont.setBold(true);
    m_sent->setFont(sentFont);
    m_sent->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setColor(m_sent, SystemColors::green());
    header->addWidget(m_sent);
    m_failed = new QLabel(this);
    m_failed->setObjectName(QStringLiteral("sendFailed"));
    m_failed->setPixmap(Symbols::pixmap(u"exclamationmark.circle", 14, SystemColors::red(), devicePixelRatioF()));
    m_failed->setToolTip(tr("Failed to send debug logs"));
    m_failed->setAccessibleName(tr("Failed to send debug logs"));
    header->addWidget(m_failed);
    m_copy = smallBordered(QStringLiteral("doc.on.doc"), tr("Copy All"), "copyAll", this);
    connect(m_copy, &QAbstractButton::clicked, this, [] {
        Clipboard::shared().clear();
        // The text is fetched at the click, so it is current even if entries have arrived since
        // the button was made.
        Clipboard::shared().setText(AboutV::logsText());
    });
    m_send = smallBordered(QStringLiteral("paperplane"), tr("Send debug logs"), "sendLogs", this);
    connect(m_send, &QAbstractButton::clicked, this, &AboutLogsTabV::showSendConfirmation);
    m_clear = smallBordered(QStringLiteral("trash"), tr("Clear"), "clear", this);
    // No label is touched here; the recentLogsChanged connection below does the redrawing.
    connect(m_clear, &QAbstractButton::clicked, this, [] { AppLogger::shared().setRecentLogs({}); });
    header->addWidget(m_copy);
    header->addWidget(m_send);
    header->addWidget(m_clear);
    col->addLayout(header);

    m_box = new LogBox(this);
    m_box->setObjectName(QStringLiteral("logBox"));
    // Log messages may contain "<" or "&", which automatic format detection could take for rich
    // text.
    m_box->setTextFormat(Qt::PlainText);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(caption.pointSizeF());
    m_box->setFont(mono);
    m_box->setWordWrap(true);
    m_box->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_box->setMargin(8);
    m_box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Minimum makes the size hint the lower bound in height, so the layout does not squeeze the
    // box below what its text needs.
    m_box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    col->addWidget(m_box);
    m_empty = new QLabel(tr("No logs yet. Logs are recorded automatically during operations."), this);
    m_empty->setObjectName(QStringLiteral("emptyLogs"));
    m_empty->setFont(caption);
    setColor(m_empty, secondary);
    col->addWidget(m_empty);
    m_noService = new QLabel(tr("This build has no support service, so debug logs cannot be sent."), this);
    m_noService->setObjectName(QStringLiteral("noSupportService"));
    m_noService->setFont(caption);
    setColor(m_noService, secondary);
    // Decided once at construction, whereas refreshSendButton() asks for the address on every run.
    m_noService->setVisible(supportBaseURL().isEmpty());
    col->addWidget(m_noService);

    // The button depends on the log too, since an empty one cannot be sent; hence both refreshes.
    connect(&AppLogger::shared(), &AppLogger::recentLogsChanged, this, [this] {
        refreshLogs();
        refreshSendButton();
    });
    connect(&DebugLogSender::shared(), &DebugLogSender::changed, this, [this] {
        refreshSendState();
        refreshSendButton();
    });
    // The cooldown runs down with time alone, so neither signal above reports its end. The tick
    // updates the seconds and enables the button again.
    m_tick = Clock::shared().every(1.0, [this] { refreshSendButton(); }, this);
    // The signals report only later changes, so the first state is read here, after all the
    // widgets it fills exist.
    refreshLogs();
    refreshSendState();
    refreshSendButton();
}

AboutLogsTabV::~AboutLogsTabV() = default;

void AboutLogsTabV::showSendConfirmation() {
    // One sheet at a time: another request while it is up does nothing.
    if (m_sheet)
        return;
    m_sheet = new DebugLogSendSheetV([] { AboutV::sendDebugLogs(); }, this);
    // The sheet frees itself on closing. The guard above therefore needs m_sheet to read as null
    // afterwards, or the button would work only once.
    m_sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_sheet->setWindowModality(Qt::WindowModal);
    m_sheet->open();
}

void AboutLogsTabV::refreshLogs() {
    const qsizetype n = AppLogger::shared().recentLogs().size();
    m_count->setText(QStringLiteral("(%1)").arg(n));
    // The whole text is rebuilt on each change, so additions and clearing take the same path.
    m_box->setText(AboutV::logsText());
    m_empty->setVisible(n == 0);
}

void AboutLogsTabV::refreshSendState() {
    const DebugLogSender &s = DebugLogSender::shared();
    // A sent code wins over a failure, so at most one of the two labels is visible; before any
    // result both are hidden.
    m_sent->setVisible(s.sentCode().has_value());
    if (s.sentCode())
        m_sent->setText(tr("Sent") + QStringLiteral(": ") + *s.sentCode());
    m_failed->setVisible(!s.sentCode() && s.failed());
}

void AboutLogsTabV::refreshSendButton() {
    const DebugLogSender &s = DebugLogSender::shared();
    const int left = DebugReportAPI::shared().cooldownRemaining();
    // Sending comes before the cooldown, so a running send shows the dotted circle even if seconds
    // remain. Each branch sets both text and symbol, or the previous state's would linger: with 12
    // s left, the symbol goes and "12s" appears.
    if (s.isSending()) {
        m_send->setText({});
        m_send->setSymbol(QStringLiteral("circle.dotted"), 13);
    } else if (left < 1) {
        m_send->setText({});
        m_send->setSymbol(QStringLiteral("paperplane"), 13);
    } else {
        m_send->setSymbol({});
        m_send->setText(QStringLiteral("%1s").arg(left));
    }
    // Enabled only with no cooldown, no send under way, something to send and a service to send it
    // to. The last two do not change the button's face, so an idle paperplane can still be
    // disabled.
    m_send->setEnabled(left <= 0 && !s.isSending() && !AppLogger::shared().recentLogs().isEmpty() &&
                       !supportBaseURL().isEmpty());
}

DebugLogSendSheetV *AboutLogsTabV::sheet() const { return m_sheet; }

} // namespace tovi
