/*
 * Shows the connections as a scrolling list of cards, or an empty state with import and login
 * buttons. ConnectionRowsV follows the list model and builds a card when its row comes near the
 * viewport, so scrolling, resizing, showing and model changes all end in realize().
 * ConnectionListV builds both pages once, and refresh() picks the page and sets which buttons
 * show. An application-wide event filter reports pointer activity to the model, which decides when
 * the list is held. During a hold, moves of the viewport are answered by scrolling and extra
 * margins through scheduleKeepRows(), keepRows() and placeContent(), and settleHeldScroll() takes
 * them back at the end.
 */
#include "ui/main/widgets/ConnectionListV.h"

#include "app/AppState.h"
#include "nodes/manage/HostedVM.h"
#include "traffic/widgets/LiveTrafficV.h"
#include "ui/detail/widgets/ProfileCardV.h"
#include "ui/main/ContentViewModel.h"
#include "ui/main/widgets/ControlInks.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/LayoutHelpers.h"
#include "ui/detail/widgets/NodeCardV.h"
#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TextStyles.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace tovi {
namespace {


// The Quick Connect card: a tinted rounded row with a link badge, the
// title and the last used profile's name.
class QuickConnectCard : public QAbstractButton {
public:
    explicit QuickConnectCard(QWidget *parent) : QAbstractButton(parent) {
        setObjectName(QStringLiteral("quickConnect"));
        setAccessibleName(tr("Quick Connect"));
        setFocusPolicy(Qt::TabFocus);
        applyHoverCursor(this);
    }
    void setProfileName(const QString &name) {
        m_name = name;
        update();
    }
    // The height is the 46 px badge plus 14 px above and below it, 74 in all.
    QSize sizeHint() const override { return {400, 46 + 28}; }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Held in place after its offer ended: drawn faded, its texts disabled.
        const qreal dim = isEnabled() ? 1.0 : 0.5;
        p.setOpacity(dim);
        // Moved in by half a pixel so that the 1 px outline falls on whole pixels and isn't cut at
        // the widget's edge.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath shape;
        shape.addRoundedRect(r, 10, 10);
        const QuickConnectInks inks = quickConnectInks(palette(), underMouse() && isEnabled());
        p.fillPath(shape, inks.cardFill);
        p.setPen(QPen(SystemColors::withAlpha(SystemColors::blue(), 0.15), 1));
        p.drawPath(shape);
        // Badge, 46 × 46 at the leading edge.
        const QPointF c(14 + 23, height() / 2.0);
        QRadialGradient glow(c, 18);
        glow.setColorAt(0, SystemColors::withAlpha(SystemColors::gray(), 0.08));
        glow.setColorAt(1, Qt::transparent);
        p.setPen(Qt::NoPen);
        p.setBrush(SystemColors::withAlpha(SystemColors::gray(), 0.05));
        p.drawEllipse(c, 23, 23);
        p.setBrush(glow);
        p.drawEllipse(c, 18, 18);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(SystemColors::withAlpha(SystemColors::gray(), 0.4), 1.5));
        // The 1.5 px pen reaches 0.75 px past its path, so this radius puts the ring's outer edge
        // at exactly 20.
        p.drawEllipse(c, 20 - 0.75, 20 - 0.75);
        const QPixmap link = Symbols::pixmap(u"link", 10, inks.badgeGlyph, devicePixelRatioF());
        p.drawPixmap(QPointF(c.x() - 5, c.y() - 5), link);
        // Texts.
        p.setOpacity(1);
        // Full opacity for the texts: their disabled colour already marks the state, and the fade
        // on top of it would dim them twice.
        const QPalette &pal = palette();
        QFont head = font();
        head.setBold(true);
        const qreal x = 14 + 46 + 12;
        p.setFont(head);
        p.setPen(isEnabled() ? inks.title : SystemColors::disabledText(pal));
        const QFontMetricsF hm(head);
        const QFont cap = TextStyles::caption(font());
        const QFontMetricsF cm(cap);
        // Title, 2 px gap and name are centred as one block: line heights of 16 and 13 make 31,
        // which in a 74 px card starts at 21.5. drawText() takes a baseline, hence the ascents
        // added below.
        const qreal total = hm.height() + 2 + cm.height();
        const qreal top = (height() - total) / 2;
        p.drawText(QPointF(x, top + hm.ascent()), tr("Quick Connect"));
        p.setFont(cap);
        p.setPen(isEnabled() ? inks.name : SystemColors::disabledText(pal));
        // The 40 px kept free are the chevron's 12, its 14 px margin and a 14 px gap before it. A
        // 400 px card leaves 400 - 72 - 40 = 288 for the name.
        const qreal room = width() - x - 40;
        p.drawText(QPointF(x, top + hm.height() + 2 + cm.ascent()), cm.elidedText(m_name, Qt::ElideRight, room));
        const QPixmap chevron = Symbols::pixmap(u"chevron.right", 12, inks.chevron, devicePixelRatioF());
        p.setOpacity(dim);
        p.drawPixmap(QPointF(width() - 14 - 12, height() / 2.0 - 6), chevron);
        p.setOpacity(1);
        if (hasFocus())
            paintFocusRing(p, this, rect(), 10);
    }
    // paintEvent() asks underMouse() for the hover look, so entering and leaving need no more than
    // a repaint.
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }
    void keyPressEvent(QKeyEvent *e) override {
        // The base class clicks on Space; Return and Enter are added here. Repeats of a key held
        // down are passed on instead, so one long press doesn't connect several times.
        if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && !e->isAutoRepeat()) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(e);
    }

private:
    QString m_name;
};

} // namespace

// ---- rows

ConnectionRowsV::ConnectionRowsV(ContentViewModel &model, QWidget *viewport, QWidget *parent)
    : QWidget(parent), m_model(model), m_viewport(viewport) {
    setObjectName(QStringLiteral("connectionRows"));
    ConnectionListModel &m = model.listModel();
    // Inserts, removals, moves and resets share one handler because cards are found by item id,
    // not by row: relayout() works out the new places from the model alone. Changed data keeps the
    // rows where they are, so it goes to rebuild() instead.
    connect(&m, &QAbstractItemModel::rowsInserted, this, &ConnectionRowsV::relayout);
    connect(&m, &QAbstractItemModel::rowsRemoved, this, &ConnectionRowsV::relayout);
    connect(&m, &QAbstractItemModel::rowsMoved, this, &ConnectionRowsV::relayout);
    connect(&m, &QAbstractItemModel::modelReset, this, &ConnectionRowsV::relayout);
    connect(&m, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex &from, const QModelIndex &to) {
        for (int r = from.row(); r <= to.row(); ++r)
            rebuild(r);
    });
    relayout();
}

QSize ConnectionRowsV::sizeHint() const {
    const int n = m_model.listModel().rowCount();
    // Dividers lie between rows, not after the last: 3 rows take 3 * 56 + 2 = 170 px. With no rows
    // the height is 0, as max() stops the divider count from reaching -1.
    return {300, n * rowHeight + std::max(0, n - 1) * dividerHeight};
}

QStringList ConnectionRowsV::builtIds() const {
    QStringList ids;
    const ConnectionListModel &m = m_model.listModel();
    for (int i = 0; i < m.rowCount(); ++i)
        if (m_cards.contains(m.row(i).item.id()))
            ids << m.row(i).item.id();
    return ids;
}

QWidget *ConnectionRowsV::makeCard(int row) {
    const ListItem item = m_model.listModel().row(row).item;
    AppState &state = AppState::shared();
    // A card can outlive the model for a moment because it is deleted later; the QPointer turns a
    // tap in that time into nothing.
    QPointer<ContentViewModel> model(&m_model);
    auto tap = [model, item] {
        if (model)
            model->tapItem(item);
    };
    QWidget *card = item.isNode()
                        ? static_cast<QWidget *>(new NodeCardV(item.node(), m_model.hostedVM(), state, tap, this))
                        : new ProfileCardV(item.profile(), m_model.vm(), state, tap, this);
    card->setProperty("itemId", item.id());
    // Remembers what the card shows, for rebuild() to compare with. The caller still has to put
    // the card into m_cards, place it and show it.
    m_cardItems.insert(item.id(), item);
    ++m_cardsBuilt;
    return card;
}

void ConnectionRowsV::rebuild(int row) {
    // A changed item (renamed profile, new node data) gets a fresh card if
    // it had one; a status change alone is the card's own business.
    const ListItem &item = m_model.listModel().row(row).item;
    const QString id = item.id();
    QWidget *existing = m_cards.value(id);
    // A row without a card needs nothing here, since realize() will build it from the model's
    // current data. An equal item means the card already shows it.
    if (!existing || m_cardItems.value(id) == item)
        return;
    // When the kind of item is unchanged the card takes the new data in place, which keeps the
    // widget and with it focus and hover.
    if (auto *profileCard = qobject_cast<ProfileCardV *>(existing); profileCard && !item.isNode()) {
        profileCard->setProfile(item.profile());
        m_cardItems.insert(id, item);
        return;
    }
    if (auto *nodeCard = qobject_cast<NodeCardV *>(existing); nodeCard && item.isNode()) {
        nodeCard->setNode(item.node());
        m_cardItems.insert(id, item);
        return;
    }
    // Reached when neither in-place update applied, such as a node now standing where a profile
    // was under the same id. The old card goes through deleteLater() because one of its own
    // handlers may still be on the call stack.
    if (QWidget *old = m_cards.take(id)) {
        old->deleteLater();
        QWidget *card = makeCard(row);
        m_cards.insert(id, card);
        card->setGeometry(0, row * (rowHeight + dividerHeight), width(), rowHeight);
        card->show();
    }
}

// Brings the cards in line with the model after its rows changed: cards whose id is gone are
// dropped, the others move to their new row, and realize() builds what came into view. After a
// reset, cards with surviving ids are therefore reused.
void ConnectionRowsV::relayout() {
    const ConnectionListModel &m = m_model.listModel();
    QHash<QString, int> rowOf;
    for (int i = 0; i < m.rowCount(); ++i)
        rowOf.insert(m.row(i).item.id(), i);
    for (auto it = m_cards.begin(); it != m_cards.end();) {
        if (!rowOf.contains(it.key())) {
            m_cardItems.remove(it.key());
            it.value()->deleteLater();
            // erase() returns the next entry, so the iterator advances here or in the other
            // branch, not in the loop header.
            it = m_cards.erase(it);
        } else {
            it.value()->setGeometry(0, rowOf.value(it.key()) * (rowHeight + dividerHeight), width(), rowHeight);
            ++it;
        }
    }
    updateGeometry();
    // The minimum height is what makes the scroll area's content grow or shrink with the number of
    // rows.
    setMinimumHeight(sizeHint().height());
    update();
    realize();
    Q_EMIT cardsChanged();
}

void ConnectionRowsV::realize() {
    // This also covers the call from the constructor, when the rows don't sit under the viewport
    // yet and mapFrom() would have no ancestor to map from.
    if (!isVisible() || !m_viewport)
        return;
    // The viewport's rectangle in this widget's coordinates; its top is negative while the rows
    // begin below the viewport's upper edge.
    const QRect visible(mapFrom(m_viewport, QPoint(0, 0)), m_viewport->size());
    const int stride = rowHeight + dividerHeight;
    const ConnectionListModel &m = m_model.listModel();
    // One row past each edge: Tab moves on to it, and focus scrolls it in.
    const int first = std::max(0, visible.top() / stride - 1);
    // With a stride of 57, a view from y 300 to 699 covers rows 5 to 12, so 4 to 13 are built. An
    // empty model gives last = -1 and the loop doesn't run.
    const int last = std::min(m.rowCount() - 1, visible.bottom() / stride + 1);
    bool built = false;
    for (int i = first; i <= last; ++i) {
        const QString id = m.row(i).item.id();
        // Cards that scrolled out of view are kept, so coming back to them costs nothing;
        // relayout() drops them once their item leaves the model.
        if (m_cards.contains(id))
            continue;
        QWidget *card = makeCard(i);
        m_cards.insert(id, card);
        card->setGeometry(0, i * stride, width(), rowHeight);
        card->show();
        built = true;
    }
    if (built)
        Q_EMIT cardsChanged();
}

void ConnectionRowsV::resizeEvent(QResizeEvent *) {
    // A new width leaves each row's y as it was, so a resize is enough. A taller viewport may show
    // more rows, which realize() then builds.
    for (auto it = m_cards.cbegin(); it != m_cards.cend(); ++it)
        it.value()->resize(width(), rowHeight);
    realize();
}

void ConnectionRowsV::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setPen(QPen(SystemColors::separator(palette()), 0));
    const int n = m_model.listModel().rowCount();
    for (int i = 1; i < n; ++i) {
        // The divider above row i is the single pixel after the card before it: for i = 1 that is
        // y 56, as row 0 covers 0 to 55.
        const int y = i * (rowHeight + dividerHeight) - 1;
        p.drawLine(10, y, width() - 10, y);
    }
}

// ---- list

ConnectionListV::ConnectionListV(ContentViewModel &model, TrafficHistory *history, QWidget *parent)
    : QWidget(parent), m_model(model) {
    setObjectName(QStringLiteral("connectionList"));
    m_stack = new QStackedLayout(this);
    m_empty = buildEmptyState();
    m_stack->addWidget(m_empty);
    m_stack->addWidget(buildList(history));
    connect(&model, &ContentViewModel::contentModeChanged, this, &ConnectionListV::refresh);
    connect(&model, &ContentViewModel::quickConnectChanged, this, &ConnectionListV::refresh);
    connect(&AppState::shared(), &AppState::isLoggedInChanged, this, &ConnectionListV::refresh);
    connect(&model, &ContentViewModel::revealItem, this, &ConnectionListV::reveal);
    connect(&model, &ContentViewModel::listHeldChanged, this, [this](bool held) {
        if (m_traffic)
            m_traffic->setVisibilityHeld(held);
        // A scroll bar that came or went would narrow or widen the rows.
        if (held) {
            // The starting point of the hold: keepRows() measures each move against m_keptTop and
            // adds it to m_heldShift.
            m_keptTop = viewportTop();
            m_heldShift = 0;
            m_scroll->setVerticalScrollBarPolicy(m_scroll->verticalScrollBar()->isVisible() ? Qt::ScrollBarAlwaysOn
                                                                                            : Qt::ScrollBarAlwaysOff);
        } else {
            // Settled before the policy changes back, so that the need for a scroll bar is judged
            // without the margins added during the hold.
            settleHeldScroll();
            m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        }
    });
    // Moves over any part of the list reach it (children without tracking
    // pass them up); presses are seen on their way to the child they hit.
    setMouseTracking(true);
    // Installed on the application because the events that matter also happen on child cards and
    // on the list's ancestors. The destructor takes it off again.
    qApp->installEventFilter(this);
    refresh();
}

ConnectionListV::~ConnectionListV() { qApp->removeEventFilter(this); }

void ConnectionListV::scheduleHoverRefresh() {
    // After the move has settled, once however many widgets moved. What the
    // refresh itself shows or moves (a hover look) asks for no other.
    if (m_hoverRefreshPending || m_refreshingHover || !window()->underMouse())
        return;
    m_hoverRefreshPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_hoverRefreshPending = false;
            m_refreshingHover = true;
            refreshHoverUnderPointer(this);
            m_refreshingHover = false;
        },
        Qt::QueuedConnection);
}

int ConnectionListV::viewportTop() const { return mapTo(window(), QPoint(0, 0)).y(); }

// How far the content's own top lies above the viewport's top, leaving out added room. A scroll
// value of 0 with 30 px of room above gives -30: the content starts 30 px down.
int ConnectionListV::contentOffset() const { return m_scroll->verticalScrollBar()->value() - m_roomAbove; }

void ConnectionListV::scheduleKeepRows() {
    // Events raised by keepRows() itself are ignored, and while a run is pending the offset saved
    // by the first event stands, since later events may see a clamped value.
    if (m_keeping || m_keepPending || !m_model.listHeld())
        return;
    // Taken before the scroll area has seen the move: a viewport that grew
    // may clamp the scroll value, and the rows were where this says.
    m_offsetBefore = contentOffset();
    m_keepPending = true;
    QMetaObject::invokeMethod(this, [this] { keepRows(); }, Qt::QueuedConnection);
}

void ConnectionListV::keepRows() {
    m_keepPending = false;
    // The hold may have ended between the queueing and this call; settleHeldScroll() has then done
    // its work and nothing may be shifted again.
    if (!m_model.listHeld() || !isVisible())
        return;
    m_keeping = true;
    // Pending layouts are carried out now so that the top read next is final. m_keeping is already
    // set, so the moves this causes don't schedule another run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const int top = viewportTop();
    // A 40 px banner that pushes the top from 100 to 140 gives 40. Offset 200 then becomes 240,
    // and the rows stay where they were in the window.
    const int moved = top - std::exchange(m_keptTop, top);
    // The empty state has no rows to keep, and nothing to scroll back.
    if (!showsEmptyState()) {
        m_heldShift += moved;
        // Even without a move, existing room is worked out again, because a changed viewport or
        // content height changes how much is needed.
        if (moved != 0 || m_roomAbove != 0 || m_roomBelow != 0)
            placeContent(m_offsetBefore + moved);
    }
    m_keeping = false;
}

void ConnectionListV::settleHeldScroll() {
    if (m_heldShift == 0 && m_roomAbove == 0 && m_roomBelow == 0)
        return;
    // Where the list would be had nothing above it been kept from moving.
    const int offset = contentOffset() - std::exchange(m_heldShift, 0);
    m_keeping = true;
    setRooms(0, 0);
    m_scroll->verticalScrollBar()->setValue(std::max(0, offset));
    m_keeping = false;
}

void ConnectionListV::placeContent(int offset) {
    QScrollBar *bar = m_scroll->verticalScrollBar();
    // At most one of the two is above zero: offset -30 means 30 px of room and scroll value 0,
    // offset 240 means no room and value 240.
    const int above = std::max(0, -offset);
    const int value = std::max(0, offset);
    // The old room below is removed before measuring, or it would count as part of the content's
    // natural height.
    setRooms(above, 0);
    // The content is at least as tall as the viewport (it stretches), so the
    // room below is what its own height lacks, not what the range lacks.
    const int natural = m_content->hasHeightForWidth()
                            ? std::max(m_content->minimumSizeHint().height(), m_content->heightForWidth(m_content->width()))
                            : m_content->minimumSizeHint().height();
    // Scrolling to 240 in a 400 px viewport needs 640 px of content; a natural height of 600
    // leaves 40 to add.
    const int below = std::max(0, value + m_scroll->viewport()->height() - natural);
    setRooms(above, below);
    // If the real range still ends short of the value, the difference is added too, because
    // setValue() would clamp and the rows would jump.
    if (bar->maximum() < value)
        setRooms(above, below + value - bar->maximum());
    bar->setValue(value);
}

void ConnectionListV::setRooms(int above, int below) {
    if (above == m_roomAbove && below == m_roomBelow)
        return;
    m_roomAbove = above;
    m_roomBelow = below;
    m_content->layout()->setContentsMargins(listMargin, listMargin + above, listMargin, listMargin + below);
    // Activated at once rather than on the next event loop pass, as placeContent() reads sizes and
    // the scroll range right after this returns.
    m_content->layout()->activate();
    // The scroll area takes the content's new size and range now, not at
    // the next layout pass.
    QEvent relayout(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(m_scroll, &relayout);
}

void ConnectionListV::reveal(const QString &itemId) {
    // After the layout has taken the new row: its place is known then.
    QMetaObject::invokeMethod(
        this,
        [this, itemId] {
            const ConnectionListModel &m = m_model.listModel();
            int row = -1;
            for (int i = 0; i < m.rowCount() && row < 0; ++i)
                if (m.row(i).item.id() == itemId)
                    row = i;
            // By the time this runs the item may have left the list, or the empty state may be
            // showing; there is then nothing to scroll to.
            if (row < 0 || showsEmptyState())
                return;
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            const int stride = ConnectionRowsV::rowHeight + ConnectionRowsV::dividerHeight;
            const QPoint top = m_rows->mapTo(m_scroll->widget(), QPoint(0, row * stride));
            // Aims at the row's middle with a margin of half a row plus the divider. Row 3 starts
            // at 171 within the rows, so the span is 199 - 29 to 199 + 29, the whole card with a
            // pixel to spare. The scrolling in turn makes realize() build the card.
            m_scroll->ensureVisible(top.x(), top.y() + ConnectionRowsV::rowHeight / 2, 0,
                                    ConnectionRowsV::rowHeight / 2 + ConnectionRowsV::dividerHeight);
        },
        Qt::QueuedConnection);
}

bool ConnectionListV::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
        // Something of the list moved (a scroll, rows reordered, a card built
        // or a banner above pushing it down): what is under a resting
        // pointer may have changed.
        if (watched->isWidgetType() && !static_cast<QWidget *>(watched)->isWindow() &&
            (watched == this || isAncestorOf(static_cast<QWidget *>(watched)) ||
             static_cast<QWidget *>(watched)->isAncestorOf(this))) {
            scheduleKeepRows();
            scheduleHoverRefresh();
        }
        break;
    case QEvent::Enter:
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (watched == this || (watched->isWidgetType() && isAncestorOf(static_cast<QWidget *>(watched))))
            m_model.listPointerActive();
        break;
    case QEvent::Leave:
        // A child's Leave is ignored, because the pointer may just have passed to another part of
        // the list.
        if (watched == this)
            m_model.listPointerLeft();
        break;
    default:
        break;
    }
    // The filter watches and lets each event go on to its receiver.
    return false;
}

void ConnectionListV::hideEvent(QHideEvent *e) {
    // Covered by a page or another content: nothing under the pointer to keep.
    m_model.listPointerLeft();
    QWidget::hideEvent(e);
}

bool ConnectionListV::showsEmptyState() const { return m_stack->currentWidget() == m_empty; }

// realize() does nothing while hidden, so rows that arrived in that time get their cards here.
void ConnectionListV::showEvent(QShowEvent *) { m_rows->realize(); }

QWidget *ConnectionListV::buildEmptyState() {
    auto *w = new QWidget(this);
    w->setObjectName(QStringLiteral("emptyState"));
    auto *col = new QVBoxLayout(w);
    col->setSpacing(12);
    col->addStretch();
    auto *icon = new QLabel(w);
    icon->setPixmap(Symbols::pixmap(u"network.slash", 36, SystemColors::secondary(palette()), devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    col->addWidget(icon);
    auto *text = new QLabel(tr("No configurations"), w);
    text->setAlignment(Qt::AlignCenter);
    QFont f = text->font();
    f.setBold(true);
    text->setFont(f);
    text->setForegroundRole(QPalette::PlaceholderText);
    col->addWidget(text);
    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    row->addStretch();
    auto *import = new HoverButton(HoverStyle::bordered, tr("Import Configuration"), w);
    import->setObjectName(QStringLiteral("emptyImport"));
    connect(import, &QAbstractButton::clicked, this, [this] { m_model.vm().importConfig(); });
    row->addWidget(import);
    auto *login = new HoverButton(HoverStyle::prominent, tr("Login"), w);
    login->setObjectName(QStringLiteral("emptyLogin"));
    login->setTintColor(SystemColors::accent(palette()));
    connect(login, &QAbstractButton::clicked, this, [this] { m_model.setShowLoginSheet(true); });
    m_emptyLogin = login;
    row->addWidget(login);
    row->addStretch();
    col->addLayout(row);
    col->addStretch();
    return w;
}

// Hands back the button it was given, so the styling can sit inside the addWidget() call.
QWidget *ConnectionListV::dashedButton(HoverButton *button) {
    button->setMinimumHeight(36);
    button->setDashedOutline(true);
    button->setLabelColor(SystemColors::secondary(palette()));
    return button;
}

QWidget *ConnectionListV::buildList(TrafficHistory *history) {
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("listScroll"));
    // The content is stretched to fill the viewport, which is why placeContent() measures its
    // natural height rather than its actual one.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes to the controls inside; focusing one scrolls it into view.
    m_scroll->setFocusPolicy(Qt::NoFocus);
    auto *content = new QWidget;
    m_content = content;
    auto *col = new QVBoxLayout(content);
    col->setContentsMargins(listMargin, listMargin, listMargin, listMargin);
    col->setSpacing(0);
    // Without a history there is no traffic panel and m_traffic stays null, so later uses have to
    // check it.
    if (history) {
        m_traffic = new LiveTrafficV(history, content);
        m_traffic->setVisibilityHeld(m_model.listHeld());
        col->addWidget(m_traffic);
    }
    auto *quick = new QuickConnectCard(content);
    connect(quick, &QAbstractButton::clicked, this, [this] {
        if (m_model.quickConnectInert())
            return;
        // The profile is looked up at the click, not when the card was drawn, so the connection
        // uses the one that is due now; with none due, nothing happens.
        if (const auto p = m_model.quickConnectProfile())
            m_model.quickConnect(*p);
    });
    m_quick = quick;
    // These gaps belong to the layout, not to the card, so they remain when the card and its
    // divider are hidden.
    col->addSpacing(8);
    col->addWidget(quick);
    m_quickDivider = hDivider(content);
    col->addSpacing(8);
    col->addWidget(m_quickDivider);
    m_rows = new ConnectionRowsV(m_model, m_scroll->viewport(), content);
    col->addWidget(m_rows);
    col->addSpacing(12);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto *import = new HoverButton(HoverStyle::bordered, tr("Import Configuration"), content);
    import->setObjectName(QStringLiteral("listImport"));
    import->setSymbol(QStringLiteral("square.and.arrow.down"));
    connect(import, &QAbstractButton::clicked, this, [this] { m_model.vm().importConfig(); });
    buttons->addWidget(dashedButton(import), 1);
    auto *deploy = new HoverButton(HoverStyle::bordered, {}, content);
    deploy->setObjectName(QStringLiteral("deployButton"));
    deploy->setSymbol(QStringLiteral("plus.circle"), 18);
    deploy->setToolTip(tr("Deploy New Node"));
    deploy->setFixedSize(40, 36);
    deploy->setDashedOutline(true);
    deploy->setLabelColor(SystemColors::secondary(palette()));
    connect(deploy, &QAbstractButton::clicked, this, [this] { m_model.hostedVM().setShowDeploySheet(true); });
    m_deploy = deploy;
    buttons->addWidget(deploy);
    col->addLayout(buttons);
    // Takes up the spare height when the list is short, keeping the rows and buttons at the top.
    col->addStretch();
    // Done after the layout is filled, as QScrollArea expects; the scroll area owns the content
    // from here on.
    m_scroll->setWidget(content);
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, m_rows, &ConnectionRowsV::realize);
    return m_scroll;
}

// Brings the page, the buttons and the Quick Connect card in line with the model and login state.
// It reads everything afresh, so any of the connected signals can call it, in any order.
void ConnectionListV::refresh() {
    const bool empty = m_model.listIsEmpty();
    m_stack->setCurrentWidget(empty ? m_empty : static_cast<QWidget *>(m_scroll));
    const bool loggedIn = AppState::shared().isLoggedIn();
    m_emptyLogin->setVisible(!loggedIn);
    // The same reason on both Login buttons; the pairing page says it too.
    const std::optional<QString> signInOff = ContentViewModel::signInOffReason();
    m_emptyLogin->setEnabled(!signInOff);
    m_emptyLogin->setToolTip(signInOff.value_or(QString()));
    m_deploy->setVisible(loggedIn);
    const std::optional<VPNProfile> quick = m_model.quickConnectProfile();
    // A held card that is no longer due leaves its place empty: nothing
    // under the pointer moves, and nothing offers what is not due.
    const bool inert = m_model.quickConnectInert();
    for (QWidget *w : {static_cast<QWidget *>(m_quick), m_quickDivider}) {
        QSizePolicy policy = w->sizePolicy();
        // Set before the visibility changes, so that hiding already follows it: an inert card
        // leaves its gap, while one that simply has no profile closes up.
        policy.setRetainSizeWhenHidden(inert);
        w->setSizePolicy(policy);
        w->setVisible(quick && !inert);
    }
    m_quick->setEnabled(!inert);
    if (quick)
        static_cast<QuickConnectCard *>(m_quick)->setProfileName(quick->name);
    // The rows may have been on the hidden page until now, where realize() would have skipped
    // them.
    if (!empty)
        m_rows->realize();
}

} // namespace tovi
