/*
 * Shows one hosted node as a tappable card: a type badge, a title line, a status line and a
 * trailing control. The constructor builds each widget the card could need once, and apply() later
 * only shows, hides or refills them from the model's output. Clicks go to m_model, whose
 * outputChanged signal brings the previous output back to apply() for comparison. The trailing
 * control is a stack with one page per control case, resized to its current page by
 * fitStackToCurrentPage().
 */
#include "ui/detail/widgets/NodeCardV.h"

#include "ui/detail/widgets/DetailWidgets.h"
#include "ui/detail/widgets/ElidedLabel.h"
#include "ui/main/widgets/ConnTrafficText.h"
#include "ui/main/widgets/ConnWidgets.h"
#include "ui/main/widgets/ControlInks.h"
#include "ui/main/widgets/LayoutHelpers.h"
#include "ui/main/widgets/LoadingViews.h"
#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TextStyles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tovi {
namespace {

// Purple leaves the switch for the fixed colour at the end, which also gives the function a result
// for a value outside the enum. With no default case, the compiler can warn when an enumerator is
// added.
QColor colorOf(NodeTypeColor c) {
    switch (c) {
    case NodeTypeColor::red: return SystemColors::red();
    case NodeTypeColor::orange: return SystemColors::orange();
    case NodeTypeColor::green: return SystemColors::green();
    case NodeTypeColor::purple: break;
    }
    return QColor(175, 82, 222);
}

// Three quarters of the base size, so 12 points become 9. A font set in pixels reports -1 and gets
// 8 instead.
QFont caption2(const QFont &base) {
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.75 : 8);
    return f;
}

} // namespace

NodeCardV::NodeCardV(const HostedNode &node, HostedVM &hostedVM, AppState &appState, std::function<void()> onTap,
                     QWidget *parent)
    : TapCard(std::move(onTap), parent), m_model(node, hostedVM, appState, this) {
    setObjectName(QStringLiteral("nodeCard"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(10);
    m_badge = new ProtocolBadge(this);
    m_badge->setObjectName(QStringLiteral("typeBadge"));
    row->addWidget(m_badge);

    // Both are shared by the labels and buttons below. They are taken once from the card's font
    // and palette as they stand during construction.
    const QFont caption = TextStyles::caption(font());
    const QColor secondary = SystemColors::secondary(palette());
    auto *col = new QVBoxLayout;
    col->setSpacing(2);
    auto *title = new QHBoxLayout;
    title->setSpacing(6);
    m_dot = new ConnDot(SystemColors::green(), 8, this);
    title->addWidget(m_dot);
    // The changing labels start empty here and get their text from the first apply() at the end of
    // the constructor.
    m_id = plainLabel({}, this, "cardNodeId");
    m_id->setFont(TextStyles::subheadlineSemibold(font()));
    setForeground(m_id, SystemColors::blue());
    title->addWidget(m_id);
    m_flag = plainLabel({}, this, "cardFlag");
    m_flag->setFont(caption);
    title->addWidget(m_flag);
    // This label may shrink to nothing, so a long name is cut short instead of widening the card.
    // Its stretch of 0 leaves spare room to the stretch at the end of the line, which keeps the
    // marks right behind the name.
    m_name = new ElidedLabel({}, this);
    m_name->setObjectName(QStringLiteral("cardName"));
    m_name->setFont(TextStyles::subheadlineSemibold(font()));
    title->addWidget(m_name, 0);
    m_invitation = new TextBadge(QStringLiteral("envelope.badge"), tr("Invitation"), SystemColors::blue(), this);
    m_invitation->setObjectName(QStringLiteral("cardInvitation"));
    title->addWidget(m_invitation);
    auto *shared = new QLabel(this);
    shared->setObjectName(QStringLiteral("cardShared"));
    shared->setPixmap(Symbols::pixmap(QStringLiteral("person.2.fill"), 10, SystemColors::blue(), devicePixelRatioF()));
    shared->setToolTip(tr("Shared node"));
    m_shared = shared;
    title->addWidget(m_shared);
    m_pending = new TextBadge({}, tr("Pending"), SystemColors::orange(), this);
    m_pending->setObjectName(QStringLiteral("cardPending"));
    title->addWidget(m_pending);
    auto *locked = new QLabel(this);
    locked->setObjectName(QStringLiteral("cardLocked"));
    locked->setPixmap(Symbols::pixmap(QStringLiteral("lock.fill"), 10, SystemColors::red(), devicePixelRatioF()));
    m_locked = locked;
    title->addWidget(m_locked);
    m_online = plainLabel({}, this, "cardOnline");
    m_online->setFont(caption2(font()));
    title->addWidget(m_online);
    title->addStretch(1);
    col->addLayout(title);

    // Fonts and colours are set here once; apply() changes only text and visibility, except for
    // the route label, which it also recolours.
    auto secondaryLabel = [&](const QString &text, const char *name, QWidget *parentW) {
        auto *l = plainLabel(text, parentW, name);
        l->setFont(caption);
        setForeground(l, secondary);
        return l;
    };
    // The line has a widget of its own so that apply() can hide it whole, whatever its parts are
    // set to.
    m_statusLine = new QWidget(this);
    auto *line = new QHBoxLayout(m_statusLine);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(4);
    m_routeIcon = new QLabel(m_statusLine);
    line->addWidget(m_routeIcon);
    m_route = secondaryLabel({}, "cardRoute", m_statusLine);
    line->addWidget(m_route);
    // Each separator is a label of its own because it comes and goes with the part after it. This
    // one follows the location; the traffic and duration ones have their own flags in the output.
    m_locationSep = secondaryLabel(QStringLiteral("•"), "cardLocationSeparator", m_statusLine);
    line->addWidget(m_locationSep);
    m_location = secondaryLabel({}, "cardLocation", m_statusLine);
    line->addWidget(m_location);
    m_trafficSep = secondaryLabel(QStringLiteral("•"), "cardTrafficSeparator", m_statusLine);
    line->addWidget(m_trafficSep);
    m_traffic = new ConnTrafficText(m_statusLine);
    m_traffic->setObjectName(QStringLiteral("cardTraffic"));
    line->addWidget(m_traffic);
    // Stands in the place of the traffic text: apply() shows one or the other, not both.
    m_noReply = secondaryLabel(VPNConn::noReplyText(), "cardNoReply", m_statusLine);
    line->addWidget(m_noReply);
    m_durationSep = secondaryLabel(QStringLiteral("•"), "cardDurationSeparator", m_statusLine);
    line->addWidget(m_durationSep);
    // Starts with a null time; apply() hands over the real one when the node has it.
    m_duration = new ConnDurationText(QDateTime(), m_statusLine);
    m_duration->setObjectName(QStringLiteral("cardDuration"));
    line->addWidget(m_duration);
    line->addStretch(1);
    col->addWidget(m_statusLine);
    row->addLayout(col, 1);

    // ---- the trailing control, one page per case
    m_controls = new QStackedWidget(this);
    setTapControls(m_controls);
    m_controls->setObjectName(QStringLiteral("cardControl"));
    // Maximum keeps the stack from growing past its size hint, so spare width goes to the text
    // column, which was added with a stretch of 1.
    m_controls->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    // Shared by the accept, decline and cancel buttons. The caller connects the click, since each
    // leads to a different model call or page.
    auto roundButton = [&](const QString &symbol, const QColor &color, const QString &tip, const char *name,
                           QWidget *parentW) {
        auto *b = new HoverButton(HoverStyle::plain, {}, parentW);
        b->setObjectName(QLatin1String(name));
        b->setSymbol(symbol, 22, color);
        b->setToolTip(tip);
        return b;
    };
    m_invitePage = new QWidget(m_controls);
    auto *invite = new QHBoxLayout(m_invitePage);
    invite->setContentsMargins(0, 0, 0, 0);
    invite->setSpacing(8);
    auto *accept = roundButton(QStringLiteral("checkmark.circle.fill"), SystemColors::green(), tr("Accept"),
                               "cardAccept", m_invitePage);
    connect(accept, &QAbstractButton::clicked, this, [this] { m_model.accept(); });
    invite->addWidget(accept);
    auto *decline = roundButton(QStringLiteral("xmark.circle.fill"), secondary, tr("Decline"), "cardDecline",
                                m_invitePage);
    connect(decline, &QAbstractButton::clicked, this, [this] { m_model.decline(); });
    invite->addWidget(decline);

    auto *disconnectButton = new ConnIconButton(44, m_controls);
    disconnectButton->setObjectName(QStringLiteral("cardDisconnect"));
    disconnectButton->setToolTip(tr("Disconnect"));
    connect(disconnectButton, &QAbstractButton::clicked, this, [this] { m_model.disconnectNode(); });
    // The wrapper is the page, so the button keeps its size in the middle when the stack is taller
    // than it is.
    m_disconnectPage = wrapCentered(disconnectButton, m_controls);

    // Returns the layout along with the page so that a caller can add a cancel button after the
    // spinner and text. An empty text adds no label, as on the connecting page.
    auto busyPage = [&](const QColor &spinColor, const QString &text, const QColor &textColor) {
        auto *page = new QWidget(m_controls);
        auto *l = new QHBoxLayout(page);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(6);
        l->addWidget(new LoadingLemniscateBloomV(20, rowGlyph(spinColor, palette()), 2.4, page));
        if (!text.isEmpty()) {
            auto *t = plainLabel(text, page);
            t->setFont(TextStyles::captionMedium(font()));
            setForeground(t, textColor);
            l->addWidget(t);
        }
        return std::pair{page, l};
    };
    auto [syncing, syncingRow] = busyPage(SystemColors::orange(), tr("Syncing..."), SystemColors::orange());
    m_syncingPage = syncing;
    m_syncingPage->setToolTip(tr("Syncing"));
    auto *syncCancel =
        roundButton(QStringLiteral("xmark.circle.fill"), secondary, tr("Cancel"), "cardSyncCancel", m_syncingPage);
    connect(syncCancel, &QAbstractButton::clicked, this, [this] { m_model.cancelSync(); });
    syncingRow->addWidget(syncCancel);
    // Kept as a member because the output shows or hides it separately, while the syncing page
    // itself stays.
    m_syncCancel = syncCancel;
    auto [connecting, connectingRow] = busyPage(SystemColors::accent(palette()), {}, {});
    m_connectingPage = connecting;
    auto *cancel =
        roundButton(QStringLiteral("xmark.circle.fill"), secondary, tr("Cancel"), "cardCancel", m_connectingPage);
    // Giving up an attempt uses the same model call as the Disconnect button; only the syncing
    // page has a cancel call of its own.
    connect(cancel, &QAbstractButton::clicked, this, [this] { m_model.disconnectNode(); });
    connectingRow->addWidget(cancel);
    // Only the page is needed here: this state offers no button to press.
    m_preparingPage = busyPage(SystemColors::accent(palette()), tr("Connecting..."), secondary).first;
    // Until the tunnel service confirms the stop: no Connect for what still runs.
    m_disconnectingPage = busyPage(SystemColors::accent(palette()), tr("Disconnecting..."), secondary).first;
    // An empty page of no size: since the stack is as wide as its current page, the control then
    // takes no width and the text gets the room.
    m_nonePage = new QWidget(m_controls);
    m_nonePage->setFixedSize(0, 0);
    // Add and Connect differ only in look; both clicks end in connectNode().
    auto textButton = [&](const QString &symbol, const QString &text, const QColor &tint, const char *name) {
        auto *b = new HoverButton(HoverStyle::bordered, text, m_controls);
        b->setObjectName(QLatin1String(name));
        b->setSymbol(symbol, 12);
        b->setLabelFont(TextStyles::captionMedium(font()));
        b->setLabelColor(tint);
        connect(b, &QAbstractButton::clicked, this, [this] { m_model.connectNode(); });
        return wrapCentered(b, m_controls);
    };
    m_addPage = textButton(QStringLiteral("plus"), tr("Add"), SystemColors::blue(), "cardAdd");
    m_connectPage = textButton(QStringLiteral("link"), tr("Connect"), SystemColors::green(), "cardConnect");
    // Each page that apply() can pick has to be in this list, because a stack cannot switch to a
    // widget it does not hold.
    for (QWidget *p : {m_invitePage, m_disconnectPage, m_syncingPage, m_connectingPage, m_disconnectingPage,
                       m_preparingPage, m_nonePage, m_addPage, m_connectPage})
        m_controls->addWidget(p);
    // Comes after the loop because it measures the pages at once.
    fitStackToCurrentPage(m_controls);
    row->addWidget(m_controls);

    // The signal carries the old output and apply() reads the new one from the model, so the model
    // must already hold the new output when it emits.
    connect(&m_model, &NodeCardModel::outputChanged, this,
            [this](const NodeCardOutput &previous) { apply(previous, false); });
    // Passes the current output as the previous one, so no field differs; the `initial` flag is
    // what makes each part get set.
    apply(m_model.output(), true);
}

// Gives the page, not the button on it: for Add, Connect and Disconnect that is the centring
// wrapper.
QWidget *NodeCardV::control() const { return m_controls->currentWidget(); }

// Touches only the children whose part of the output changed.
void NodeCardV::apply(const NodeCardOutput &previous, bool initial) {
    const NodeCardOutput &o = m_model.output();
    // Decides whether a group of fields is written. The first run writes each group without
    // counting; later ones write and count only real differences. A group counts once however many
    // of its fields changed, so a new location together with a new flag adds 2 to m_updates.
    auto changed = [&](bool differs) {
        if (!differs && !initial)
            return false;
        if (!initial)
            ++m_updates;
        return true;
    };
    if (changed(o.typeLabel != previous.typeLabel || o.typeColor != previous.typeColor))
        m_badge->setProtocol(o.typeLabel, colorOf(o.typeColor));
    if (changed(o.connectedDot != previous.connectedDot))
        m_dot->setVisible(o.connectedDot);
    if (changed(o.idText != previous.idText))
        m_id->setText(o.idText);
    // An empty flag is hidden as well as cleared, because a visible empty label would still take
    // the row's spacing of 6.
    if (changed(o.flag != previous.flag)) {
        m_flag->setText(o.flag);
        m_flag->setVisible(!o.flag.isEmpty());
    }
    if (changed(o.name != previous.name))
        m_name->setFullText(o.name);
    // Both badges hang on one value, so they are not shown together; any other mark hides both.
    if (changed(o.mark != previous.mark)) {
        m_invitation->setVisible(o.mark == NodeCardOutput::Mark::invitation);
        m_shared->setVisible(o.mark == NodeCardOutput::Mark::shared);
    }
    if (changed(o.pending != previous.pending))
        m_pending->setVisible(o.pending);
    if (changed(o.locked != previous.locked))
        m_locked->setVisible(o.locked);
    // Visibility follows whether the text is present, not whether it is empty. The colour is set
    // even while the label is hidden, so it is right when the label returns.
    if (changed(o.onlineText != previous.onlineText || o.onlineGreen != previous.onlineGreen)) {
        m_online->setVisible(o.onlineText.has_value());
        m_online->setText(o.onlineText.value_or(QString()));
        setForeground(m_online, o.onlineGreen ? SystemColors::green() : SystemColors::gray());
    }
    if (changed(o.showsStatusLine != previous.showsStatusLine))
        m_statusLine->setVisible(o.showsStatusLine);
    // Icon, text and colour are set as one group, since routeSSH decides both the symbol and the
    // colour the two share.
    if (changed(o.showsRoute != previous.showsRoute || o.routeSSH != previous.routeSSH ||
                o.routeLabel != previous.routeLabel)) {
        m_routeIcon->setVisible(o.showsRoute);
        m_route->setVisible(o.showsRoute);
        const QColor c = o.routeSSH ? SystemColors::green() : SystemColors::secondary(palette());
        m_routeIcon->setPixmap(Symbols::pixmap(o.routeSSH ? QStringLiteral("terminal") : QStringLiteral("globe"), 10,
                                               c, devicePixelRatioF()));
        m_route->setText(o.routeLabel);
        setForeground(m_route, c);
    }
    // Without a location, the separator goes too, so no dot is left standing alone.
    if (changed(o.location != previous.location)) {
        m_locationSep->setVisible(o.location.has_value());
        m_location->setVisible(o.location.has_value());
        m_location->setText(o.location.value_or(QString()));
    }
    if (changed(o.trafficSeparator != previous.trafficSeparator))
        m_trafficSep->setVisible(o.trafficSeparator);
    // The parts are kept up to date even while the no-reply text hides them, so the traffic is
    // current when it comes back.
    if (changed(o.trafficParts != previous.trafficParts))
        m_traffic->setParts(o.trafficParts);
    if (changed(o.noReply != previous.noReply)) {
        m_traffic->setVisible(!o.noReply);
        m_noReply->setVisible(o.noReply);
    }
    if (changed(o.durationSeparator != previous.durationSeparator))
        m_durationSep->setVisible(o.durationSeparator);
    // With no connection time, the text is hidden and its time reset to null, so an old start does
    // not linger.
    if (changed(o.connectedAt != previous.connectedAt)) {
        m_duration->setVisible(o.connectedAt.has_value());
        m_duration->setConnectedAt(o.connectedAt.value_or(QDateTime()));
    }
    if (changed(o.control != previous.control || o.syncCancel != previous.syncCancel)) {
        using C = NodeCardOutput::Control;
        // The switch names its cases without a default, and `page` stays null for a value it does
        // not list. A new control case needs a page in the constructor, a place in the stack and a
        // line here.
        QWidget *page = nullptr;
        switch (o.control) {
        case C::invite: page = m_invitePage; break;
        case C::disconnect: page = m_disconnectPage; break;
        case C::syncing: page = m_syncingPage; break;
        case C::connecting: page = m_connectingPage; break;
        case C::disconnecting: page = m_disconnectingPage; break;
        case C::preparing: page = m_preparingPage; break;
        case C::none: page = m_nonePage; break;
        case C::add: page = m_addPage; break;
        case C::connect: page = m_connectPage; break;
        }
        // Set before the switch, because changing the page makes fitStackToCurrentPage() measure
        // at once, and the syncing page's width depends on this button. If only syncCancel
        // changed, the page stays the same and the stack reports no change.
        m_syncCancel->setVisible(o.syncCancel);
        m_controls->setCurrentWidget(page);
    }
}

} // namespace tovi
