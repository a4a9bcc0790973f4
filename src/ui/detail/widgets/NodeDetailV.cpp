/*
 * Builds the detail page of one node and keeps it in step with NodeDetailModel. build() runs once
 * from the constructor and picks the cards that suit the node. From then on clicks and typing go
 * to the model, and its changed signal runs sync(), which writes model state back into the
 * widgets. Cards left out by build() leave their pointers unset, so sync() tests for the title,
 * routing and access control parts before touching them. Show and hide events switch the Escape
 * monitor and tell the model when the page appears or goes.
 */
#include "ui/detail/widgets/NodeDetailV.h"

#include "app/AppState.h"
#include "nodes/manage/HostedVM.h"
#include "ui/detail/widgets/DetailWidgets.h"
#include "ui/main/widgets/Banners.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/LayoutHelpers.h"
#include "ui/main/widgets/LoadingViews.h"
#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TextStyles.h"
#include "vpn/VPNMgr.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tovi {
namespace {

// Card heading whose font is derived from the parent's font, so the parent must already have the
// font the heading should follow.
QLabel *headerTitle(const QString &text, QWidget *parent) {
    auto *l = plainLabel(text, parent);
    l->setFont(TextStyles::subheadlineSemibold(parent->font()));
    return l;
}

// The name becomes the object name through QLatin1String, so it must be a plain Latin-1 literal;
// the box has no title, as each card lays out its own heading row.
QGroupBox *card(QWidget *parent, const char *name) {
    auto *box = new QGroupBox(parent);
    box->setObjectName(QLatin1String(name));
    return box;
}

// Shared shape of the page's text buttons: style, text, object name and, unless the symbol string
// is empty, a symbol. Tint, margins and the click handler are left to the caller.
HoverButton *labelledButton(HoverStyle style, const QString &symbol, const QString &text, QWidget *parent,
                            const char *name) {
    auto *b = new HoverButton(style, text, parent);
    b->setObjectName(QLatin1String(name));
    if (!symbol.isEmpty())
        b->setSymbol(symbol);
    return b;
}

} // namespace

// Delegates to the constructor below with the live dependencies; that one does all the work, so
// setup added there serves both ways of making the page.
NodeDetailV::NodeDetailV(std::function<void()> close, HostedVM &hostedVM, AppState &appState, const HostedNode &node,
                         QWidget *parent)
    : NodeDetailV(std::move(close), hostedVM, appState, node, NodeDetailModel::Deps::live(), parent) {}

// Takes the model's dependencies from the caller instead of Deps::live(). The order in the body
// matters: build() has to create the widgets before changed is connected, because sync() uses
// several of them, such as the banners and the control stack, without a null test.
NodeDetailV::NodeDetailV(std::function<void()> close, HostedVM &hostedVM, AppState &appState, const HostedNode &node,
                         NodeDetailModel::Deps deps, QWidget *parent)
    : QWidget(parent), m_model(node, std::move(close), hostedVM, appState, VPNMgr::shared(), std::move(deps), this) {
    // Escape is handed to the model, which decides what it means in the current state. The monitor
    // is switched on by showEvent(), not here.
    m_escape = new PageEscapeMonitor(this, [this] { m_model.escape(); });
    setObjectName(QStringLiteral("nodeDetail"));
    build();
    connect(&m_model, &NodeDetailModel::changed, this, &NodeDetailV::sync);
    // The first fill: build() leaves the banners, route label, hints and access list empty, and no
    // changed signal is needed to get the initial state on screen.
    sync();
}

// The monitor's callback uses m_model, which is destroyed before the QWidget base. Switching it
// off here closes that gap; hideEvent() cannot do it, since this class's override no longer runs
// once ~QWidget is reached.
NodeDetailV::~NodeDetailV() { m_escape->setActive(false); }

// Lays out, from top to bottom, the header with the state control, the three banners and a scroll
// area with the cards. Which cards exist is settled here from the model's answers at construction;
// sync() updates what is inside some cards but adds and removes none.
void NodeDetailV::build() {
    const HostedNode &node = m_model.node();
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(20, 16, 20, 8);
    header->setSpacing(12);
    auto *back = new HoverButton(HoverStyle::plain, tr("Back") + QStringLiteral(" [ESC]"), this);
    back->setObjectName(QStringLiteral("pageBackButton"));
    back->setSymbol(QStringLiteral("chevron.left"));
    back->setLabelColor(SystemColors::accent(palette()));
    connect(back, &QAbstractButton::clicked, this, [this] { m_model.close(); });
    header->addWidget(back);
    header->addStretch(1);
    m_control = new QStackedWidget(this);
    m_control->setObjectName(QStringLiteral("detailControl"));
    // Maximum makes the size hint the upper limit for the width, so spare header width goes to the
    // stretch after the back button and the control stays compact at the right edge.
    m_control->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    {
        using C = NodeDetailModel::Control;
        auto *disc = labelledButton(HoverStyle::bordered, QStringLiteral("stop.fill"), tr("Disconnect"), m_control,
                                    "detailDisconnect");
        disc->setSymbol(QStringLiteral("stop.fill"), 14, SystemColors::orange());
        disc->setLabelColor(SystemColors::orange());
        disc->setContentsMargins(16, 8, 16, 8);
        connect(disc, &QAbstractButton::clicked, this, [this] { m_model.disconnectNode(); });
        // Pages are stored under the integer value of their Control state, and sync() finds the
        // page to show by the same index. A new state therefore needs its page assigned here,
        // before the loop below adds them to the stack.
        m_controlPages[int(C::disconnect)] = wrapCentered(disc, m_control);
        // Makes a page with spinner and text for a state in progress. withCancel adds the round
        // cancel button, and syncing decides what it does: cancelSync() for a sync,
        // disconnectNode() for a connection attempt. The lambda may capture by reference because
        // it is only called inside this block.
        auto busy = [&](const QColor &spin, const QString &text, const QColor &textColor, bool withCancel,
                        bool syncing) {
            auto *w = new QWidget(m_control);
            auto *l = new QHBoxLayout(w);
            l->setContentsMargins(16, 8, 16, 8);
            l->setSpacing(8);
            l->addWidget(new LoadingLemniscateBloomV(22, spin, 2.4, w));
            auto *t = plainLabel(text, w);
            t->setFont(TextStyles::callout(font()));
            setForeground(t, textColor);
            l->addWidget(t);
            if (withCancel) {
                auto *cancel = new HoverButton(HoverStyle::plain, {}, w);
                cancel->setObjectName(QLatin1String(syncing ? "detailSyncCancel" : "detailCancel"));
                cancel->setSymbol(QStringLiteral("xmark.circle.fill"), 16, SystemColors::secondary(palette()));
                cancel->setToolTip(tr("Cancel"));
                // This slot outlives the block, so syncing is captured by value here, unlike the
                // reference captures of the surrounding lambda.
                connect(cancel, &QAbstractButton::clicked, this, [this, syncing] {
                    if (syncing)
                        m_model.cancelSync();
                    else
                        m_model.disconnectNode();
                });
                l->addWidget(cancel);
                // sync() uses m_syncCancel without a null test, so exactly the syncing page has to
                // be built with both flags set.
                if (syncing)
                    m_syncCancel = cancel;
            }
            return w;
        };
        m_controlPages[int(C::syncing)] =
            busy(SystemColors::orange(), tr("Syncing..."), SystemColors::orange(), true, true);
        m_controlPages[int(C::connecting)] = busy(SystemColors::accent(palette()), tr("Connecting..."),
                                                  SystemColors::secondary(palette()), true, false);
        // Until the tunnel service confirms the stop: no Connect for what still runs.
        m_controlPages[int(C::disconnecting)] = busy(SystemColors::accent(palette()), tr("Disconnecting..."),
                                                     SystemColors::secondary(palette()), false, false);
        // Reads the same as the connecting page but has no cancel button, so in this state the
        // header offers nothing to click besides Back.
        m_controlPages[int(C::preparing)] = busy(SystemColors::accent(palette()), tr("Connecting..."),
                                                 SystemColors::secondary(palette()), false, false);
        // A state without a control still needs a page to switch to; an empty widget fixed at 0 by
        // 0 serves as one that draws nothing.
        m_controlPages[int(C::none)] = new QWidget(m_control);
        m_controlPages[int(C::none)]->setFixedSize(0, 0);
        auto *connectButton =
            labelledButton(HoverStyle::prominent, QStringLiteral("link"), tr("Connect"), m_control, "detailConnect");
        connectButton->setTintColor(SystemColors::accent(palette()));
        connectButton->setContentsMargins(16, 8, 16, 8);
        connect(connectButton, &QAbstractButton::clicked, this, [this] { m_model.connectNode(); });
        m_controlPages[int(C::connect)] = wrapCentered(connectButton, m_control);
        auto *add = labelledButton(HoverStyle::bordered, QStringLiteral("plus"), tr("Add"), m_control, "detailAdd");
        add->setContentsMargins(16, 8, 16, 8);
        // Add runs the same model call as Connect; the two pages differ in look and text, and the
        // difference in outcome, if one is needed, is up to connectNode().
        connect(add, &QAbstractButton::clicked, this, [this] { m_model.connectNode(); });
        m_controlPages[int(C::add)] = wrapCentered(add, m_control);
        for (QWidget *p : m_controlPages)
            m_control->addWidget(p);
        fitStackToCurrentPage(m_control);
        // An invitation is answered in its own card, so the whole control stack is hidden for it.
        // The pages are still built, because sync() selects one for invitations too.
        m_control->setVisible(!node.isInvite);
    }
    header->addWidget(m_control);
    page->addLayout(header);

    // The banners start with empty text. Their callbacks only tell the model to drop the message;
    // sync() sets the text and visibility from the model's optional strings.
    m_hostedError = new ErrorBannerV({}, [this] { m_model.dismissHostedError(); }, this);
    m_hostedError->setObjectName(QStringLiteral("hostedError"));
    page->addWidget(m_hostedError);
    m_vpnError = new ErrorBannerV({}, [this] { m_model.dismissVpnError(); }, this);
    m_vpnError->setObjectName(QStringLiteral("vpnError"));
    page->addWidget(m_vpnError);
    m_success = new SuccessBannerV({}, [this] { m_model.dismissSuccess(); }, this);
    m_success->setObjectName(QStringLiteral("successBanner"));
    page->addWidget(m_success);

    auto *scroll = new QScrollArea(this);
    // Tab stops at the controls inside, which scroll into view; the area shows no focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    // The body takes the width of the viewport, which goes with the horizontal scroll bar being
    // off: the cards adapt to the width and only the height scrolls.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("nodeDetailBody"));
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(20, 8, 20, 20);
    col->setSpacing(16);
    // An invitation shows its card and nothing else. The title, routing and access control members
    // are then not created, which is the case the tests in sync() cover.
    if (node.isInvite) {
        col->addWidget(buildInvitationCard(body));
    } else {
        col->addWidget(buildInfoCard(body));
        // Each optional card asks the model once. When one of these answers can change during the
        // life of the page, a changed signal alone does not make the card appear or vanish.
        if (m_model.showsRouting())
            col->addWidget(buildRoutingCard(body));
        if (m_model.showsPendingApproval())
            col->addWidget(buildPendingCard(body));
        if (m_model.showsLock())
            col->addWidget(buildLockCard(body));
        if (m_model.showsAccessControl())
            col->addWidget(buildACLCard(body));
        if (m_model.showsDelete()) {
            auto *row = new QHBoxLayout;
            row->addStretch(1);
            auto *del = labelledButton(HoverStyle::destructive, QStringLiteral("trash"), tr("Delete"), body,
                                       "detailDelete");
            connect(del, &QAbstractButton::clicked, this, [this] { m_model.deleteNode(); });
            row->addWidget(del);
            col->addLayout(row);
        }
    }
    // Takes up the height left over, so a short set of cards stays at the top instead of being
    // spread over the viewport.
    col->addStretch(1);
    scroll->setWidget(body);
    page->addWidget(scroll, 1);
}

// Card with the name, badges and facts about the node. Apart from the title stack, which sync()
// switches and fills, its rows are written once from the node as it is now.
QWidget *NodeDetailV::buildInfoCard(QWidget *parent) {
    const HostedNode &node = m_model.node();
    auto *box = card(parent, "infoCard");
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(8, 8, 8, 8);
    col->setSpacing(10);

    // Two pages share the title's place: the name with its badges, and the rename editor. sync()
    // picks one by isRenaming(), so the buttons only change model state and do not switch the
    // stack themselves.
    m_title = new QStackedWidget(box);
    m_nameDisplay = new QWidget(m_title);
    auto *display = new QHBoxLayout(m_nameDisplay);
    display->setContentsMargins(0, 0, 0, 0);
    display->setSpacing(8);
    auto *name = plainLabel(node.name, m_nameDisplay, "detailName");
    name->setFont(TextStyles::headline(font()));
    display->addWidget(name);
    if (m_model.showsRenameButton()) {
        auto *rename = new HoverButton(HoverStyle::plain, {}, m_nameDisplay);
        rename->setObjectName(QStringLiteral("detailRename"));
        rename->setSymbol(QStringLiteral("pencil"), 11);
        rename->setToolTip(tr("Rename"));
        connect(rename, &QAbstractButton::clicked, this, [this] { m_model.startRename(); });
        display->addWidget(rename);
    }
    if (node.isSharedByOthers()) {
        auto *shared = symbolLabel(QStringLiteral("person.2.fill"), SystemColors::blue(), m_nameDisplay, 10);
        shared->setObjectName(QStringLiteral("detailShared"));
        shared->setToolTip(tr("Shared node"));
        display->addWidget(shared);
    }
    if (node.isOfficial()) {
        // "vip2" gives a red badge, "vip" an orange one and any other type of an official node a
        // green one. The badge text is the type in capitals, so "vip2" reads VIP2.
        const QColor c = node.nodeType == QLatin1String("vip2")  ? SystemColors::red()
                         : node.nodeType == QLatin1String("vip") ? SystemColors::orange()
                                                                 : SystemColors::green();
        display->addWidget(new TextBadge({}, node.nodeType.toUpper(), c, m_nameDisplay));
    }
    // The status is optional, and an unset one compares unequal to both texts, so such a node gets
    // neither badge.
    if (node.status == QLatin1String("pending"))
        display->addWidget(new TextBadge({}, tr("Pending"), SystemColors::orange(), m_nameDisplay));
    if (node.status == QLatin1String("locked"))
        display->addWidget(new TextBadge({}, tr("Locked"), SystemColors::red(), m_nameDisplay));
    display->addStretch(1);

    m_renameEditor = new QWidget(m_title);
    auto *editor = new QHBoxLayout(m_renameEditor);
    editor->setContentsMargins(0, 0, 0, 0);
    editor->setSpacing(8);
    m_editName = new QLineEdit(m_renameEditor);
    m_editName->setObjectName(QStringLiteral("renameField"));
    m_editName->setPlaceholderText(tr("Node name"));
    m_editName->setFont(TextStyles::headline(font()));
    // textEdited fires for user input only. The setText() in sync() therefore does not come back
    // to the model as an edit.
    connect(m_editName, &QLineEdit::textEdited, this, [this](const QString &t) { m_model.setEditName(t); });
    // Return runs the same commit as the confirm button but is not held back when that button is
    // disabled, so commitRename() can be called with a blank draft.
    connect(m_editName, &QLineEdit::returnPressed, this, [this] { m_model.commitRename(); });
    editor->addWidget(m_editName, 1);
    m_renameConfirm = new HoverButton(HoverStyle::prominent, {}, m_renameEditor);
    m_renameConfirm->setObjectName(QStringLiteral("renameConfirm"));
    m_renameConfirm->setSymbol(QStringLiteral("checkmark"));
    m_renameConfirm->setTintColor(SystemColors::accent(palette()));
    connect(m_renameConfirm, &QAbstractButton::clicked, this, [this] { m_model.commitRename(); });
    editor->addWidget(m_renameConfirm);
    auto *cancel = new HoverButton(HoverStyle::plain, {}, m_renameEditor);
    cancel->setObjectName(QStringLiteral("renameCancel"));
    cancel->setSymbol(QStringLiteral("xmark"));
    connect(cancel, &QAbstractButton::clicked, this, [this] { m_model.cancelRename(); });
    editor->addWidget(cancel);
    m_title->addWidget(m_nameDisplay);
    m_title->addWidget(m_renameEditor);
    fitStackToCurrentPage(m_title);
    col->addWidget(m_title);
    col->addWidget(hDivider(box));
    col->addWidget(
        infoRow(QStringLiteral("bolt.shield"), SystemColors::blue(), tr("Protocol"), QStringLiteral("WireGuard"), box,
                "protocolRow"));
    // Official nodes show the model's location text and no server row. Other nodes show the
    // server, plus a location row only when a country code is known: for geoCC "de" and geoCity
    // "Berlin" that is the flag followed by "DE Berlin".
    if (node.isOfficial()) {
        col->addWidget(infoRow(QStringLiteral("globe"), SystemColors::green(), tr("Location"), m_model.locationText(),
                               box, "locationRow"));
    } else {
        auto *server = infoRow(QStringLiteral("server.rack"), SystemColors::secondary(palette()), tr("Server"),
                               m_model.serverText(), box, "serverRow", true);
        col->addWidget(server);
        if (node.geoCC && !node.geoCC->isEmpty())
            col->addWidget(infoRow(QStringLiteral("globe"), SystemColors::green(), tr("Location"),
                                   node.flagEmoji() + QLatin1Char(' ') + node.geoCC->toUpper() + QLatin1Char(' ') +
                                       node.geoCity.value_or(QString()),
                                   box, "locationRow"));
    }
    // Only the exact text "online" counts as online and turns dot and value green; any other value
    // is gray. The value itself is shown as stored, without translation.
    const bool online = node.online == QLatin1String("online");
    const QColor onlineColor = online ? SystemColors::green() : SystemColors::gray();
    auto *onlineRow = new QWidget(box);
    onlineRow->setObjectName(QStringLiteral("onlineRow"));
    auto *ol = new QHBoxLayout(onlineRow);
    ol->setContentsMargins(0, 0, 0, 0);
    ol->setSpacing(8);
    auto *dotFrame = new QWidget(onlineRow);
    // The frame is 16 wide and the dot 8, so centring leaves 4 on each side.
    dotFrame->setFixedWidth(16);
    auto *df = new QHBoxLayout(dotFrame);
    df->setContentsMargins(0, 0, 0, 0);
    df->addWidget(new ConnDot(onlineColor, 8, dotFrame), 0, Qt::AlignCenter);
    ol->addWidget(dotFrame);
    ol->addWidget(captionLabel(tr("Online"), onlineRow));
    ol->addStretch(1);
    auto *onlineValue = plainLabel(node.online, onlineRow, "value");
    onlineValue->setFont(TextStyles::callout(font()));
    setForeground(onlineValue, onlineColor);
    ol->addWidget(onlineValue);
    col->addWidget(onlineRow);
    // The row needs a status that is set, and official nodes have none. Here "locked" is red with
    // a lock symbol, "pending" is orange and every other value green; the raw status text is shown
    // in each case.
    if (node.status && !node.isOfficial()) {
        const bool locked = *node.status == QLatin1String("locked");
        const QColor c = locked ? SystemColors::red()
                         : *node.status == QLatin1String("pending") ? SystemColors::orange()
                                                                    : SystemColors::green();
        col->addWidget(infoRow(locked ? QStringLiteral("lock.fill") : QStringLiteral("checkmark.shield"), c,
                               tr("Status"), *node.status, box, "statusRow"));
    }
    return box;
}

// Card for choosing between the full tunnel and custom ports. It creates the picker, the port
// field and an empty hint layout; syncRouting() then sets the checked segment, colours, texts and
// visibility.
QWidget *NodeDetailV::buildRoutingCard(QWidget *parent) {
    auto *box = card(parent, "routingCard");
    // Doubles as the sign that the card exists: sync() calls syncRouting() only when m_routing is
    // set.
    m_routing = box;
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(8, 8, 8, 8);
    col->setSpacing(10);
    auto *head = new QHBoxLayout;
    m_routingIcon = new QLabel(box);
    head->addWidget(m_routingIcon);
    head->addWidget(headerTitle(tr("Routing"), box));
    head->addStretch(1);
    col->addLayout(head);

    auto *picker = new QWidget(box);
    picker->setObjectName(QStringLiteral("routePicker"));
    picker->setAccessibleName(tr("Routing"));
    auto *pl = new QHBoxLayout(picker);
    pl->setContentsMargins(0, 0, 0, 0);
    pl->setSpacing(0);
    auto *group = new QButtonGroup(picker);
    group->setExclusive(true);
    // The order is relied on elsewhere: syncRouting() takes index 0 for the full tunnel and index
    // 1 for custom ports. Reordering the pairs without changing it would check the wrong segment.
    const std::pair<HostedRouteMode, QString> modes[] = {{HostedRouteMode::fullTunnel, tr("Full Tunnel")},
                                                         {HostedRouteMode::sshOnly, tr("Custom Port")}};
    for (const auto &[mode, text] : modes) {
        // syncRouting() casts each entry of m_routeButtons back to this exact type with
        // static_cast, which is not checked at run time, so the list may hold no other kind of
        // button.
        auto *b = new WithFocusRing<QPushButton>(text, picker);
        b->setObjectName(mode == HostedRouteMode::fullTunnel ? QStringLiteral("routeFull")
                                                             : QStringLiteral("routeSSH"));
        b->setCheckable(true);
        group->addButton(b);
        pl->addWidget(b, 1);
        m_routeButtons << b;
        connect(b, &QAbstractButton::clicked, this, [this, mode] {
            // A click that arrives while sync() is writing to the widgets is not taken as a choice
            // by the user. setChecked() itself emits toggled and not clicked, so it does not reach
            // this slot.
            if (!m_syncing)
                m_model.setRouteMode(mode);
        });
    }
    col->addWidget(picker);

    // Everything that matters for custom ports only sits in this one widget, so syncRouting() can
    // show or hide label, field and hints together.
    m_portsArea = new QWidget(box);
    m_portsArea->setObjectName(QStringLiteral("portsArea"));
    auto *pa = new QVBoxLayout(m_portsArea);
    pa->setContentsMargins(0, 0, 0, 0);
    pa->setSpacing(8);
    m_routeLabel = plainLabel({}, m_portsArea, "routeLabel");
    QFont semibold = TextStyles::caption(font());
    semibold.setWeight(QFont::DemiBold);
    m_routeLabel->setFont(semibold);
    setForeground(m_routeLabel, SystemColors::green());
    pa->addWidget(m_routeLabel);
    auto *fieldRow = new QHBoxLayout;
    fieldRow->setSpacing(8);
    m_ports = new QLineEdit(m_portsArea);
    m_ports->setObjectName(QStringLiteral("portsField"));
    m_ports->setMaximumWidth(180);
    const QString hint = tr("Default: 22 · Comma-separated port numbers");
    m_ports->setAccessibleName(hint);
    // Only what the user types: a text set by the page is no edit.
    connect(m_ports, &QLineEdit::textEdited, this, [this](const QString &t) { m_model.editCustomPorts(t); });
    fieldRow->addWidget(m_ports);
    fieldRow->addWidget(captionLabel(hint, m_portsArea));
    fieldRow->addStretch(1);
    pa->addLayout(fieldRow);
    m_hints = new QVBoxLayout;
    m_hints->setSpacing(4);
    pa->addLayout(m_hints);
    col->addWidget(m_portsArea);
    return box;
}

// Card for a node that is still an invitation: who sent it, if known, and the two answers. Both
// buttons go straight to the model; nothing in the card is updated afterwards.
QWidget *NodeDetailV::buildInvitationCard(QWidget *parent) {
    const HostedNode &node = m_model.node();
    auto *box = card(parent, "invitationCard");
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(8, 8, 8, 8);
    col->setSpacing(12);
    auto *head = new QHBoxLayout;
    head->addWidget(symbolLabel(QStringLiteral("envelope.badge"), SystemColors::blue(), box));
    head->addWidget(headerTitle(tr("Node Invitation"), box));
    head->addStretch(1);
    col->addLayout(head);
    // The owner row is left out when the ID is unset or empty, so no "Invited by" stands without a
    // value.
    if (node.ownerUid && !node.ownerUid->isEmpty()) {
        auto *row = new QHBoxLayout;
        row->setSpacing(6);
        row->addWidget(captionLabel(tr("Invited by"), box));
        auto *owner = plainLabel(*node.ownerUid, box, "invitedBy");
        // The system's fixed font comes with its own size; taking over the caption's point size
        // keeps the ID level with the label beside it.
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(TextStyles::caption(font()).pointSizeF());
        owner->setFont(mono);
        owner->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(owner);
        row->addStretch(1);
        col->addLayout(row);
    }
    auto *answers = new QHBoxLayout;
    answers->setSpacing(12);
    auto *accept = labelledButton(HoverStyle::prominent, QStringLiteral("checkmark.circle"), tr("Accept"), box,
                                  "detailAccept");
    accept->setTintColor(SystemColors::accent(palette()));
    connect(accept, &QAbstractButton::clicked, this, [this] { m_model.accept(); });
    auto *decline = labelledButton(HoverStyle::destructive, QStringLiteral("xmark.circle"), tr("Decline"), box,
                                   "detailDecline");
    connect(decline, &QAbstractButton::clicked, this, [this] { m_model.decline(); });
    // Equal stretch factors share the spare width evenly between the two answers.
    answers->addWidget(accept, 1);
    answers->addWidget(decline, 1);
    col->addLayout(answers);
    return box;
}

// Card for a node waiting for approval. It is laid out like the invitation card, but its answers
// run approve() and reject() rather than accept() and decline().
QWidget *NodeDetailV::buildPendingCard(QWidget *parent) {
    auto *box = card(parent, "pendingCard");
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(8, 8, 8, 8);
    col->setSpacing(12);
    auto *head = new QHBoxLayout;
    head->addWidget(symbolLabel(QStringLiteral("clock.badge.questionmark"), SystemColors::orange(), box));
    head->addWidget(headerTitle(tr("Pending Approval"), box));
    head->addStretch(1);
    col->addLayout(head);
    auto *answers = new QHBoxLayout;
    answers->setSpacing(12);
    auto *approve = labelledButton(HoverStyle::prominent, QStringLiteral("checkmark.circle"), tr("Approve"), box,
                                   "detailApprove");
    approve->setTintColor(SystemColors::accent(palette()));
    connect(approve, &QAbstractButton::clicked, this, [this] { m_model.approve(); });
    auto *reject = labelledButton(HoverStyle::destructive, QStringLiteral("xmark.circle"), tr("Reject"), box,
                                  "detailReject");
    connect(reject, &QAbstractButton::clicked, this, [this] { m_model.reject(); });
    answers->addWidget(approve, 1);
    answers->addWidget(reject, 1);
    col->addLayout(answers);
    return box;
}

// The lock state is read once, and symbol, text and button all follow from it: a locked node
// offers Unlock, an active one Lock. Both buttons call toggleLock(); only their object names,
// texts and styles differ.
QWidget *NodeDetailV::buildLockCard(QWidget *parent) {
    const bool locked = m_model.isLocked();
    auto *box = card(parent, "lockCard");
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(8, 8, 8, 8);
    row->addWidget(symbolLabel(locked ? QStringLiteral("lock.fill") : QStringLiteral("lock.open"),
                               locked ? SystemColors::red() : SystemColors::green(), box));
    auto *text = plainLabel(locked ? tr("Node is locked") : tr("Node is active"), box, "lockState");
    text->setFont(TextStyles::subheadline(font()));
    row->addWidget(text);
    row->addStretch(1);
    auto *toggle = locked ? labelledButton(HoverStyle::bordered, QStringLiteral("lock.open"), tr("Unlock"), box,
                                           "detailUnlock")
                          : labelledButton(HoverStyle::destructive, QStringLiteral("lock"), tr("Lock"), box,
                                           "detailLock");
    connect(toggle, &QAbstractButton::clicked, this, [this] { m_model.toggleLock(); });
    row->addWidget(toggle);
    return box;
}

// Card listing the users with access, with a field to add one. The rows, the count, the error and
// the empty note are filled by syncACL(), so a list that arrives later needs no new card.
QWidget *NodeDetailV::buildACLCard(QWidget *parent) {
    auto *box = card(parent, "aclCard");
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(8, 8, 8, 8);
    col->setSpacing(8);
    auto *head = new QHBoxLayout;
    head->addWidget(symbolLabel(QStringLiteral("person.badge.key"), SystemColors::blue(), box));
    head->addWidget(headerTitle(tr("Access Control"), box));
    head->addStretch(1);
    // Has two more uses besides showing the count: sync() takes it as the sign that this card
    // exists, and syncACL() uses its parent as the parent of new rows. It must stay a direct child
    // of the box.
    m_aclCount = captionLabel({}, box, "aclCount");
    head->addWidget(m_aclCount);
    col->addLayout(head);
    col->addWidget(hDivider(box));
    m_aclError = new QWidget(box);
    m_aclError->setObjectName(QStringLiteral("aclError"));
    auto *er = new QHBoxLayout(m_aclError);
    er->setContentsMargins(0, 4, 0, 4);
    er->setSpacing(6);
    er->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), SystemColors::orange(), m_aclError));
    m_aclErrorText = captionLabel({}, m_aclError, "aclErrorText");
    m_aclErrorText->setWordWrap(true);
    er->addWidget(m_aclErrorText, 1);
    col->addWidget(m_aclError);
    m_aclEmpty = captionLabel(tr("No users added"), box, "aclEmpty");
    m_aclEmpty->setContentsMargins(0, 4, 0, 4);
    col->addWidget(m_aclEmpty);
    m_aclRows = new QVBoxLayout;
    m_aclRows->setSpacing(0);
    col->addLayout(m_aclRows);
    col->addWidget(hDivider(box));
    auto *add = new QHBoxLayout;
    m_aclField = new QLineEdit(box);
    m_aclField->setObjectName(QStringLiteral("aclField"));
    m_aclField->setPlaceholderText(tr("VeskID"));
    connect(m_aclField, &QLineEdit::textEdited, this, [this](const QString &t) { m_model.setNewACLUid(t); });
    // Return and the plus button both run addACLUser(). The button's disabled state does not stop
    // Return.
    connect(m_aclField, &QLineEdit::returnPressed, this, [this] { m_model.addACLUser(); });
    add->addWidget(m_aclField, 1);
    m_aclAdd = new HoverButton(HoverStyle::bordered, {}, box);
    m_aclAdd->setObjectName(QStringLiteral("aclAdd"));
    m_aclAdd->setSymbol(QStringLiteral("plus"));
    connect(m_aclAdd, &QAbstractButton::clicked, this, [this] { m_model.addACLUser(); });
    add->addWidget(m_aclAdd);
    col->addLayout(add);
    return box;
}

// Writes the model's state into the widgets, after construction and on each changed signal. Most
// setters run only when the value differs, which saves relayouts and, for the text fields, leaves
// the cursor alone while the user types. m_syncing is raised for the whole pass, so an early
// return added here would leave route clicks ignored.
void NodeDetailV::sync() {
    m_syncing = true;
    const NodeDetailModel &m = m_model;
    // An unset message hides the banner and leaves its old text in place; a set message shows it,
    // even if the string is empty.
    auto showBanner = [this](DismissibleBannerV *b, const std::optional<QString> &msg) {
        if (msg && b->msg() != *msg)
            b->setMsg(*msg);
        // isVisibleTo() answers whether the banner would be visible if the page were. Plain
        // isVisible() is false for all children until the page is shown, so the first sync() would
        // compare against the wrong state.
        if (b->isVisibleTo(this) != msg.has_value())
            b->setVisible(msg.has_value());
    };
    showBanner(m_hostedError, m.hostedError());
    showBanner(m_vpnError, m.vpnError());
    showBanner(m_success, m.successMsg());
    QWidget *want = m_controlPages[int(m.control())];
    if (m_control->currentWidget() != want)
        m_control->setCurrentWidget(want);
    // Visibility is measured against the cancel button's own page, as that page may not be the
    // current one in the stack. Against the whole page, the button would count as hidden whenever
    // another control is shown.
    if (m_syncCancel->isVisibleTo(m_controlPages[int(NodeDetailModel::Control::syncing)]) != m.isPeerSyncing())
        m_syncCancel->setVisible(m.isPeerSyncing());
    if (m_title) {
        QWidget *title = m.isRenaming() ? m_renameEditor : m_nameDisplay;
        // Focus moves to the field only at the moment the editor opens. Doing it on every pass
        // would pull the focus back each time the model changes during a rename.
        if (m_title->currentWidget() != title) {
            m_title->setCurrentWidget(title);
            if (m.isRenaming())
                m_editName->setFocus();
        }
        // setText() moves the cursor to the end and clears the undo history, so it must not run
        // for text the user has just typed, which the model already holds.
        if (m_editName->text() != m.editName())
            m_editName->setText(m.editName());
        // Spaces alone do not make a name: a draft of "  " trims to nothing and disables the
        // confirm button.
        const bool confirm = !m.editName().trimmed().isEmpty();
        if (m_renameConfirm->isEnabled() != confirm)
            m_renameConfirm->setEnabled(confirm);
    }
    if (m_routing)
        syncRouting();
    if (m_aclCount)
        syncACL();
    m_syncing = false;
}

// Brings the routing card up to date. Called from sync() only, after the test that the card
// exists.
void NodeDetailV::syncRouting() {
    const NodeDetailModel &m = m_model;
    const bool ssh = m.isSSHOnly();
    const QColor c = ssh ? SystemColors::green() : SystemColors::blue();
    // The pixmap is drawn for the screen's pixel ratio, taken anew on each pass.
    m_routingIcon->setPixmap(Symbols::pixmap(ssh ? QStringLiteral("terminal") : QStringLiteral("globe"), 12, c,
                                             devicePixelRatioF()));
    // Must come before the colouring loop below, which reads isChecked(). Checking one button
    // makes the exclusive group uncheck the other, so both states are right by then.
    QAbstractButton *chosen = m_routeButtons.at(ssh ? 1 : 0);
    if (!chosen->isChecked())
        chosen->setChecked(true);
    // The chosen segment in the accent colour, the other plain; a disabled
    // picker keeps the palette's disabled colours, so it looks disabled. The
    // style draws a button's fill as a gradient up to a third lighter (and
    // a pressed one darker): the texts read on all of it.
    const QPalette page = palette();
    QColor chosenFill = SystemColors::fillUnderWhite(SystemColors::accent(page));
    // lighter(140) raises the colour's brightness by the factor 1.4, the lightest part that white
    // text has to be read on. Each darker(105) step divides the brightness by 1.05, and the cap of
    // 20 steps ends the loop at about 38 percent of the start (1 / 1.05^20), whether or not the
    // contrast is reached by then.
    for (int i = 0; i < 20 && SystemColors::contrast(Qt::white, chosenFill.lighter(140)) < SystemColors::textContrast;
         ++i)
        chosenFill = chosenFill.darker(105);
    const QColor disabledButton = page.color(QPalette::Disabled, QPalette::Button);
    // The ink is chosen against both ends of the disabled button's shading: darker(125) is 80
    // percent of its brightness, lighter(124) is 124 percent.
    const QColor disabledInk = SystemColors::readableOn(SystemColors::disabledText(page),
                                                        {disabledButton.darker(125), disabledButton.lighter(124)},
                                                        SystemColors::disabledContrast + 0.1);
    for (QAbstractButton *b : m_routeButtons) {
        // Each button starts from the page's palette, not from its own, so colours of an earlier
        // pass do not linger on a segment that is no longer chosen.
        QPalette pal = page;
        if (b->isChecked()) {
            // Both groups are set so that the chosen segment keeps its look when the window loses
            // focus.
            for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
                pal.setColor(g, QPalette::Button, chosenFill);
                pal.setColor(g, QPalette::ButtonText, Qt::white);
            }
        }
        pal.setColor(QPalette::Disabled, QPalette::ButtonText, disabledInk);
        b->setPalette(pal);
        // White inside the chosen fill, else a ring that stands out on the plain segment.
        static_cast<WithFocusRing<QPushButton> *>(b)->setFocusRingColor(
            b->isChecked() ? QColor(Qt::white)
                           : SystemColors::readableOn(SystemColors::focusRing(page),
                                                      {page.color(QPalette::Button), page.color(QPalette::Dark)},
                                                      SystemColors::controlContrast));
    }
    // Picker and port field are enabled and disabled together, so ports cannot be edited while the
    // mode is fixed.
    const bool enabled = !m.routingDisabled();
    for (QAbstractButton *b : m_routeButtons)
        if (b->isEnabled() != enabled)
            b->setEnabled(enabled);
    if (m_ports->isEnabled() != enabled)
        m_ports->setEnabled(enabled);
    if (m_portsArea->isVisibleTo(m_routing) != ssh)
        m_portsArea->setVisible(ssh);
    // Skipped while field and draft agree, as they do during typing, so the cursor keeps its
    // place.
    if (m_ports->text() != m.customPortsDraft())
        m_ports->setText(m.customPortsDraft());
    const qint64 id = m.node().id;
    const QString label = HostedVM::routeLabel(id);
    if (m_routeLabel->text() != label)
        m_routeLabel->setText(label);
    const QStringList hints = HostedVM::sshAccessHints(id);
    // The rows are rebuilt only when the hints change. Their text can be selected for copying, and
    // a rebuild on each pass would drop the selection. With no hints at the start both lists are
    // empty and nothing is built.
    if (hints != m_hintsShown) {
        // takeAt() hands over the layout item but leaves the widget as a child of the ports area,
        // so both are deleted. It returns null once the layout is empty, which ends the loop.
        while (QLayoutItem *item = m_hints->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const QString &h : hints) {
            auto *row = new QWidget(m_portsArea);
            row->setObjectName(QStringLiteral("accessHint"));
            auto *l = new QHBoxLayout(row);
            l->setContentsMargins(0, 0, 0, 0);
            l->setSpacing(6);
            const QColor sec = SystemColors::secondary(palette());
            // The space is part of the test: "ssh host" gets the terminal symbol, while a hint
            // starting with "sshd" gets the network one.
            l->addWidget(symbolLabel(h.startsWith(QLatin1String("ssh ")) ? QStringLiteral("terminal")
                                                                          : QStringLiteral("network"),
                                     sec, row, 10));
            auto *t = plainLabel(h, row, "hintText");
            QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            mono.setPointSizeF(TextStyles::caption(font()).pointSizeF());
            t->setFont(mono);
            t->setTextInteractionFlags(Qt::TextSelectableByMouse);
            setForeground(t, sec);
            l->addWidget(t);
            l->addStretch(1);
            m_hints->addWidget(row);
        }
        // Remembered only after the rows are built, so m_hintsShown describes what is on screen.
        m_hintsShown = hints;
    }
}

// Brings the access control card up to date. An error takes precedence: it replaces both the rows
// and the empty note, while the count still reflects the model's list.
void NodeDetailV::syncACL() {
    const NodeDetailModel &m = m_model;
    const QList<ToviAPI::ACLUser> &list = m.hostedVM().aclList();
    // Three users give "3/50".
    const QString count = tr("%1/50").arg(list.size());
    if (m_aclCount->text() != count)
        m_aclCount->setText(count);
    const bool error = m.aclErrorMsg().has_value();
    if (error && m_aclErrorText->text() != *m.aclErrorMsg())
        m_aclErrorText->setText(*m.aclErrorMsg());
    if (m_aclError->isVisibleTo(this) != error)
        m_aclError->setVisible(error);
    // The empty note claims that there are no users, so it is held back while an error is shown.
    const bool empty = !error && list.isEmpty();
    if (m_aclEmpty->isVisibleTo(this) != empty)
        m_aclEmpty->setVisible(empty);
    // During an error the rows are treated as an empty list. With three users loaded and an error
    // set, the rows go, and once the error clears the comparison below differs again and they are
    // rebuilt.
    const QList<ToviAPI::ACLUser> shown = error ? QList<ToviAPI::ACLUser>{} : list;
    if (shown != m_aclShown) {
        // The layout item and its row widget are separate objects, and taking the item out does
        // not delete the row, so each needs its own delete.
        while (QLayoutItem *item = m_aclRows->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        QWidget *box = m_aclCount->parentWidget();
        for (const ToviAPI::ACLUser &u : shown) {
            auto *row = new QWidget(box);
            row->setObjectName(QStringLiteral("aclRow"));
            auto *l = new QHBoxLayout(row);
            l->setContentsMargins(0, 2, 0, 2);
            l->addWidget(symbolLabel(QStringLiteral("person.fill"), SystemColors::secondary(palette()), row, 10));
            auto *uid = plainLabel(u.uid, row, "aclUid");
            QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            mono.setPointSizeF(TextStyles::subheadline(font()).pointSizeF());
            uid->setFont(mono);
            uid->setTextInteractionFlags(Qt::TextSelectableByMouse);
            l->addWidget(uid);
            if (!u.nickname.isEmpty())
                l->addWidget(captionLabel(u.nickname, row, "aclNickname"));
            if (u.pending) {
                auto *badge = new TextBadge({}, tr("Pending"), SystemColors::orange(), row);
                badge->setObjectName(QStringLiteral("aclPending"));
                badge->setToolTip(tr("Invited, not yet accepted"));
                l->addWidget(badge);
            }
            l->addStretch(1);
            auto *remove = new HoverButton(HoverStyle::plain, {}, row);
            remove->setObjectName(QStringLiteral("aclRemove"));
            remove->setSymbol(QStringLiteral("xmark.circle.fill"), 14, SystemColors::withAlpha(SystemColors::red(), 0.7));
            remove->setToolTip(tr("Remove"));
            // The ID is copied into the slot, because u refers to an element of a local list that
            // is gone when the click comes.
            connect(remove, &QAbstractButton::clicked, this, [this, id = u.uid] { m_model.removeACLUser(id); });
            l->addWidget(remove);
            m_aclRows->addWidget(row);
        }
        m_aclShown = shown;
    }
    // Carries changes of the draft made by the model into the field; for typed text both already
    // agree and nothing is written.
    if (m_aclField->text() != m.newACLUid())
        m_aclField->setText(m.newACLUid());
    if (m_aclAdd->isEnabled() != m.addEnabled())
        m_aclAdd->setEnabled(m.addEnabled());
}

// Runs each time the page is shown. Only the first time counts as appear(); later ones, after the
// page was hidden, run reappear(), so work meant for once belongs in the former.
void NodeDetailV::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    m_escape->setActive(true);
    if (!m_appeared) {
        m_appeared = true;
        m_model.appear();
    } else {
        m_model.reappear();
    }
}

// The monitor goes off before the model hears of the disappearance, so no Escape reaches a model
// that has already been told the page is gone.
void NodeDetailV::hideEvent(QHideEvent *e) {
    m_escape->setActive(false);
    m_model.disappear();
    QWidget::hideEvent(e);
}

// True from showEvent() until hideEvent() or destruction, as those are the places here that switch
// the monitor.
bool NodeDetailV::hasKeyMonitor() const { return m_escape->isActive(); }

} // namespace tovi
