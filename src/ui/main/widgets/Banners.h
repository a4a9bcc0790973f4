#pragma once

#include "base/Clock.h"

#include <QColor>
#include <QWidget>
#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tovi {

class HoverButton;

// Plain text laid out on at most `maxLines` lines, the last one elided
// (0: as many lines as it needs). Never interprets markup.
class WrappedTextLabel : public QWidget {
    Q_OBJECT
public:
    explicit WrappedTextLabel(int maxLines, QWidget *parent = nullptr);
    void setText(const QString &text);
    QString text() const { return m_text; }
    void setColor(const QColor &c) { m_color = c; update(); }
    QColor color() const { return m_color; }
    // The lines as drawn at the current width (the last one with its ellipsis).
    QStringList shownLines() const { return layoutLines(width()); }
    // Some of the text does not fit the allowed lines at the current width.
    bool isTruncated() const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QStringList layoutLines(int width, bool *cut = nullptr) const;
    int m_maxLines;
    QString m_text;
    QColor m_color = Qt::white;
};

// The shared body: coloured strip, leading symbol, text column, trailing control.
class BannerBase : public QWidget {
    Q_OBJECT
public:
    QColor background() const { return m_background; }

protected:
    BannerBase(const QString &symbol, const QColor &background, QWidget *parent);
    void paintEvent(QPaintEvent *) override;
    QHBoxLayout *row() const { return m_row; }
    QVBoxLayout *column() const { return m_column; }

private:
    QColor m_background;
    QHBoxLayout *m_row;
    QVBoxLayout *m_column;
};

// A dismissible notice on a success or error strip; a click anywhere
// dismisses it.
class DismissibleBannerV : public BannerBase {
    Q_OBJECT
public:
    void setMsg(const QString &msg);
    QString msg() const;
    WrappedTextLabel *messageLabel() const { return m_text; }
    HoverButton *closeButton() const { return m_close; }
    // The tool tip the banner shows: the whole message when it is cut, else none.
    QString fullTextTip() const;

protected:
    DismissibleBannerV(const QString &symbol, const QColor &background, const QString &msg,
                       std::function<void()> onDismiss, QWidget *parent);
    void mouseReleaseEvent(QMouseEvent *) override;
    bool event(QEvent *) override;
    void dismiss();
    std::function<void()> m_onDismiss;

private:
    WrappedTextLabel *m_text;
    HoverButton *m_close;
};

class SuccessBannerV : public DismissibleBannerV {
    Q_OBJECT
public:
    static constexpr double dismissSeconds = 5;
    SuccessBannerV(const QString &msg, std::function<void()> onDismiss, QWidget *parent = nullptr);
    ~SuccessBannerV() override;
    // A different message restarts the full 5 s.
    void setMsg(const QString &msg);

protected:
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    void restartTimer();
    TimerHandle m_timer;
};

class ErrorBannerV : public DismissibleBannerV {
    Q_OBJECT
public:
    ErrorBannerV(const QString &msg, std::function<void()> onDismiss, QWidget *parent = nullptr);
};

// A notice with one action; it stays until its host removes it.
class WarningBannerV : public BannerBase {
    Q_OBJECT
public:
    WarningBannerV(const QString &msg, const std::optional<QString> &detail, const QString &actionLabel,
                   std::function<void()> onAction, QWidget *parent = nullptr);
    WrappedTextLabel *messageLabel() const { return m_text; }
    WrappedTextLabel *detailLabel() const { return m_detail; }
    QPushButton *actionButton() const { return m_action; }

private:
    WrappedTextLabel *m_text;
    WrappedTextLabel *m_detail = nullptr;
    QPushButton *m_action;
};

} // namespace tovi
