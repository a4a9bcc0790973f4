/*
 * Builds a fixed-width dialog around a DeploySheetModel: a title bar, the VeskID, and the setup
 * command when there is one. The constructor lays out the widgets with no VeskID yet, connects the
 * model's changed signal to sync(), then calls sync() once to fill them. From then on data flows
 * one way: the copy buttons call into the model, and sync() brings its output back to the widgets.
 * Hiding the dialog is reported to the model through hideEvent().
 */
#include "ui/detail/widgets/DeploySheetV.h"

#include "app/AppState.h"
#include "ui/detail/widgets/DetailWidgets.h"
#include "ui/main/CopyFeedbackVM.h"
#include "ui/main/widgets/CopyIconButton.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/LayoutHelpers.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TextStyles.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace tovi {
namespace {

// Wrapping lets a long caption grow in height within the sheet's fixed width instead of pushing
// the sheet wider.
QLabel *wrappedCaption(const QString &text, QWidget *parent) {
    QLabel *l = captionLabel(text, parent);
    l->setWordWrap(true);
    return l;
}

// The command box: text-background fill, rounded 6.
class CommandBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The fill is read from the palette on each paint, so the box follows a palette change without
    // being told.
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(palette().color(QPalette::Base));
        p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
};

} // namespace

DeploySheetV::DeploySheetV(std::function<void()> dismiss, CopyFeedbackVM *copyFeedback, const QString &setupCmd,
                           QWidget *parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("deploySheet"));
    setWindowTitle(tr("Deploy New Node"));
    // Without a shared feedback object the sheet makes its own and is its parent, so it lives as
    // long as the dialog. The model takes it by reference, so one must exist before the next line.
    if (!copyFeedback)
        copyFeedback = new CopyFeedbackVM(this);
    // Must come before the copy buttons and sync(), which all go through m_model.
    m_model = new DeploySheetModel(AppState::shared(), *copyFeedback, setupCmd, this);
    // The close button and Escape both end in rejected, so one connection covers them; accept()
    // would not call dismiss. The check matters because calling an empty std::function throws.
    if (dismiss)
        connect(this, &QDialog::rejected, this, [dismiss = std::move(dismiss)] { dismiss(); });

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(24, 24, 24, 24);
    col->setSpacing(16);
    // The dialog keeps exactly the size its layout asks for, so the user cannot resize it and it
    // adapts when a text changes.
    col->setSizeConstraint(QLayout::SetFixedSize);

    auto *titleBar = new QHBoxLayout;
    // Balances the 28-wide close button on the other side, so the title between the two stretches
    // sits in the middle.
    titleBar->addSpacing(28);
    titleBar->addStretch(1);
    auto *title = plainLabel(tr("Deploy New Node"), this, "deployTitle");
    title->setFont(TextStyles::headline(font()));
    titleBar->addWidget(title);
    titleBar->addStretch(1);
    auto *close = new HoverButton(HoverStyle::plain, {}, this);
    close->setObjectName(QStringLiteral("deployClose"));
    close->setSymbol(QStringLiteral("xmark"), 12);
    close->setToolTip(tr("Close"));
    close->setAccessibleName(tr("Close"));
    close->setFixedWidth(28);
    connect(close, &QAbstractButton::clicked, this, &QDialog::reject);
    titleBar->addWidget(close);
    col->addLayout(titleBar);
    col->addWidget(hDivider(this));

    auto *body = new QVBoxLayout;
    body->setSpacing(12);
    auto *vesk = new QVBoxLayout;
    vesk->setSpacing(4);
    vesk->addWidget(wrappedCaption(tr("VeskID"), this));
    auto *veskRow = new QHBoxLayout;
    m_veskId = plainLabel({}, this, "veskId");
    // Fixed-width, bold and a quarter larger than the dialog's font: at 12 points the id is drawn
    // at 15.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(font().pointSizeF() * 1.25);
    mono.setBold(true);
    m_veskId->setFont(mono);
    m_veskId->setTextInteractionFlags(Qt::TextSelectableByMouse);
    veskRow->addWidget(m_veskId);
    m_copyVeskId = new CopyIconButton([this] { m_model->copyVeskId(); }, this);
    m_copyVeskId->setObjectName(QStringLiteral("copyVeskId"));
    veskRow->addWidget(m_copyVeskId);
    veskRow->addStretch(1);
    vesk->addLayout(veskRow);
    body->addLayout(vesk);

    auto *install = new QVBoxLayout;
    install->setSpacing(4);
    install->addWidget(wrappedCaption(tr("Install Command"), this));
    // With no command, a note takes the box's place and m_copyCommand stays null, which sync() has
    // to allow for.
    if (setupCmd.isEmpty()) {
        install->addWidget(wrappedCaption(tr("This build names no web site with the node setup script."), this));
    } else {
        auto *box = new CommandBox(this);
        box->setObjectName(QStringLiteral("commandBox"));
        auto *boxRow = new QHBoxLayout(box);
        boxRow->setContentsMargins(8, 8, 8, 8);
        auto *cmd = plainLabel(setupCmd, box, "setupCommand");
        QFont small = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // Takes only the size from the caption style; the family stays the system's fixed-width
        // one.
        small.setPointSizeF(TextStyles::caption(font()).pointSizeF());
        cmd->setFont(small);
        cmd->setWordWrap(true);
        cmd->setTextInteractionFlags(Qt::TextSelectableByMouse);
        boxRow->addWidget(cmd, 1);
        m_copyCommand = new CopyIconButton([this] { m_model->copyCommand(); }, box);
        m_copyCommand->setObjectName(QStringLiteral("copyCommand"));
        boxRow->addWidget(m_copyCommand);
        install->addWidget(box);
        install->addWidget(wrappedCaption(tr("Not root? Use | sudo bash."), this));
    }
    body->addLayout(install);
    // Without a command there is nothing to run.
    if (!setupCmd.isEmpty())
        body->addWidget(
            wrappedCaption(tr("Run the command on your VPS, enter VeskID when prompted, then refresh here."), this));
    col->addLayout(body);
    // 400 wide overall: the content is 352 between the margins.
    for (int i = 0; i < col->count(); ++i)
        if (QWidget *w = col->itemAt(i)->widget())
            w->setFixedWidth(352);
    // The loop above skips the title bar and the body, since a layout item has no widget. This
    // zero-height spacer holds the column at 352 even so: 24 + 352 + 24 gives the 400.
    auto *spacer = new QWidget(this);
    spacer->setFixedSize(352, 0);
    col->addWidget(spacer);

    connect(m_model, &DeploySheetModel::changed, this, &DeploySheetV::sync);
    sync();
}

// Reads the whole output each time but writes only what differs from the widget's present state,
// so a change to one value does not touch the others. It can be called at any time after the
// constructor has made the widgets.
void DeploySheetV::sync() {
    const DeploySheetOutput o = m_model->output();
    if (m_veskId->text() != o.veskId)
        m_veskId->setText(o.veskId);
    if (m_copyVeskId->isEnabled() != o.canCopyVeskId)
        m_copyVeskId->setEnabled(o.canCopyVeskId);
    if (m_copyVeskId->isCopied() != o.veskIdCopied)
        m_copyVeskId->setCopied(o.veskIdCopied);
    // The command's copy button exists only when the sheet was given a command.
    if (m_copyCommand && m_copyCommand->isCopied() != o.commandCopied)
        m_copyCommand->setCopied(o.commandCopied);
}

// Runs however the dialog goes away, whether by the close button, Escape or a hide() from code, so
// the model hears of it on each route.
void DeploySheetV::hideEvent(QHideEvent *e) {
    m_model->disappear();
    QDialog::hideEvent(e);
}

} // namespace tovi
