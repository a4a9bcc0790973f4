/*
 * Shows the API token with its copy, reload, reveal and generate controls, on top of an APITokenVM
 * that holds the state. build() creates the widgets once; refresh() then derives everything that
 * varies from the view model and the copy feedback, and runs again whenever either reports a
 * change. The buttons change no widget themselves, they only call those two objects. Showing the
 * view loads the token and hiding it resets the view model. The regenerate prompt follows the view
 * model's confirmingRegenerate flag in the same way.
 */
#include "app/widgets/APITokenV.h"

#include "app/APITokenVM.h"
#include "platform/UserDefaults.h"
#include "ui/main/CopyFeedbackVM.h"
#include "ui/main/widgets/CopyIconButton.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TextStyles.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace tovi {

namespace {
constexpr int iconPx = 16;
} // namespace

APITokenV::APITokenV(QWidget *parent)
    : APITokenV(new APITokenVM(APITokenVM::Store::fileStore(), UserDefaults::shared()), parent) {}

APITokenV::APITokenV(APITokenVM *vm, QWidget *parent)
    : QWidget(parent), m_vm(vm), m_copyFeedback(new CopyFeedbackVM(this)) {
    // Takes ownership: whichever constructor supplied the view model, it is now deleted together
    // with this view.
    m_vm->setParent(this);
    // Must come before the connections and the first refresh(), which uses the widgets without
    // checking that they exist.
    build();
    connect(m_vm, &APITokenVM::changed, this, &APITokenV::refresh);
    connect(m_copyFeedback, &CopyFeedbackVM::copiedIDChanged, this, &APITokenV::refresh);
    refresh();
}

APITokenV::~APITokenV() = default;

void APITokenV::build() {
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    m_statusIcon = new QLabel(this);
    m_statusIcon->setObjectName(QStringLiteral("statusIcon"));
    auto *title = new QLabel(tr("API Token"), this);
    header->addWidget(m_statusIcon);
    header->addWidget(title);
    header->addStretch(1);
    m_copy = new CopyIconButton(
        [this] {
            m_vm->copyToken();
            // The key has to equal the one refresh() compares with copiedID(), or the button would
            // not show its copied state.
            m_copyFeedback->markCopied(QStringLiteral("token"));
        },
        this);
    m_copy->setObjectName(QStringLiteral("copy"));
    m_refresh = new HoverButton(HoverStyle::plain, {}, this);
    m_refresh->setObjectName(QStringLiteral("refresh"));
    m_refresh->setToolTip(tr("Refresh"));
    m_refresh->setAccessibleName(tr("Refresh"));
    connect(m_refresh, &QAbstractButton::clicked, m_vm, &APITokenVM::load);
    m_generate = new HoverButton(HoverStyle::plain, {}, this);
    m_generate->setObjectName(QStringLiteral("generate"));
    // Goes to requestGenerate() and not to generate(), which this view calls only after the prompt
    // was confirmed.
    connect(m_generate, &QAbstractButton::clicked, m_vm, &APITokenVM::requestGenerate);
    header->addWidget(m_copy);
    header->addWidget(m_refresh);
    header->addSpacing(8);
    header->addWidget(m_generate);
    stack->addLayout(header);

    m_tokenRow = new QWidget(this);
    auto *row = new QHBoxLayout(m_tokenRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    m_tokenText = new QLabel(m_tokenRow);
    m_tokenText->setObjectName(QStringLiteral("token"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The system's fixed font brings its own size; it is given the caption size to match the small
    // labels around it.
    mono.setPointSizeF(TextStyles::caption(font()).pointSizeF());
    m_tokenText->setFont(mono);
    m_tokenText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_tokenText->setWordWrap(true);
    // A token has no spaces to wrap at, so its full length would otherwise become the label's
    // minimum width and keep the view from getting narrower.
    m_tokenText->setMinimumWidth(1);
    m_reveal = new HoverButton(HoverStyle::plain, {}, m_tokenRow);
    m_reveal->setObjectName(QStringLiteral("reveal"));
    // Only flips the flag; the text itself comes from maskedToken() in refresh().
    connect(m_reveal, &QAbstractButton::clicked, this, [this] { m_vm->setRevealed(!m_vm->revealed()); });
    row->addWidget(m_tokenText, 1, Qt::AlignTop);
    row->addWidget(m_reveal, 0, Qt::AlignTop);
    stack->addWidget(m_tokenRow);

    m_notGenerated = new QLabel(tr("Token not generated"), this);
    m_notGenerated->setObjectName(QStringLiteral("notGenerated"));
    m_notGenerated->setFont(TextStyles::caption(font()));
    stack->addWidget(m_notGenerated);

    auto *hint = new QLabel(tr("Generate your token here. Other apps read ~/.config/tovi/api-token."), this);
    // refresh() finds this label by its object name, as no member points to it; a name changed
    // only here would leave the hint without its secondary colour.
    hint->setObjectName(QStringLiteral("hint"));
    hint->setFont(TextStyles::caption(font()));
    hint->setWordWrap(true);
    stack->addWidget(hint);

    m_messageRow = new QWidget(this);
    auto *msg = new QHBoxLayout(m_messageRow);
    msg->setContentsMargins(0, 0, 0, 0);
    msg->setSpacing(6);
    m_messageIcon = new QLabel(m_messageRow);
    m_message = new QLabel(m_messageRow);
    m_message->setObjectName(QStringLiteral("message"));
    m_message->setFont(TextStyles::caption(font()));
    m_message->setWordWrap(true);
    msg->addWidget(m_messageIcon, 0, Qt::AlignTop);
    msg->addWidget(m_message, 1);
    stack->addWidget(m_messageRow);
    // Takes up spare height, so the rows stay at the top when others are hidden.
    stack->addStretch(1);
}

void APITokenV::refresh() {
    using Kind = APITokenPresentation::Status::Kind;
    const QPalette &pal = palette();
    // Icons are drawn as pixmaps with colour and pixel density fixed in them, so both are read
    // afresh on each run.
    const qreal dpr = devicePixelRatioF();
    const Kind kind = m_vm->status().kind;
    // Any status other than ready or failure gets the neutral key icon in the secondary colour.
    const QString symbol = kind == Kind::ready     ? QStringLiteral("checkmark.seal.fill")
                           : kind == Kind::failure ? QStringLiteral("exclamationmark.triangle.fill")
                                                   : QStringLiteral("key.fill");
    const QColor tint = kind == Kind::ready     ? SystemColors::green()
                        : kind == Kind::failure ? SystemColors::orange()
                                                : SystemColors::secondary(pal);
    m_statusIcon->setPixmap(Symbols::pixmap(symbol, iconPx, tint, dpr));
    m_statusIcon->setProperty("symbol", symbol);

    // The presence of a token, not the status, decides between the two sets of labels and symbols
    // below.
    const bool hasToken = !m_vm->token().isEmpty();
    m_copy->setEnabled(hasToken);
    m_copy->setCopied(m_copyFeedback->copiedID() == QStringLiteral("token"));
    m_refresh->setSymbol(QStringLiteral("arrow.clockwise"), iconPx);
    const QString genLabel = hasToken ? tr("Regenerate Token") : tr("Generate");
    m_generate->setSymbol(hasToken ? QStringLiteral("key.horizontal") : QStringLiteral("plus.circle"), iconPx);
    m_generate->setProperty("symbol", hasToken ? QStringLiteral("key.horizontal") : QStringLiteral("plus.circle"));
    m_generate->setToolTip(genLabel);
    m_generate->setAccessibleName(genLabel);

    m_tokenRow->setVisible(hasToken);
    m_tokenText->setText(m_vm->maskedToken());
    const QString revealLabel = m_vm->revealed() ? tr("Hide") : tr("Show");
    m_reveal->setSymbol(m_vm->revealed() ? QStringLiteral("eye.slash") : QStringLiteral("eye"), iconPx);
    m_reveal->setToolTip(revealLabel);
    m_reveal->setAccessibleName(revealLabel);

    // Needs both conditions: after a failure without a token neither this label nor the token row
    // shows, leaving the status icon and any message to explain.
    m_notGenerated->setVisible(!hasToken && kind == Kind::missing);
    QPalette secondary = m_notGenerated->palette();
    secondary.setColor(QPalette::WindowText, SystemColors::secondary(pal));
    m_notGenerated->setPalette(secondary);
    if (auto *hint = findChild<QLabel *>(QStringLiteral("hint")))
        hint->setPalette(secondary);

    const auto message = m_vm->visibleMessage();
    m_messageRow->setVisible(message.has_value());
    if (message) {
        m_message->setText(*message);
        QPalette red = m_message->palette();
        red.setColor(QPalette::WindowText, SystemColors::red());
        m_message->setPalette(red);
        m_messageIcon->setPixmap(Symbols::pixmap(u"exclamationmark.triangle.fill", 12, SystemColors::red(), dpr));
    }

    // The flag drives the prompt in both directions: it opens when the flag is set, and closes
    // when the flag is cleared by something other than the prompt's own buttons.
    if (m_vm->confirmingRegenerate())
        showConfirmation();
    else if (m_confirm && m_confirm->isVisible())
        m_confirm->hide();
}

void APITokenV::showConfirmation() {
    // refresh() can run several times while the prompt is up, and each run with the flag set ends
    // here.
    if (m_confirm && m_confirm->isVisible())
        return;
    // Built on first use and then kept, so the finished handler is connected once and one answer
    // cannot generate twice.
    if (!m_confirm) {
        m_confirm = new QMessageBox(QMessageBox::Warning, tr("Regenerate Token"),
                                    tr("Regenerate Token"), QMessageBox::Cancel, this);
        m_confirm->setObjectName(QStringLiteral("confirmRegenerate"));
        m_confirm->setInformativeText(tr("Regenerating the token immediately invalidates the previous token."));
        auto *go = m_confirm->addButton(tr("Regenerate Token"), QMessageBox::DestructiveRole);
        go->setObjectName(QStringLiteral("confirmRegenerateButton"));
        connect(m_confirm, &QMessageBox::finished, this, [this, go] {
            // Compared by button, because a button added with a custom text has no standard button
            // code to test for.
            const bool confirmed = m_confirm->clickedButton() == go;
            // Cleared before generate(): a refresh() that runs while the flag is still set would
            // open the prompt again.
            m_vm->setConfirmingRegenerate(false);
            if (confirmed)
                m_vm->generate();
        });
    }
    // open() returns at once, unlike exec(); the answer arrives through the finished handler.
    m_confirm->open();
}

void APITokenV::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    // Loading at each show picks up a token file that changed while the view was hidden.
    m_vm->load();
}

void APITokenV::hideEvent(QHideEvent *e) {
    QWidget::hideEvent(e);
    // Counterpart of showEvent(): the view model's state and the copied mark do not carry over to
    // the next show.
    m_vm->reset();
    m_copyFeedback->resetCopied();
}

void APITokenV::changeEvent(QEvent *e) {
    QWidget::changeEvent(e);
    // Redraws the icons and label colours for the new scheme. refresh() sets palettes on child
    // labels only, not on this widget, so it does not trigger itself from here.
    if (e->type() == QEvent::PaletteChange)
        refresh();
}

} // namespace tovi
