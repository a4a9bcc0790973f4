/*
 * Builds the new-ticket form and keeps it in step with the shared model. User edits go out through
 * the model's setters, and the model's changed signal comes back into refresh(), which writes to a
 * field only where it differs. Sending takes a submission from the model and leaves a coroutine
 * running on it; the outcome returns as model flags, which refreshAlerts() turns into message
 * boxes. The category list and its buttons are parallel lists and have to stay in the same order.
 */
#include "support/feedback/widgets/FeedbackNewV.h"

#include "support/feedback/widgets/FeedbackWidgets.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/SystemColors.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace tovi {

namespace {
} // namespace

FeedbackNewV::FeedbackNewV(std::shared_ptr<FeedbackVM> vm, QWidget *parent) : QDialog(parent), m_vm(std::move(vm)) {
    m_cats = {{QStringLiteral("bug"), tr("Bug"), QStringLiteral("ant.fill")},
              {QStringLiteral("feature"), tr("Feature"), QStringLiteral("lightbulb.fill")},
              {QStringLiteral("question"), tr("Question"), QStringLiteral("questionmark.circle.fill")},
              {QStringLiteral("other"), tr("Other"), QStringLiteral("ellipsis.circle.fill")}};
    setWindowTitle(tr("New Feedback"));
    setFixedSize(420, 340);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 16, 12);
    m_close = new HoverButton(HoverStyle::plain, {}, this);
    m_close->setObjectName(QStringLiteral("close"));
    m_close->setSymbol(QStringLiteral("xmark"), 14, SystemColors::secondary(palette()));
    m_close->setToolTip(tr("Close"));
    connect(m_close, &QAbstractButton::clicked, this, &QDialog::reject);
    header->addWidget(m_close);
    header->addStretch(1);
    QFont headline = font();
    headline.setBold(true);
    auto *title = new QLabel(tr("New Feedback"), this);
    title->setFont(headline);
    header->addWidget(title);
    header->addStretch(1);
    // The fixed space stands opposite the close button, so the title between the two stretches
    // sits nearer the middle.
    header->addSpacing(50);
    stack->addLayout(header);
    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    setTextColor(line, SystemColors::withAlpha(SystemColors::gray(), 0.3));
    stack->addWidget(line);

    auto *body = new QVBoxLayout;
    body->setContentsMargins(16, 16, 16, 16);
    body->setSpacing(12);
    auto *cats = new QHBoxLayout;
    cats->setSpacing(8);
    // Buttons are appended in the order of m_cats; refresh() and categoryButton() pair the two
    // lists by index.
    for (const Category &c : m_cats) {
        auto *b = new HoverButton(HoverStyle::bordered, c.label, this);
        b->setObjectName(QStringLiteral("category_") + c.value);
        QFont f = font();
        f.setPixelSize(12);
        b->setFont(f);
        // The handler captures its own copy of the value, so it doesn't depend on the list element
        // the loop refers to.
        const QString value = c.value;
        connect(b, &QAbstractButton::clicked, this, [this, value] { m_vm->setCategory(value); });
        cats->addWidget(b);
        m_catButtons << b;
    }
    cats->addStretch(1);
    body->addLayout(cats);
    m_title = new QLineEdit(this);
    m_title->setObjectName(QStringLiteral("title"));
    m_title->setPlaceholderText(tr("Title"));
    // textEdited fires for the user's typing but not for setText(), so refresh() can fill this
    // field without the text coming back to the model.
    connect(m_title, &QLineEdit::textEdited, this, [this](const QString &t) { m_vm->setTitle(t); });
    body->addWidget(m_title);
    auto *editorArea = new RoundedPanel(6, this);
    editorArea->setOutline(SystemColors::withAlpha(SystemColors::gray(), 0.2));
    editorArea->setMinimumHeight(120);
    auto *layers = new QStackedLayout(editorArea);
    // StackAll shows both layers at once, which lets the placeholder lie over the editor instead
    // of replacing it.
    layers->setStackingMode(QStackedLayout::StackAll);
    layers->setContentsMargins(4, 4, 4, 4);
    m_details = new QPlainTextEdit(editorArea);
    m_details->setObjectName(QStringLiteral("details"));
    QFont f13 = font();
    f13.setPixelSize(13);
    m_details->setFont(f13);
    m_details->setFrameShape(QFrame::NoFrame);
    m_details->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    // textChanged also fires for setPlainText(), unlike the title's textEdited, so m_syncing has
    // to tell refresh()'s own writes from the user's.
    connect(m_details, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_syncing)
            m_vm->setContent(m_details->toPlainText());
    });
    m_detailsPlaceholder = plainText(tr("Details"), editorArea, f13,
                                     SystemColors::withAlpha(SystemColors::secondary(palette()), 0.6));
    m_detailsPlaceholder->setContentsMargins(8, 10, 8, 10);
    m_detailsPlaceholder->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    // The placeholder covers the editor, so clicks must pass through it or they would not reach
    // the text below.
    m_detailsPlaceholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    layers->addWidget(m_details);
    layers->addWidget(m_detailsPlaceholder);
    m_detailsPlaceholder->raise();
    body->addWidget(editorArea, 1);
    auto *submitRow = new QHBoxLayout;
    submitRow->addStretch(1);
    m_submit = new HoverButton(HoverStyle::prominent, {}, this);
    m_submit->setObjectName(QStringLiteral("submit"));
    m_submit->setTintColor(SystemColors::accent(palette()));
    connect(m_submit, &QAbstractButton::clicked, this, &FeedbackNewV::submit);
    submitRow->addWidget(m_submit);
    body->addLayout(submitRow);
    stack->addLayout(body, 1);

    // Ctrl+Return anywhere in the form; never disabled, the action checks.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Return and the keypad's Enter are different keys in Qt, so each gets its own shortcut.
        auto *s = new QShortcut(QKeySequence(Qt::CTRL | key), this);
        s->setContext(Qt::WidgetWithChildrenShortcut);
        connect(s, &QShortcut::activated, this, &FeedbackNewV::submit);
    }
    // These stay last: refresh() uses the fields, the category buttons and the submit button,
    // which have to exist by then.
    connect(m_vm.get(), &FeedbackVM::changed, this, &FeedbackNewV::refresh);
    refresh();
}

// Returns null when no category has this value.
HoverButton *FeedbackNewV::categoryButton(const QString &value) const {
    for (qsizetype i = 0; i < m_cats.size(); ++i)
        if (m_cats[i].value == value)
            return m_catButtons[i];
    return nullptr;
}

// Neither text is trimmed here, so a title of a single space counts as filled in.
bool FeedbackNewV::canSubmit() const { return !m_vm->title().isEmpty() && !m_vm->content().isEmpty() && !m_vm->isSubmitting(); }

void FeedbackNewV::submit() {
    if (!canSubmit())
        return;
    // The model can still decline by returning nothing, even after canSubmit() has passed.
    std::optional<FeedbackVM::Submission> submission = m_vm->makeSubmission();
    if (!submission)
        return;
    // The model outlives the sheet; closing it does not stop the submission.
    auto vm = m_vm;
    // The callback does nothing but hold a shared pointer, which keeps the model alive until the
    // coroutine ends. Results are read from the model's flags, not from here.
    QCoro::connect(vm->submit(std::move(*submission)), vm.get(), [vm] {});
}

// refresh() raises no alerts while the sheet is hidden, so an outcome that arrived in the meantime
// is picked up when it is shown.
void FeedbackNewV::showEvent(QShowEvent *e) {
    QDialog::showEvent(e);
    refreshAlerts();
}

void FeedbackNewV::refresh() {
    m_syncing = true;
    // Writing only on a difference matters while the user types: setText() would move the cursor
    // to the end after an edit in the middle of the text.
    if (m_title->text() != m_vm->title())
        m_title->setText(m_vm->title());
    if (m_details->toPlainText() != m_vm->content())
        m_details->setPlainText(m_vm->content());
    m_syncing = false;
    m_detailsPlaceholder->setVisible(m_vm->content().isEmpty());
    for (qsizetype i = 0; i < m_cats.size(); ++i) {
        // A category in the model that matches none of the values leaves every button in the
        // unchosen colours.
        const bool chosen = m_cats[i].value == m_vm->category();
        HoverButton *b = m_catButtons[i];
        const QColor ink = chosen ? SystemColors::accent(palette()) : SystemColors::secondary(palette());
        b->setLabelColor(ink);
        b->setSymbol(m_cats[i].icon, 11, ink);
        b->setTintColor(chosen ? SystemColors::withAlpha(SystemColors::accent(palette()), 0.15)
                               : SystemColors::withAlpha(SystemColors::gray(), 0.1));
        b->setProperty("chosen", chosen);
    }
    if (m_vm->isSubmitting()) {
        // Text and symbol are set separately, so each branch clears the one it doesn't use;
        // otherwise both would show.
        m_submit->setText({});
        m_submit->setSymbol(QStringLiteral("circle.dotted"), 14, Qt::white);
    } else {
        m_submit->setSymbol({});
        m_submit->setText(tr("Submit") + QStringLiteral("  Ctrl+↩"));
    }
    m_submit->setEnabled(canSubmit());
    if (isVisible())
        refreshAlerts();
}

void FeedbackNewV::refreshAlerts() {
    // The QPointer is the guard against stacking: further refreshes find the open box and add no
    // second one. WA_DeleteOnClose destroys the box after closing, which resets the pointer to
    // null and allows the next alert.
    if (m_vm->showSuccess() && !m_success) {
        m_success = new QMessageBox(QMessageBox::Information, tr("Submitted Successfully"),
                                    tr("Thank you for your feedback!"), QMessageBox::Ok, this);
        m_success->setObjectName(QStringLiteral("successAlert"));
        m_success->setAttribute(Qt::WA_DeleteOnClose);
        connect(m_success, &QDialog::finished, this, [this] {
            // The flag is cleared before the sheet closes, so a later refresh or showing doesn't
            // raise the same alert again. The sheet closes only if the model says the current form
            // is the one submitted; otherwise it stays open.
            m_vm->setShowSuccess(false);
            if (m_vm->hasSubmittedCurrentForm())
                reject();
        });
        m_success->open();
    }
    // An error is held back while a submission is running and shown once that has ended.
    if (m_vm->errorMsg() && !m_vm->isSubmitting() && !m_failure) {
        m_failure = new QMessageBox(QMessageBox::Warning, tr("Submission Failed"), {}, QMessageBox::Ok, this);
        m_failure->setObjectName(QStringLiteral("failureAlert"));
        // The format is set before the text, so an error containing characters such as < is shown
        // literally and not read as markup.
        m_failure->setTextFormat(Qt::PlainText);
        m_failure->setText(m_vm->errorMsg().value_or(QString()));
        m_failure->setAttribute(Qt::WA_DeleteOnClose);
        // Dismissing the box clears the error; left in place, it would open a new box at the next
        // refresh.
        connect(m_failure, &QDialog::finished, this, [this] { m_vm->setErrorMsg(std::nullopt); });
        m_failure->open();
    }
}

// Null unless the alert currently exists; the same holds for failureAlert().
QMessageBox *FeedbackNewV::successAlert() const { return m_success; }

QMessageBox *FeedbackNewV::failureAlert() const { return m_failure; }

} // namespace tovi
