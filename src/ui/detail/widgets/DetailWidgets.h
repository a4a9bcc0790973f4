#pragma once

// Small pieces shared by the cards, pages and sheets of the detail views.

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QWidget>
#include <functional>

class QStackedWidget;

namespace tovi {

class ConnIconV;

// Escape for a page: taken only for keys meant for the page's own window
// while no sheet or dialog is up (those take their own Escape), and only
// while active (the page is on screen). A child of the page.
class PageEscapeMonitor : public QObject {
public:
    PageEscapeMonitor(QWidget *page, std::function<void()> onEscape);
    ~PageEscapeMonitor() override;
    void setActive(bool on);
    bool isActive() const { return m_active; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_page;
    std::function<void()> m_onEscape;
    bool m_active = false;
};

// Sets a widget's text colour through its palette (no style sheet).
void setForeground(QWidget *w, const QColor &c);
// Text or a symbol in `color` on a pill of the same colour at 0.1, on a row
// that may be under the pointer.
QColor onOwnTint(const QColor &color, const QPalette &p);

// A page's symbol, centred in 16 points of width.
QLabel *symbolLabel(const QString &symbol, const QColor &color, QWidget *parent, int px = 12);
// Secondary text in the caption style.
QLabel *captionLabel(const QString &text, QWidget *parent, const char *name = nullptr);
// One read-only row of a page's information card: symbol, label and the
// value (object name "value"; with `mono`, fixed-width and selectable).
QWidget *infoRow(const QString &icon, const QColor &color, const QString &label, const QString &value,
                 QWidget *parent, const char *name, bool mono = false);

// `w` centred in a new transparent container.
QWidget *wrapCentered(QWidget *w, QWidget *parent);

// Makes a stack as wide as its current page (not its widest) and as tall as
// its tallest, now and whenever the page changes; for controls that switch
// between forms without moving what stands around them.
void fitStackToCurrentPage(QStackedWidget *stack);

// The protocol badge of a row: bold tiny text on a faint rounded square of
// the same colour, at least 28 × 28.
class ProtocolBadge : public QLabel {
    Q_OBJECT
public:
    explicit ProtocolBadge(QWidget *parent = nullptr);
    void setProtocol(const QString &text, const QColor &color);
    QColor color() const { return m_color; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QColor m_color;
};

// A small caption2 badge: optional symbol and text in one colour over the
// same colour faint, rounded 4.
class TextBadge : public QWidget {
    Q_OBJECT
public:
    TextBadge(const QString &symbol, const QString &text, const QColor &color, QWidget *parent = nullptr);
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QColor m_color;
};

// A filled circle of one colour.
class ConnDot : public QWidget {
    Q_OBJECT
public:
    ConnDot(const QColor &color, int size, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {m_size, m_size}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QColor m_color;
    int m_size;
};

// The round connection icon as a button (the Disconnect control); the icon
// keeps its own hover look.
class ConnIconButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ConnIconButton(double size, QWidget *parent = nullptr);
    ConnIconV *icon() const { return m_icon; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override {}
    void focusInEvent(QFocusEvent *) override;
    void focusOutEvent(QFocusEvent *) override;

private:
    ConnIconV *m_icon;
};

} // namespace tovi
