#pragma once

#include "ui/main/ConnectionList.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

class QScrollArea;
class QStackedLayout;
class QAbstractButton;

namespace tovi {

class ContentViewModel;
class LiveTrafficV;
class TrafficHistory;
class HoverButton;

// The rows of the connection list: one card per item, keyed by the item's
// id and built only once it scrolls into view; rows keep their card across
// reorders.
class ConnectionRowsV : public QWidget {
    Q_OBJECT
public:
    ConnectionRowsV(ContentViewModel &model, QWidget *viewport, QWidget *parent = nullptr);
    static constexpr int rowHeight = 56;
    static constexpr int dividerHeight = 1;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // Builds the cards of the rows now in view.
    void realize();
    int cardsBuilt() const { return m_cardsBuilt; }
    QWidget *card(const QString &itemId) const { return m_cards.value(itemId); }
    // Ids of the rows whose card exists, in row order.
    QStringList builtIds() const;

Q_SIGNALS:
    // Cards were built, moved or dropped.
    void cardsChanged();

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void relayout();
    void rebuild(int row);
    QWidget *makeCard(int row);
    ContentViewModel &m_model;
    QPointer<QWidget> m_viewport;
    QHash<QString, QWidget *> m_cards;
    QHash<QString, ListItem> m_cardItems; // what each card was built from
    int m_cardsBuilt = 0;
};

// The content area's list: the live traffic panel, the Quick Connect card,
// the rows, and the import and deploy buttons; or the empty state.
class ConnectionListV : public QWidget {
    Q_OBJECT
public:
    ConnectionListV(ContentViewModel &model, TrafficHistory *history, QWidget *parent = nullptr);
    ~ConnectionListV() override;
    ConnectionRowsV *rows() const { return m_rows; }
    bool showsEmptyState() const;
    QAbstractButton *quickConnectButton() const { return m_quick; }

protected:
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static constexpr int listMargin = 16;
    void refresh();
    void scheduleHoverRefresh();
    // While held, whatever moves the viewport's top in the window (a banner
    // or the "Importing..." row coming, going or rewrapping above) is undone
    // by scrolling the content as much the other way, so nothing moves
    // under the pointer; leaving the list scrolls it back.
    int viewportTop() const;
    void scheduleKeepRows();
    void keepRows();
    void settleHeldScroll();
    // Scrolls the content's own top to `offset` below the viewport's top
    // (negative: above it, with that much room above the content), adding
    // room at the end where the content is too short for that.
    void placeContent(int offset);
    void setRooms(int above, int below);
    int contentOffset() const;
    void reveal(const QString &itemId);
    QWidget *buildEmptyState();
    QWidget *buildList(TrafficHistory *history);
    QWidget *dashedButton(HoverButton *button);
    ContentViewModel &m_model;
    QStackedLayout *m_stack = nullptr;
    QWidget *m_empty = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_content = nullptr;
    ConnectionRowsV *m_rows = nullptr;
    LiveTrafficV *m_traffic = nullptr;
    QAbstractButton *m_quick = nullptr;
    QWidget *m_quickDivider = nullptr;
    QWidget *m_deploy = nullptr;
    QWidget *m_emptyLogin = nullptr;
    bool m_hoverRefreshPending = false;
    bool m_refreshingHover = false;
    // The held scroll: the viewport's top when last kept, how far it moved
    // while held, the content's offset before the move now being kept, and
    // the room added above and below the content for it.
    int m_keptTop = 0;
    int m_heldShift = 0;
    int m_offsetBefore = 0;
    int m_roomAbove = 0;
    int m_roomBelow = 0;
    bool m_keepPending = false;
    bool m_keeping = false;
};

} // namespace tovi
