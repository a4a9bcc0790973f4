#pragma once

#include "support/feedback/TicketLabels.h"
#include "support/feedback/TicketRecords.h"

#include <QLabel>
#include <QPalette>
#include <QWidget>

namespace tovi {

// A label that shows its text as it came (never as markup).
QLabel *plainText(const QString &text, QWidget *parent, const QFont &font, const QColor &color = {});
void setTextColor(QWidget *w, const QColor &c);
// `base` at `px` pixels and `weight`.
QFont pixelFont(const QFont &base, int px, QFont::Weight weight = QFont::Normal);
QColor ticketTint(TicketStatusTint tint);
// Controls and cards on the text background: a step towards the text colour.
QColor controlBackground(const QPalette &p);

// A rounded rectangle in a palette colour behind its children.
class RoundedPanel : public QWidget {
    Q_OBJECT
public:
    // Filled with `controlBackground` unless setFill() says otherwise.
    RoundedPanel(double radius, QWidget *parent = nullptr);
    void setFill(const QColor &c) { m_fill = c; update(); }
    void setOutline(const QColor &c) { m_outline = c; update(); }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    double m_radius;
    QColor m_fill, m_outline;
};

// An 8 × 8 dot.
class StatusDot : public QWidget {
    Q_OBJECT
public:
    StatusDot(const QColor &color, QWidget *parent = nullptr);
    QColor color() const { return m_color; }
    QSize sizeHint() const override { return {8, 8}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QColor m_color;
};

// A status label in its colour on the same colour at 12 %.
class Badge : public QLabel {
    Q_OBJECT
public:
    Badge(const QString &text, const QColor &color, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    QColor m_color;
};

// One comment: support's ("admin", exactly) on the left with its label,
// the user's on the right in the accent colour.
class CommentRow : public QWidget {
    Q_OBJECT
public:
    CommentRow(const TicketComment &comment, QWidget *parent = nullptr);
    bool isSupport() const { return m_support; }
    QLabel *bubble() const { return m_bubble; }

private:
    bool m_support;
    QLabel *m_bubble;
};

} // namespace tovi
