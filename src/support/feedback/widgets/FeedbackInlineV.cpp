/*
 * Builds the inline feedback panel: a header, a slot for an error banner, and a stack of pages of
 * which one shows at a time. The state lives in the view model; clicks and push notifications
 * change its selection, and its changed signal leads to refresh(), which derives the visible page,
 * header buttons, banner, conversation and rows from it. Showing the panel starts a cancellable
 * load and opens a ticket waiting in the push manager. Hiding it cancels the load and clears the
 * selection.
 */
#include "support/feedback/widgets/FeedbackInlineV.h"

#include "platform/NotificationAuthorization.h"
#include "support/SupportHTTP.h"
#include "support/TicketPushMgr.h"
#include "support/feedback/TicketAPI.h"
#include "support/feedback/widgets/FeedbackNewV.h"
#include "support/feedback/widgets/FeedbackWidgets.h"
#include "support/feedback/widgets/TicketDetailContent.h"
#include "ui/main/widgets/Banners.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/LoadingViews.h"
#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tovi {

namespace {


// After the list has loaded: notification permission. Linux never asks, so
// this only brings the push manager up to date.
QCoro::Task<void> appearance(std::shared_ptr<FeedbackVM> vm, TicketPushMgr *push, CancellationToken token) {
    // The shared pointer keeps the model alive across the awaits even if the panel goes away,
    // while `push` is a plain pointer and must outlive them. The token reaches only this call; the
    // steps after it do not look at it.
    co_await vm->loadTickets(token);
    const NotificationAuthorizationStatus status = co_await NotificationAuthorization::shared().status();
    Q_UNUSED(status);
    co_await push->refreshAuthorization();
}

// A ticket row: dot, title over time, chevron; the whole row clicks.
class TicketRow : public HoverButton {
public:
    // The status dot, texts and chevron are child widgets in a layout, not the button's own label,
    // hence the empty text passed to the base. The accessible name has to be set by hand for the
    // same reason.
    TicketRow(const TicketItem &t, QWidget *parent) : HoverButton(HoverStyle::plain, {}, parent) {
        setObjectName(QStringLiteral("ticketRow"));
        setAccessibleName(t.title);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(10);
        row->addWidget(new StatusDot(ticketTint(ticketStatusColor(t.status)), this), 0, Qt::AlignVCenter);
        auto *col = new QVBoxLayout;
        col->setSpacing(2);
        auto *title = plainText(t.title, this, pixelFont(font(), 13));
        title->setObjectName(QStringLiteral("rowTitle"));
        // Mouse events pass through the label to the row, so the pointer over the text still
        // counts as over the button.
        title->setAttribute(Qt::WA_TransparentForMouseEvents);
        col->addWidget(title);
        auto *time = plainText(formatTicketTime(t.mtime), this, pixelFont(font(), 11), SystemColors::secondary(palette()));
        time->setAttribute(Qt::WA_TransparentForMouseEvents);
        col->addWidget(time);
        row->addLayout(col, 1);
        auto *chevron = new QLabel(this);
        chevron->setPixmap(Symbols::pixmap(u"chevron.right", 12,
                                           SystemColors::withAlpha(SystemColors::secondary(palette()), 0.5),
                                           devicePixelRatioF()));
        chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(chevron);
        // The fixed vertical policy takes the row's height from sizeHint(), so rows do not stretch
        // to fill a short list.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Answers with the layout's size, so that the height follows the two lines of text and the
    // margins.
    QSize sizeHint() const override { return layout()->sizeHint(); }

protected:
    // Replaces the base class's painting with a flat fill; all visible content comes from the
    // child widgets drawn over it.
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.fillRect(rect(), palette().color(QPalette::Base));
    }
};

} // namespace

// Creates every fixed page once and leaves their visibility to refresh(). Only the banner, the
// conversation, the rows and the new-ticket sheet are made later, on demand.
FeedbackInlineV::FeedbackInlineV(TicketPushMgr &ticketPush, QWidget *parent)
    : QWidget(parent), m_vm(FeedbackVM::create(TicketAPI::shared())), m_push(ticketPush) {
    auto *stack = new QVBoxLayout(this);
    // One pixel is kept free on each side for the border drawn in paintEvent(), which the children
    // would otherwise cover.
    stack->setContentsMargins(1, 1, 1, 1);
    stack->setSpacing(0);

    auto *header = new QWidget(this);
    header->setAutoFillBackground(true);
    header->setBackgroundRole(QPalette::Window);
    auto *hr = new QHBoxLayout(header);
    hr->setContentsMargins(12, 10, 12, 10);
    m_title = new QLabel(tr("Feedback"), header);
    m_title->setFont(pixelFont(font(), 13, QFont::DemiBold));
    hr->addWidget(m_title);
    // Shares the header with the title of the same text; refresh() shows the title without a
    // selection and this button with one.
    m_back = new HoverButton(HoverStyle::plain, tr("Feedback"), header);
    m_back->setObjectName(QStringLiteral("back"));
    m_back->setSymbol(QStringLiteral("chevron.left"), 12);
    m_back->setLabelColor(SystemColors::accent(palette()));
    m_back->setFont(pixelFont(font(), 13, QFont::Medium));
    connect(m_back, &QAbstractButton::clicked, this, [this] { m_vm->select(std::nullopt); });
    hr->addWidget(m_back);
    hr->addStretch(1);
    m_newTicket = new HoverButton(HoverStyle::plain, {}, header);
    m_newTicket->setObjectName(QStringLiteral("newTicket"));
    m_newTicket->setSymbol(QStringLiteral("square.and.pencil"), 14, SystemColors::accent(palette()));
    m_newTicket->setToolTip(tr("New Feedback"));
    connect(m_newTicket, &QAbstractButton::clicked, this, &FeedbackInlineV::showNewTicket);
    hr->addWidget(m_newTicket);
    stack->addWidget(header);

    // Stays empty, and takes no height of its own, until refresh() adds a banner.
    m_bannerHost = new QVBoxLayout;
    m_bannerHost->setContentsMargins(0, 0, 0, 0);
    stack->addLayout(m_bannerHost);

    m_pagesHost = new QWidget(this);
    auto *pages = new QVBoxLayout(m_pagesHost);
    pages->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(m_pagesHost, 1);

    m_loading = new QWidget(m_pagesHost);
    auto *lc = new QVBoxLayout(m_loading);
    lc->addStretch(1);
    lc->addWidget(new LoadingLissajousV(20, SystemColors::secondary(palette()), 1.8, m_loading), 0, Qt::AlignCenter);
    lc->addStretch(1);
    pages->addWidget(m_loading);

    m_empty = new QWidget(m_pagesHost);
    m_empty->setObjectName(QStringLiteral("emptyState"));
    auto *ec = new QVBoxLayout(m_empty);
    ec->setSpacing(12);
    ec->addStretch(1);
    auto *bubbles = new QLabel(m_empty);
    bubbles->setPixmap(Symbols::pixmap(u"bubble.left.and.bubble.right", 32,
                                       SystemColors::withAlpha(SystemColors::secondary(palette()), 0.5),
                                       devicePixelRatioF()));
    ec->addWidget(bubbles, 0, Qt::AlignCenter);
    ec->addWidget(plainText(tr("No feedback yet"), m_empty, pixelFont(font(), 13), SystemColors::secondary(palette())), 0,
                  Qt::AlignCenter);
    auto *emptyNew = new HoverButton(HoverStyle::prominent, tr("New Feedback"), m_empty);
    emptyNew->setObjectName(QStringLiteral("emptyNewTicket"));
    emptyNew->setFont(pixelFont(font(), 12, QFont::Medium));
    emptyNew->setTintColor(SystemColors::accent(palette()));
    connect(emptyNew, &QAbstractButton::clicked, this, &FeedbackInlineV::showNewTicket);
    ec->addWidget(emptyNew, 0, Qt::AlignCenter);
    ec->addStretch(1);
    pages->addWidget(m_empty);

    m_noService = new QWidget(m_pagesHost);
    m_noService->setObjectName(QStringLiteral("noSupportService"));
    auto *nc = new QVBoxLayout(m_noService);
    nc->addStretch(1);
    nc->addWidget(plainText(tr("This build has no support service, so tickets cannot be sent."), m_noService,
                            pixelFont(font(), 13), SystemColors::secondary(palette())),
                  0, Qt::AlignCenter);
    nc->addStretch(1);
    pages->addWidget(m_noService);

    auto *scroll = new QScrollArea(m_pagesHost);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *rows = new QWidget(scroll);
    rows->setAutoFillBackground(true);
    rows->setBackgroundRole(QPalette::Base);
    m_rowsLayout = new QVBoxLayout(rows);
    m_rowsLayout->setContentsMargins(0, 4, 0, 4);
    m_rowsLayout->setSpacing(1);
    // This stretch keeps the rows at the top. It must remain the last item, because rebuildRows()
    // clears everything before it.
    m_rowsLayout->addStretch(1);
    scroll->setWidget(rows);
    m_list = scroll;
    m_list->setObjectName(QStringLiteral("ticketList"));
    pages->addWidget(m_list);

    connect(m_vm.get(), &FeedbackVM::changed, this, &FeedbackInlineV::refresh);
    connect(&m_push, &TicketPushMgr::pendingTicketUUIDChanged, this, &FeedbackInlineV::pendingChanged);
    // Sets the first page by hand; until then all the pages are still marked as visible.
    refresh();
}

// Deletes the conversation while the members still exist. Left to its parent widget, it would go
// only after m_vm and the other members had been destroyed.
FeedbackInlineV::~FeedbackInlineV() {
    m_appearance.cancel();
    delete m_detail;
}

// The layout also holds the stretch, which has no widget; the cast of null gives null and skips
// it.
QList<HoverButton *> FeedbackInlineV::rows() const {
    QList<HoverButton *> out;
    for (int i = 0; i < m_rowsLayout->count(); ++i)
        if (auto *b = qobject_cast<HoverButton *>(m_rowsLayout->itemAt(i)->widget()))
            out << b;
    return out;
}

// Does nothing without a support service. A sheet that still exists is opened again instead of a
// second one being made. Sheets delete themselves on closing and nothing here resets m_sheet, so
// it has to read as null after that.
void FeedbackInlineV::showNewTicket() {
    if (supportBaseURL().isEmpty())
        return;
    if (!m_sheet) {
        m_sheet = new FeedbackNewV(m_vm, this);
        m_sheet->setAttribute(Qt::WA_DeleteOnClose);
        m_sheet->setWindowModality(Qt::WindowModal);
    }
    // Returns at once; the sheet blocks only this window, and the panel goes on receiving model
    // changes behind it.
    m_sheet->open();
}

void FeedbackInlineV::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    startAppearance();
}

// Runs on every show. Cancelling first keeps an earlier load from running on beside the new one.
void FeedbackInlineV::startAppearance() {
    m_appearance.cancel();
    // A cancelled source stays cancelled, so the new load needs a fresh one.
    m_appearance = CancellationSource();
    // Leaves before the pending ticket is taken, so without a service it stays with the push
    // manager.
    if (supportBaseURL().isEmpty())
        return;
    // Picks up a ticket that arrived while the panel was hidden. Selecting it before the load
    // starts lets the conversation open without waiting for the list.
    if (const std::optional<QString> pending = m_push.takePendingTicketUUID())
        m_vm->select(*pending);
    QCoro::connect(appearance(m_vm, &m_push, m_appearance.token()), this, [] {});
}

// Clearing the selection makes the next show begin at the list, unless a pending ticket is waiting
// then.
void FeedbackInlineV::hideEvent(QHideEvent *e) {
    m_appearance.cancel();
    m_vm->select(std::nullopt);
    QWidget::hideEvent(e);
}

// Acts only on a visible panel. While hidden it leaves the uuid where it is, for startAppearance()
// to take.
void FeedbackInlineV::pendingChanged() {
    if (!isVisible() || !m_push.pendingTicketUUID())
        return;
    const std::optional<QString> pending = m_push.takePendingTicketUUID();
    if (!pending)
        return;
    // The sheet is window-modal and would block the conversation about to open, so it is dismissed
    // first.
    if (m_sheet)
        m_sheet->reject();
    m_vm->select(*pending);
}

void FeedbackInlineV::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(SystemColors::withAlpha(SystemColors::gray(), 0.2), 1));
    p.setBrush(palette().color(QPalette::Base));
    // The half-pixel inset centres the one-pixel pen inside the widget: at width 300 the path runs
    // from 0.5 to 299.5 and the stroke covers 0 to 300. Without it half of the line would be
    // clipped.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

// Can be called at any time and as often as needed, since it compares with what is shown before
// remaking anything. The order of the cases matters: a missing service wins over all else, and a
// selection wins over loading, so a reload does not replace an open conversation.
void FeedbackInlineV::refresh() {
    const bool noService = supportBaseURL().isEmpty();
    const std::optional<FeedbackVM::Selection> &sel = m_vm->selection();
    if (noService)
        m_content = Content::noService;
    else if (sel)
        m_content = Content::conversation;
    else if (m_vm->isLoading())
        m_content = Content::loading;
    else if (m_vm->tickets().isEmpty())
        m_content = Content::empty;
    else
        m_content = Content::list;

    m_title->setVisible(!sel);
    m_back->setVisible(sel.has_value());
    m_newTicket->setVisible(!sel && !noService);

    // One banner is kept for the life of an error: a new text is set on it in place, and it is
    // removed when the model has no error left.
    const std::optional<QString> &error = m_vm->errorMsg();
    if (error && !m_banner) {
        m_banner = new ErrorBannerV(*error, [this] { m_vm->setErrorMsg(std::nullopt); }, this);
        m_bannerHost->addWidget(m_banner);
    } else if (error && m_banner->msg() != *error) {
        m_banner->setMsg(*error);
    } else if (!error && m_banner) {
        // Deleted later, not at once, because the banner's own dismiss callback clears the error
        // and may lead here while the banner is still handling the click.
        m_banner->deleteLater();
        m_banner = nullptr;
    }

    // The conversation is remade, and its load restarted, for every new selection.
    if (m_detailSelection != sel) {
        // Nothing resets m_detail when the selection is cleared, so it has to read as null once
        // its widget is deleted; the visibility step below tests it.
        delete m_detail;
        // Recorded before the new widget is made, so a refresh set off during its construction
        // finds no difference and does not build a second one.
        m_detailSelection = sel;
        if (sel) {
            m_detail = new TicketDetailContent(m_vm, sel->uuid, m_pagesHost);
            m_pagesHost->layout()->addWidget(m_detail);
        }
    }
    m_loading->setVisible(m_content == Content::loading);
    m_empty->setVisible(m_content == Content::empty);
    m_noService->setVisible(m_content == Content::noService);
    m_list->setVisible(m_content == Content::list);
    if (m_detail)
        m_detail->setVisible(m_content == Content::conversation);
    // Rows are compared and rebuilt only while the list shows. Changes that arrive behind a
    // conversation are caught on the way back, because m_shownTickets still holds the older list.
    if (m_content == Content::list && m_shownTickets != m_vm->tickets())
        rebuildRows();
}

void FeedbackInlineV::rebuildRows() {
    m_shownTickets = m_vm->tickets();
    // Stops at one item, the stretch: with three rows the count goes from 4 to 1. takeAt() hands
    // over only the layout item, so the widget must be deleted separately.
    while (m_rowsLayout->count() > 1) {
        QLayoutItem *item = m_rowsLayout->takeAt(0);
        // Immediate deletion relies on not being inside a click of that row. A click sets a
        // selection, and with one set refresh() does not come here.
        delete item->widget();
        delete item;
    }
    int at = 0;
    for (const TicketItem &t : m_shownTickets) {
        auto *row = new TicketRow(t, m_rowsLayout->parentWidget());
        // Copied for the lambda, because `t` refers into m_shownTickets, which the next rebuild
        // replaces.
        const QString uuid = t.uuid;
        connect(row, &QAbstractButton::clicked, this, [this, uuid] { m_vm->select(uuid); });
        // Counting up from 0 keeps the model's order and places each row ahead of the stretch.
        m_rowsLayout->insertWidget(at++, row);
    }
}

// Null while no error is shown.
ErrorBannerV *FeedbackInlineV::banner() const { return m_banner; }

TicketDetailContent *FeedbackInlineV::detail() const { return m_detail; }

FeedbackNewV *FeedbackInlineV::newTicketSheet() const { return m_sheet; }

} // namespace tovi
