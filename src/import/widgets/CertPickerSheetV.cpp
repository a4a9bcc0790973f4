#include "import/widgets/CertPickerSheetV.h"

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

void makeSecondary(QLabel *label) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
    label->setPalette(p);
    QFont f = label->font();
    f.setPointSizeF(f.pointSizeF() * 0.85);
    label->setFont(f);
}

enum class Glyph { shield, ok, warning };

// The theme's icon when it has one, else a small drawn stand-in, so the
// rows read the same on a desktop without an icon theme.
QPixmap symbol(Glyph glyph, int size) {
    static const char *const names[] = {"security-high", "emblem-ok-symbolic", "dialog-warning"};
    const QIcon themed = QIcon::fromTheme(QString::fromLatin1(names[int(glyph)]));
    if (!themed.isNull())
        return themed.pixmap(size, size);
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    switch (glyph) {
    case Glyph::shield: {
        QPainterPath path;
        path.moveTo(s * 0.5, s * 0.05);
        path.lineTo(s * 0.9, s * 0.2);
        path.cubicTo(s * 0.9, s * 0.6, s * 0.7, s * 0.85, s * 0.5, s * 0.95);
        path.cubicTo(s * 0.3, s * 0.85, s * 0.1, s * 0.6, s * 0.1, s * 0.2);
        path.closeSubpath();
        p.fillPath(path, QColor(0, 122, 255));
        p.setPen(QPen(Qt::white, s * 0.09, Qt::SolidLine, Qt::RoundCap));
        p.drawRect(QRectF(s * 0.36, s * 0.42, s * 0.28, s * 0.22));
        p.drawArc(QRectF(s * 0.4, s * 0.26, s * 0.2, s * 0.26), 0, 180 * 16);
        break;
    }
    case Glyph::ok: {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(52, 199, 89));
        p.drawEllipse(QRectF(0, 0, s, s));
        p.setPen(QPen(Qt::white, s * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(s * 0.28, s * 0.52), QPointF(s * 0.44, s * 0.68), QPointF(s * 0.73, s * 0.34)}));
        break;
    }
    case Glyph::warning: {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 149, 0));
        p.drawPolygon(QPolygonF({QPointF(s * 0.5, s * 0.05), QPointF(s * 0.97, s * 0.92), QPointF(s * 0.03, s * 0.92)}));
        p.setPen(QPen(Qt::white, s * 0.11, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.5, s * 0.38), QPointF(s * 0.5, s * 0.62));
        p.drawPoint(QPointF(s * 0.5, s * 0.78));
        break;
    }
    }
    return pm;
}

} // namespace

CertPickerSheetV::CertPickerSheetV(QList<CertReference> missingFiles, OnComplete onComplete, std::function<void()> onCancel,
                                   QWidget *parent)
    : QDialog(parent), m_model(std::move(missingFiles)), m_onComplete(std::move(onComplete)), m_onCancel(std::move(onCancel)) {
    setWindowTitle(tr("Select Certificate Files"));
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
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, [this] { reject(); });
    buttons->addWidget(m_cancel);
    m_import = new QPushButton(tr("Import"));
    m_import->setDefault(true);
    connect(m_import, &QPushButton::clicked, this, [this] { submit(); });
    buttons->addWidget(m_import);
    root->addLayout(buttons);

    connect(&m_model, &CertPickerModel::changed, this, [this] { refresh(); });
    refresh();
}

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
    connect(browseButton, &QPushButton::clicked, this, [this, d = ref.directive] { browse(d); });
    line->addWidget(browseButton);
    col->addLayout(line);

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

void CertPickerSheetV::refresh() {
    for (Row &row : m_rows) {
        const auto sel = m_model.selection(row.directive);
        row.status->setPixmap(sel ? symbol(Glyph::ok, 16) : symbol(Glyph::warning, 16));
        row.status->setToolTip(sel ? QString() : tr("No file selected"));
        const QString name = sel ? sel->fileName : QString();
        row.picked->setText(row.picked->fontMetrics().elidedText(name, Qt::ElideMiddle, 140));
        row.picked->setVisible(sel.has_value());
        const QString problem = m_model.problem(row.directive);
        row.problem->setText(problem);
        row.problem->setVisible(!problem.isEmpty());
    }
    m_import->setEnabled(m_model.allFilesSelected());
}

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
    connect(dialog, &QFileDialog::fileSelected, this, [this, directive](const QString &path) { readPickedFile(path, directive); });
    m_dialog = dialog;
    dialog->open();
    return dialog;
}

void CertPickerSheetV::readPickedFile(const QString &path, const QString &directive) {
    m_model.readPickedFile(path, directive);
}

void CertPickerSheetV::submit() {
    if (!m_model.allFilesSelected())
        return;
    const CertPickerModel::Completion c = m_model.submit();
    if (m_onComplete)
        m_onComplete(c.selections, c.p12RawData, c.password);
}

void CertPickerSheetV::reject() {
    // Escape and Cancel report to the host, which decides to close.
    if (m_onCancel)
        m_onCancel();
}

} // namespace tovi
