/*
 * Builds the divider as a QFrame whose paintEvent replaces the style's own line with a one-pixel
 * line across the middle.
 */
#include "ui/main/widgets/LayoutHelpers.h"

#include "ui/main/widgets/SystemColors.h"

#include <QPainter>

namespace tovi {
namespace {

class DividerLine : public QFrame {
public:
    explicit DividerLine(QWidget *parent) : QFrame(parent) {
        setFrameShape(QFrame::HLine);
        setFrameShadow(QFrame::Plain);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setPen(QPen(SystemColors::separator(palette()), 1));
        // Integer division rounds down, so a divider 3 high draws at y 1.
        const int y = height() / 2;
        p.drawLine(0, y, width(), y);
    }
};

} // namespace

QFrame *hDivider(QWidget *parent) { return new DividerLine(parent); }

} // namespace tovi
