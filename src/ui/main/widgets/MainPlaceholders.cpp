/*
 * Builds a simple node card and a simple page from plain labels and reports clicks through
 * functions handed in by the caller. The card calls its function when the mouse is released over
 * it, the page when its back button is clicked. Neither one navigates or closes itself; that is
 * left to the function.
 */
#include "ui/main/widgets/MainPlaceholders.h"

#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/LayoutHelpers.h"
#include "ui/main/widgets/TextStyles.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace tovi {
namespace {

QString tr(const char *text) { return QCoreApplication::translate("MainWindow", text); }

} // namespace

NodeCardV::NodeCardV(const HostedNode &node, HostedVM &, AppState &, std::function<void()> onTap, QWidget *parent)
    : QWidget(parent), m_onTap(std::move(onTap)) {
    setObjectName(QStringLiteral("nodeCard"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    auto *name = plainLabel(node.name, this);
    name->setObjectName(QStringLiteral("cardName"));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    // The stretch of 1 gives the name all the spare width, which pushes the type label to the
    // right edge.
    row->addWidget(name, 1);
    auto *type = plainLabel(node.nodeType, this);
    type->setFont(TextStyles::caption(font()));
    row->addWidget(type);
    applyHoverCursor(this);
}

void NodeCardV::mouseReleaseEvent(QMouseEvent *e) {
    // Acts on release, not on press, and only inside the card, so a press can be taken back by
    // dragging off before letting go.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && m_onTap)
        m_onTap();
}

PlaceholderPageV::PlaceholderPageV(const QString &title, const QString &body, std::function<void()> close,
                                   QWidget *parent)
    : QWidget(parent) {
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(20, 12, 20, 20);
    auto *back = new HoverButton(HoverStyle::plain, tr("Back"), this);
    back->setObjectName(QStringLiteral("pageBackButton"));
    back->setSymbol(QStringLiteral("chevron.left"));
    // The function is called without a test, so callers must pass one that is not empty.
    connect(back, &QAbstractButton::clicked, this, [close = std::move(close)] { close(); });
    col->addWidget(back, 0, Qt::AlignLeft);
    auto *t = plainLabel(title, this);
    QFont f = t->font();
    // Scales from the label's own font, so the title follows the desktop's text size: 10 pt
    // becomes 14 pt.
    f.setPointSizeF(f.pointSizeF() * 1.4);
    f.setBold(true);
    t->setFont(f);
    col->addWidget(t);
    auto *b = plainLabel(body, this);
    b->setWordWrap(true);
    col->addWidget(b);
    col->addStretch();
}

NodeDetailV::NodeDetailV(std::function<void()> close, HostedVM &, AppState &, const HostedNode &node, QWidget *parent)
    : PlaceholderPageV(node.name, node.nodeType, std::move(close), parent) {
    setObjectName(QStringLiteral("nodeDetail"));
}

} // namespace tovi
