/*
 * Shows one ticket's conversation with a reply box, switching between a loading, a conversation
 * and a failure page. The constructor starts loading the model's selected ticket, and from then on
 * each changed signal runs refresh(), which picks the page, rebuilds the conversation if the
 * detail differs and syncs the reply box. Typed text goes straight to the model, so the draft
 * lives there and not in the view. Loading is cancelled along with the view, whereas a reply being
 * sent runs on without it.
 */
#include "support/feedback/widgets/TicketDetailContent.h"

#include "support/feedback/TicketLabels.h"
#include "support/feedback/widgets/FeedbackWidgets.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/LoadingViews.h"
#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace tovi {

namespace {


} // namespace

QString TicketDetailContent::placeholderText() { return tr("Type a reply...") + QStringLiteral(" (Ctrl+Enter)"); }

TicketDetailContent::TicketDetailContent(std::shared_ptr<FeedbackVM> vm, QString ticketUuid, QWidget *parent)
    : QWidget(parent), m_vm(std::move(vm)), m_ticketUuid(std::move(ticketUuid)) {
    // The pages must be added in the order of the State values, because refresh() uses the state's
    // number as the page index.
    m_pages = new QStackedLayout(this);

    // Loading
    auto *loading = new QWidget(this);
    auto *lc = new QVBoxLayout(loading);
    lc->addStretch(1);
    lc->addWidget(new LoadingLissajousV(20, SystemColors::secondary(palette()), 1.8, loading), 0, Qt::AlignCenter);
    lc->addStretch(1);
    m_pages->addWidget(loading);

    // Conversation: scroll area, then the composer bar.
    auto *conv = new QWidget(this);
    auto *cc = new QVBoxLayout(conv);
    cc->setContentsMargins(0, 0, 0, 0);
    cc->setSpacing(0);
    auto *scroll = new QScrollArea(conv);
    // The column follows the viewport's width, so long text wraps; there is no horizontal scroll
    // bar to reach anything wider.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_column = new QWidget(scroll);
    m_column->setObjectName(QStringLiteral("conversation"));
    m_columnLayout = new QVBoxLayout(m_column);
    m_columnLayout->setContentsMargins(12, 8, 12, 12);
    m_columnLayout->setSpacing(12);
    scroll->setWidget(m_column);
    cc->addWidget(scroll, 1);

    auto *bar = new QWidget(conv);
    bar->setAutoFillBackground(true);
    bar->setBackgroundRole(QPalette::Window);
    auto *br = new QHBoxLayout(bar);
    br->setContentsMargins(12, 8, 12, 8);
    br->setSpacing(8);
    auto *input = new RoundedPanel(16, bar);
    // 32 for the editor plus the 4-pixel margins above and below it; the text handler keeps the
    // same difference of 8 as the editor grows.
    input->setFixedHeight(32 + 8);
    auto *stack = new QStackedLayout(input);
    stack->setStackingMode(QStackedLayout::StackAll);
    stack->setContentsMargins(8, 4, 8, 4);
    m_editor = new QPlainTextEdit(input);
    m_editor->setObjectName(QStringLiteral("composer"));
    m_editor->setFont(pixelFont(font(), 13));
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->viewport()->setAutoFillBackground(false);
    m_editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    m_editor->setFixedHeight(32);
    m_editor->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_placeholder = new QLabel(placeholderText(), input);
    m_placeholder->setObjectName(QStringLiteral("placeholder"));
    m_placeholder->setFont(pixelFont(font(), 13));
    m_placeholder->setContentsMargins(4, 4, 4, 4);
    m_placeholder->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Ignored keeps the placeholder's own size out of the layout, so a long translation can't
    // widen the input area.
    m_placeholder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    setTextColor(m_placeholder, SystemColors::withAlpha(SystemColors::secondary(palette()), 0.6));
    stack->addWidget(m_editor);
    stack->addWidget(m_placeholder);
    m_placeholder->raise();
    br->addWidget(input, 1);
    m_send = new HoverButton(HoverStyle::plain, {}, bar);
    m_send->setObjectName(QStringLiteral("sendComment"));
    m_send->setSymbol(QStringLiteral("arrow.up.circle.fill"), 24);
    connect(m_send, &QAbstractButton::clicked, this, &TicketDetailContent::sendComment);
    br->addWidget(m_send, 0, Qt::AlignBottom);
    cc->addWidget(bar);
    // These shortcuts cover focus elsewhere on the conversation page, such as in a comment; inside
    // the editor, eventFilter() handles the keys.
    auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), conv);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, &TicketDetailContent::sendComment);
    auto *enter = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Enter), conv);
    enter->setContext(Qt::WidgetWithChildrenShortcut);
    connect(enter, &QShortcut::activated, this, &TicketDetailContent::sendComment);
    m_pages->addWidget(conv);

    // Failure
    auto *failure = new QWidget(this);
    auto *fc = new QVBoxLayout(failure);
    fc->addStretch(1);
    auto *warn = new QLabel(failure);
    warn->setPixmap(Symbols::pixmap(u"exclamationmark.triangle", 24, SystemColors::orange(), devicePixelRatioF()));
    fc->addWidget(warn, 0, Qt::AlignCenter);
    auto *failed = new QLabel(tr("Loading failed"), failure);
    failed->setObjectName(QStringLiteral("loadingFailed"));
    failed->setFont(pixelFont(font(), 12));
    setTextColor(failed, SystemColors::secondary(palette()));
    fc->addWidget(failed, 0, Qt::AlignCenter);
    fc->addStretch(1);
    m_pages->addWidget(failure);

    // The editor would take Ctrl+Return as a line break before any shortcut sees it.
    m_editor->installEventFilter(this);
    // Also runs when refresh() replaces the text: the height then still has to be adjusted, but
    // m_syncing keeps the text from being written back to the model.
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] {
        // Grows with its text from 32 to 80 and scrolls beyond.
        const int content = int(m_editor->document()->size().height() * QFontMetrics(m_editor->font()).lineSpacing()) +
                            2 * int(m_editor->document()->documentMargin()) + 8;
        // A plain text document gives its height in lines, hence the multiplication by the line
        // spacing. With a spacing of 16 and a document margin of 4, one line gives 16 + 8 + 8 =
        // 32, three give 64, and six give 112, which is capped at 80.
        m_editor->setFixedHeight(qBound(32, content, 80));
        // The parent is the rounded panel, whose height is fixed too and would otherwise clip the
        // grown editor.
        m_editor->parentWidget()->setFixedHeight(m_editor->height() + 8);
        if (!m_syncing)
            m_vm->setNewComment(m_editor->toPlainText());
    });
    connect(m_vm.get(), &FeedbackVM::changed, this, &TicketDetailContent::refresh);
    // Loading starts before the first refresh(), as a QCoro task runs at once up to its first
    // suspension. Drawn earlier, a view with no matching detail and no load under way would come
    // up on the failure page.
    startDetailTask();
    refresh();
}

TicketDetailContent::~TicketDetailContent() { m_detailTask.cancel(); }

// Returning true consumes the key, so no line break is added. The modifier is tested as a flag,
// not for equality, because keypad Enter carries a keypad modifier as well; Return without Ctrl
// falls through to the editor.
bool TicketDetailContent::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_editor && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            (key->modifiers() & Qt::ControlModifier)) {
            sendComment();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Loads the model's current selection, not m_ticketUuid, so the selection must be set before this
// view is built; without one, nothing is loaded. The callback is empty because the result arrives
// through the model's changed signal.
void TicketDetailContent::startDetailTask() {
    if (!m_vm->selection())
        return;
    QCoro::connect(m_vm->loadDetail(*m_vm->selection(), m_detailTask.token()), this, [] {});
}

// The button, both shortcuts and the event filter all end here. The model decides whether there is
// anything to send and returns nothing if not.
void TicketDetailContent::sendComment() {
    std::optional<FeedbackVM::CommentSubmission> submission = m_vm->makeCommentSubmission();
    if (!submission)
        return;
    // Not tied to this view: the model lives until the reply ends.
    auto vm = m_vm;
    // The captured pointer keeps the model alive until the reply ends, even if this view and its
    // owner are gone.
    QCoro::connect(vm->addComment(std::move(*submission)), vm.get(), [vm] {});
}

// Loading takes precedence over a detail already held. A detail belonging to another ticket leads
// to the failure page, so its conversation never appears under the wrong ticket.
void TicketDetailContent::refresh() {
    const std::optional<TicketDetail> &detail = m_vm->ticketDetail();
    if (m_vm->isLoadingDetail())
        m_state = State::loading;
    // The push path hands over lower-case uuids; the service may write upper case.
    else if (detail && detail->uuid.compare(m_ticketUuid, Qt::CaseInsensitive) == 0)
        m_state = State::conversation;
    else
        m_state = State::failure;
    m_pages->setCurrentIndex(int(m_state));
    // The last detail built is kept for comparison, since this method also runs for changes to the
    // draft or the sending state. Rebuilding each time would throw away the user's text selection
    // in the conversation.
    if (m_state == State::conversation && (!m_shown || !(*m_shown == *detail)))
        rebuildConversation(*detail);

    const QString text = m_vm->newComment();
    // Replaces the text only on a difference, because setPlainText() resets the cursor and the
    // undo history.
    if (m_editor->toPlainText() != text) {
        m_syncing = true;
        m_editor->setPlainText(text);
        m_syncing = false;
    }
    m_placeholder->setVisible(text.isEmpty());
    // The placeholder goes by the raw text and the button by the trimmed text: a single space
    // hides the placeholder but leaves sending disabled.
    const bool hasText = !text.trimmed().isEmpty();
    m_send->setSymbol(m_vm->isAddingComment() ? QStringLiteral("circle.dotted") : QStringLiteral("arrow.up.circle.fill"),
                      24, hasText ? SystemColors::accent(palette()) : SystemColors::secondary(palette()));
    m_send->setEnabled(hasText && !m_vm->isAddingComment());
}

void TicketDetailContent::rebuildConversation(const TicketDetail &detail) {
    m_shown = detail;
    // takeAt() hands over the layout item but not its widget, so both are disposed of. The final
    // stretch has no widget. The header's nested layouts belong to the card and go with it, so one
    // level is enough here.
    while (QLayoutItem *item = m_columnLayout->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    const QColor secondary = SystemColors::secondary(palette());

    // Header card
    auto *card = new RoundedPanel(8, m_column);
    card->setObjectName(QStringLiteral("headerCard"));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);
    // One colour for both the dot and the badge, so they can't disagree about the status.
    const QColor statusColor = ticketTint(ticketStatusColor(detail.status));
    row->addWidget(new StatusDot(statusColor, card), 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *title = plainText(detail.title, card, pixelFont(font(), 13, QFont::DemiBold));
    title->setObjectName(QStringLiteral("ticketTitle"));
    texts->addWidget(title);
    auto *meta = new QHBoxLayout;
    meta->setSpacing(6);
    const auto [catLabel, catIcon] = ticketCategoryInfo(detail.category);
    auto *catSym = new QLabel(card);
    catSym->setPixmap(Symbols::pixmap(catIcon, 10, secondary, devicePixelRatioF()));
    meta->addWidget(catSym);
    meta->addWidget(plainText(catLabel, card, pixelFont(font(), 11), secondary));
    meta->addWidget(plainText(QStringLiteral("·"), card, pixelFont(font(), 11), secondary));
    meta->addWidget(plainText(formatTicketTime(detail.mtime), card, pixelFont(font(), 11), secondary));
    meta->addStretch(1);
    texts->addLayout(meta);
    row->addLayout(texts, 1);
    auto *badge = new Badge(ticketStatusLabel(detail.status), statusColor, card);
    badge->setObjectName(QStringLiteral("statusBadge"));
    row->addWidget(badge, 0, Qt::AlignVCenter);
    m_columnLayout->addWidget(card);

    // A ticket without text gets no opening label, which would otherwise leave an empty gap
    // between the card and the comments.
    if (!detail.content.isEmpty()) {
        auto *opening = plainText(detail.content, m_column, pixelFont(font(), 13));
        opening->setObjectName(QStringLiteral("openingMessage"));
        opening->setWordWrap(true);
        opening->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_columnLayout->addWidget(opening);
    }

    // The heading appears only when there are comments; rows follow the order in which the detail
    // lists them.
    if (!detail.comments.isEmpty()) {
        auto *heading = plainText(tr("Conversation"), m_column, pixelFont(font(), 11, QFont::Medium), secondary);
        heading->setObjectName(QStringLiteral("conversationHeading"));
        heading->setContentsMargins(2, 0, 0, 0);
        m_columnLayout->addWidget(heading);
        for (const TicketComment &c : detail.comments)
            m_columnLayout->addWidget(new CommentRow(c, m_column));
    }
    // The column is stretched to the viewport's height, so this takes up the spare room and keeps
    // a short conversation at the top.
    m_columnLayout->addStretch(1);
}

} // namespace tovi
