/*
 * Lays out a dialog with one row per missing file and keeps it in step with m_model, which holds
 * the selections, the problems and the password. Browse opens a file dialog, the chosen path goes
 * to the model, and the model's changed signal makes refresh() update the rows and the Import
 * button. Import hands the model's completion to one callback; Cancel and Escape run the other.
 * Rows are made once, in the constructor, so the set of files is fixed from then on.
 */
#include "import/widgets/CertPickerSheetV.h"

#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tovi {

namespace {

QFrame *divider() {
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Shrinks the label's current font, so 10 points become 8.5 and a second call would shrink it
// again.
void makeSecondary(QLabel *label) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, SystemColors::secondary(p));
    label->setPalette(p);
    QFont f = label->font();
    f.setPointSizeF(f.pointSizeF() * 0.85);
    label->setFont(f);
}

enum class Glyph { shield, ok, warning };

// Through the app's one symbol table, in the colours the rows use.
QPixmap symbol(Glyph glyph, int size) {
    switch (glyph) {
    case Glyph::shield:
        return Symbols::pixmap(u"lock.shield.fill", size, SystemColors::blue());
    case Glyph::ok:
        return Symbols::pixmap(u"checkmark.circle.fill", size, SystemColors::green());
    case Glyph::warning:
        break;
    }
    return Symbols::pixmap(u"exclamationmark.triangle.fill", size, SystemColors::orange());
}

} // namespace

CertPickerSheetV::CertPickerSheetV(QList<CertReference> missingFiles, OnComplete onComplete, std::function<void()> onCancel,
                                   QWidget *parent)
    : QDialog(parent), m_model(std::move(missingFiles)), m_onComplete(std::move(onComplete)), m_onCancel(std::move(onCancel)) {
    setWindowTitle(tr("Select Certificate Files"));
    // The list was moved into the model above, so its size is read from there and no longer from
    // the parameter.
    setFixedSize(420, CertPickerModel::sheetHeight(int(m_model.missingFiles().size())));

    auto *root = new QVBoxLayout(this);
    root->setSpacing(0);
    root->setContentsMargins(0, 0, 0, 0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(20, 20, 20, 12);
    auto *icon = new QLabel;
    icon->setPixmap(symbol(Glyph::shield, 28));
    header->addWidget(icon);
    auto *title = new QLabel(tr("Select Certificate Files"));
    QFont tf = title->font();
    tf.setBold(true);
    title->setFont(tf);
    header->addWidget(title);
    header->addStretch();
    root->addLayout(header);
    root->addWidget(divider());

    auto *explain = new QLabel(tr("This configuration references external certificate files that need to be selected manually."));
    explain->setWordWrap(true);
    makeSecondary(explain);
    explain->setContentsMargins(20, 10, 20, 10);
    root->addWidget(explain);

    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *list = new QWidget;
    auto *rows = new QVBoxLayout(list);
    rows->setSpacing(12);
    rows->setContentsMargins(20, 8, 20, 8);
    for (const CertReference &ref : m_model.missingFiles())
        rows->addWidget(makeRow(ref));
    rows->addStretch();
    scroll->setWidget(list);
    root->addWidget(scroll, 1);
    root->addWidget(divider());

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(20, 12, 20, 12);
    buttons->addStretch();
    m_cancel = new QPushButton(tr("Cancel"));
    // Push buttons in a dialog are auto-default unless told otherwise and take the Enter key when
    // focused. With this off, Enter stays with Import.
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, [this] { reject(); });
    buttons->addWidget(m_cancel);
    m_import = new QPushButton(tr("Import"));
    m_import->setDefault(true);
    connect(m_import, &QPushButton::clicked, this, [this] { submit(); });
    buttons->addWidget(m_import);
    root->addLayout(buttons);

    // Comes last because refresh() uses the rows and m_import. The direct call sets the first
    // state, as no signal has arrived yet.
    connect(&m_model, &CertPickerModel::changed, this, [this] { refresh(); });
    refresh();
}

// Builds one row and records in m_rows the labels that refresh() will update. The box has no
// parent yet; it gets one when the caller adds it to the list's layout.
QWidget *CertPickerSheetV::makeRow(const CertReference &ref) {
    auto *box = new QGroupBox;
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(6, 6, 6, 6);
    col->setSpacing(8);

    auto *line = new QHBoxLayout;
    line->setSpacing(12);
    auto *names = new QVBoxLayout;
    names->setSpacing(4);
    auto *label = new QLabel(CertPickerModel::label(ref.directive));
    QFont lf = label->font();
    lf.setWeight(QFont::Medium);
    label->setFont(lf);
    label->setTextFormat(Qt::PlainText);
    names->addWidget(label);
    auto *file = new QLabel(QFileInfo(ref.filePath).fileName());
    // The name comes from the imported configuration. Without this QLabel would guess the format
    // and could render markup in it.
    file->setTextFormat(Qt::PlainText);
    makeSecondary(file);
    names->addWidget(file);
    line->addLayout(names);
    line->addStretch();

    Row row;
    row.directive = ref.directive;
    row.status = new QLabel;
    row.picked = new QLabel;
    row.picked->setTextFormat(Qt::PlainText);
    makeSecondary(row.picked);
    line->addWidget(row.status);
    line->addWidget(row.picked);
    auto *browseButton = new QPushButton(tr("Browse..."));
    browseButton->setAutoDefault(false);
    // The directive is copied into the lambda because a click comes long after this call and its
    // reference have ended.
    connect(browseButton, &QPushButton::clicked, this, [this, d = ref.directive] { browse(d); });
    line->addWidget(browseButton);
    col->addLayout(line);

    // Only this directive gets a password field. Its text is set before the signal is connected,
    // so filling it does not write back to the model. With several such rows each field writes the
    // same password, and passwordField() returns the first.
    if (ref.directive == QLatin1String("pkcs12")) {
        auto *pw = new QHBoxLayout;
        pw->setSpacing(8);
        auto *pwLabel = new QLabel(tr("Password"));
        makeSecondary(pwLabel);
        pw->addWidget(pwLabel);
        auto *field = new QLineEdit;
        field->setEchoMode(QLineEdit::Password);
        field->setPlaceholderText(tr("Leave empty if none"));
        field->setText(m_model.p12Pswd());
        connect(field, &QLineEdit::textChanged, this, [this](const QString &t) { m_model.setP12Pswd(t); });
        if (!m_password)
            m_password = field;
        pw->addWidget(field);
        col->addLayout(pw);
    }

    row.problem = new QLabel;
    row.problem->setTextFormat(Qt::PlainText);
    row.problem->setWordWrap(true);
    makeSecondary(row.problem);
    row.problem->hide();
    col->addWidget(row.problem);
    m_rows.append(row);
    return box;
}

// Reads the state anew from the model, so it can run at any time once the rows exist. The password
// field is left alone, so text being typed is not replaced.
void CertPickerSheetV::refresh() {
    for (Row &row : m_rows) {
        const auto sel = m_model.selection(row.directive);
        row.status->setPixmap(sel ? symbol(Glyph::ok, 16) : symbol(Glyph::warning, 16));
        row.status->setToolTip(sel ? QString() : tr("No file selected"));
        const QString name = sel ? sel->fileName : QString();
        // Cut in the middle to 140 pixels, so the start and the extension of a long name stay
        // readable.
        row.picked->setText(row.picked->fontMetrics().elidedText(name, Qt::ElideMiddle, 140));
        row.picked->setVisible(sel.has_value());
        const QString problem = m_model.problem(row.directive);
        row.problem->setText(problem);
        row.problem->setVisible(!problem.isEmpty());
    }
    m_import->setEnabled(m_model.allFilesSelected());
}

// A second call drops the dialog that is still open. m_dialog is a QPointer, so it turns null when
// a closed dialog deletes itself and leaves nothing to drop. The returned pointer likewise holds
// only until the dialog closes.
QFileDialog *CertPickerSheetV::browse(const QString &directive) {
    if (m_dialog)
        m_dialog->deleteLater();
    auto *dialog = new QFileDialog(this, CertPickerModel::label(directive));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    const QString filter = CertPickerModel::nameFilter(directive);
    if (!filter.isEmpty())
        dialog->setNameFilter(filter);
    // Sent only when a file is chosen, so a cancelled dialog leaves the earlier selection in
    // place.
    connect(dialog, &QFileDialog::fileSelected, this, [this, directive](const QString &path) { readPickedFile(path, directive); });
    m_dialog = dialog;
    dialog->open();
    return dialog;
}

void CertPickerSheetV::readPickedFile(const QString &path, const QString &directive) {
    m_model.readPickedFile(path, directive);
}

// The check repeats the button's enabled state because this method is public and can be called
// without the button.
void CertPickerSheetV::submit() {
    if (!m_model.allFilesSelected())
        return;
    const CertPickerModel::Completion c = m_model.submit();
    if (m_onComplete)
        m_onComplete(c.selections, c.p12RawData, c.password);
}

// QDialog::reject() is not called, so without a cancel callback nothing happens and the sheet
// stays open.
void CertPickerSheetV::reject() {
    // Escape and Cancel report to the host, which decides to close.
    if (m_onCancel)
        m_onCancel();
}

} // namespace tovi
