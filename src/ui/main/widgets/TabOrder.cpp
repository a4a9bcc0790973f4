/*
 * Makes the Tab key visit the widgets under a root in the order they are read on screen. collect()
 * walks the tree depth first, sorting siblings by geometry, and setReadingTabOrder() links the
 * result pairwise. Positions are read at the time of the call, so it has to follow layout and be
 * repeated when widgets move, appear or become enabled.
 */
#include "ui/main/widgets/TabOrder.h"

#include <QList>
#include <QWidget>

#include <algorithm>

namespace tovi {
namespace {

// Siblings in reading order: sorted by top edge, then gathered into lines of
// widgets that overlap vertically, each line sorted left to right.
QList<QWidget *> readingOrder(QList<QWidget *> siblings) {
    std::stable_sort(siblings.begin(), siblings.end(),
                     [](const QWidget *a, const QWidget *b) { return a->y() < b->y(); });
    QList<QWidget *> out;
    for (qsizetype i = 0; i < siblings.size();) {
        qsizetype end = i + 1;
        int bottom = siblings[i]->geometry().bottom();
        // The line's bottom grows as widgets join: with spans 0–29 and 10–39, one starting at 35
        // still joins, though it misses the first.
        while (end < siblings.size() && siblings[end]->y() < bottom) {
            bottom = std::max(bottom, siblings[end]->geometry().bottom());
            ++end;
        }
        QList<QWidget *> line = siblings.mid(i, end - i);
        std::stable_sort(line.begin(), line.end(), [](const QWidget *a, const QWidget *b) { return a->x() < b->x(); });
        out += line;
        i = end;
    }
    return out;
}

void collect(QWidget *w, QList<QWidget *> &out) {
    QList<QWidget *> children;
    for (QObject *o : w->children())
        if (o->isWidgetType()) {
            auto *c = static_cast<QWidget *>(o);
            // A skipped child takes its whole subtree with it. isHidden() is true only for
            // explicitly hidden widgets, so this also works before the window is shown.
            if (!c->isWindow() && !c->isHidden() && c->isEnabled())
                children << c;
        }
    for (QWidget *c : readingOrder(children)) {
        // A widget with a focus proxy hands focus on, so it is left out, but its children are
        // still searched.
        if ((c->focusPolicy() & Qt::TabFocus) && !c->focusProxy())
            out << c;
        collect(c, out);
    }
}

} // namespace

void setReadingTabOrder(QWidget *root) {
    QList<QWidget *> chain;
    collect(root, chain);
    for (qsizetype i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
}

} // namespace tovi
