/*
 * Builds one list row for a VPN profile and keeps it current without rebuilding it. The
 * constructor creates the widgets for every connection state up front, and state changes then only
 * show, hide or switch them. Clicks go to the model. The model answers with outputChanged, which
 * carries the former output, and apply compares that with the current output to decide which
 * widgets to touch. Progress messages are the exception: setProgress adds and removes their labels
 * as the list grows and shrinks.
 */
#include "ui/detail/widgets/ProfileCardV.h"

#include "ui/detail/widgets/DetailWidgets.h"
#include "ui/detail/widgets/ElidedLabel.h"
#include "ui/main/widgets/ConnWidgets.h"
#include "ui/main/widgets/ControlInks.h"
#include "ui/main/widgets/LayoutHelpers.h"
#include "ui/main/widgets/LoadingViews.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TextStyles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace tovi {

// The tap callback goes to the TapCard base, and the model is built before any widget exists. The
// widget pointers have no initializers in the class, so apply must not run until the whole body
// below has assigned them.
ProfileCardV::ProfileCardV(const VPNProfile &profile, MainVM &vm, AppState &appState, std::function<void()> onTap,
                           QWidget *parent)
    : TapCard(std::move(onTap), parent), m_model(profile, vm, appState, this) {
    setObjectName(QStringLiteral("profileCard"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(10);

    m_badge = new ProtocolBadge(this);
    m_badge->setObjectName(QStringLiteral("protocolBadge"));
    row->addWidget(m_badge);

    auto *col = new QVBoxLayout;
    col->setSpacing(2);
    m_name = new ElidedLabel({}, this);
    m_name->setObjectName(QStringLiteral("cardName"));
    m_name->setFont(TextStyles::subheadlineSemibold(font()));
    col->addWidget(m_name);

    const QFont caption = TextStyles::caption(font());
    const QColor secondary = SystemColors::secondary(palette());
    // Labels start as children of the row, but adding one to a layout installed on another widget
    // moves it under that widget. The separator, for example, ends up inside m_idleLine and is
    // hidden together with it. The lambda captures locals by reference and is only usable during
    // construction.
    auto secondaryLabel = [&](const QString &text, const char *name) {
        auto *l = plainLabel(text, this, name);
        l->setFont(caption);
        setForeground(l, secondary);
        return l;
    };

    m_idleLine = new QWidget(this);
    auto *idle = new QHBoxLayout(m_idleLine);
    idle->setContentsMargins(0, 0, 0, 0);
    idle->setSpacing(4);
    m_address = new ElidedLabel({}, m_idleLine);
    m_address->setObjectName(QStringLiteral("cardAddress"));
    m_address->setFont(caption);
    setForeground(m_address, secondary);
    // With stretch 0 here and the stretch item at the end of the line, spare width collects on the
    // right and the bullet and routing text stay next to the address.
    idle->addWidget(m_address, 0);
    idle->addWidget(secondaryLabel(QStringLiteral("•"), "cardAddressSeparator"));
    m_routing = secondaryLabel({}, "cardRouting");
    idle->addWidget(m_routing);
    idle->addStretch(1);
    col->addWidget(m_idleLine);

    m_disconnectingLine = secondaryLabel(tr("Disconnecting..."), "cardDisconnecting");
    col->addWidget(m_disconnectingLine);

    m_connectedLine = new QWidget(this);
    auto *on = new QHBoxLayout(m_connectedLine);
    on->setContentsMargins(0, 0, 0, 0);
    on->setSpacing(4);
    on->addWidget(new ConnDot(SystemColors::green(), 6, m_connectedLine));
    m_traffic = new ConnTrafficText(m_connectedLine);
    m_traffic->setObjectName(QStringLiteral("cardTraffic"));
    on->addWidget(m_traffic);
    m_noReply = secondaryLabel(VPNConn::noReplyText(), "cardNoReply");
    on->addWidget(m_noReply);
    m_separator = secondaryLabel(QStringLiteral("•"), "cardDurationSeparator");
    on->addWidget(m_separator);
    // Starts with an invalid time. The real start time arrives through apply once the model has
    // one.
    m_duration = new ConnDurationText(QDateTime(), m_connectedLine);
    m_duration->setObjectName(QStringLiteral("cardDuration"));
    on->addWidget(m_duration);
    on->addStretch(1);
    col->addWidget(m_connectedLine);
    // Stretch 1 gives the spare width of the row to the text column, which keeps the control at
    // the right edge.
    row->addLayout(col, 1);

    m_controls = new QStackedWidget(this);
    // Names the stack to the base class as the control area, so that a release on it does not also
    // run the row's tap callback.
    setTapControls(m_controls);
    m_controls->setObjectName(QStringLiteral("cardControl"));
    // Maximum makes the size hint the upper limit for the width: the stack may shrink but does not
    // take room from the text column.
    m_controls->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);

    auto *connectButton = new HoverButton(HoverStyle::bordered, tr("Connect"), m_controls);
    connectButton->setObjectName(QStringLiteral("cardConnect"));
    connectButton->setSymbol(QStringLiteral("link"), 12);
    connectButton->setLabelFont(TextStyles::captionMedium(font()));
    connectButton->setLabelColor(SystemColors::tintText(SystemColors::green(), palette()));
    connect(connectButton, &QAbstractButton::clicked, this, [this] { m_model.connectProfile(); });
    m_connectPage = wrapCentered(connectButton, m_controls);

    m_connectingPage = new QWidget(m_controls);
    auto *busy = new QHBoxLayout(m_connectingPage);
    busy->setContentsMargins(0, 0, 0, 0);
    busy->setSpacing(6);
    m_progressCol = new QVBoxLayout;
    m_progressCol->setSpacing(2);
    m_progressCol->setAlignment(Qt::AlignCenter);
    auto *spinner = new LoadingLemniscateBloomV(20, rowGlyph(SystemColors::accent(palette()), palette()), 2.4, m_connectingPage);
    // The spinner has to be the first item in this column, because setProgress treats everything
    // from index 1 on as a message label.
    m_progressCol->addWidget(spinner, 0, Qt::AlignHCenter);
    busy->addLayout(m_progressCol);
    auto *cancel = new HoverButton(HoverStyle::plain, {}, m_connectingPage);
    cancel->setObjectName(QStringLiteral("cardCancel"));
    cancel->setSymbol(QStringLiteral("xmark.circle.fill"), 22, SystemColors::secondary(palette()));
    cancel->setToolTip(tr("Cancel"));
    // Cancelling an attempt uses the same model call as Disconnect, so there is no separate cancel
    // path to maintain.
    connect(cancel, &QAbstractButton::clicked, this, [this] { m_model.disconnectProfile(); });
    busy->addWidget(cancel, 0, Qt::AlignVCenter);

    auto *disconnectButton = new ConnIconButton(44, m_controls);
    disconnectButton->setObjectName(QStringLiteral("cardDisconnect"));
    disconnectButton->setToolTip(tr("Disconnect"));
    connect(disconnectButton, &QAbstractButton::clicked, this, [this] { m_model.disconnectProfile(); });
    m_disconnectPage = wrapCentered(disconnectButton, m_controls);

    // Neither Connect nor Cancel: the stop is asked for, its end is the service's.
    m_disconnectingPage = wrapCentered(
        new LoadingLemniscateBloomV(20, rowGlyph(SystemColors::accent(palette()), palette()), 2.4, m_controls), m_controls);

    m_controls->addWidget(m_connectPage);
    m_controls->addWidget(m_connectingPage);
    m_controls->addWidget(m_disconnectPage);
    m_controls->addWidget(m_disconnectingPage);
    fitStackToCurrentPage(m_controls);
    row->addWidget(m_controls);

    // Only the former output travels with the signal. apply reads the new one from
    // m_model.output(), so the model must have stored it before emitting.
    connect(&m_model, &ProfileCardModel::outputChanged, this,
            [this](const ProfileCardOutput &previous) { apply(previous, false); });
    // Passes the current output as the previous one. The comparisons then find no difference, and
    // the initial flag is what makes each block run and fill its widgets.
    apply(m_model.output(), true);
}

// Gives the page showing at the moment, so the result differs after a state change and should be
// fetched anew.
QWidget *ProfileCardV::control() const { return m_controls->currentWidget(); }

// Touches no widget itself: the row follows when the model reports a changed output.
void ProfileCardV::setProfile(const VPNProfile &profile) { m_model.setProfile(profile); }

// Touches only the children whose part of the output changed, so a traffic
// tick redraws the traffic text of one row and nothing else.
void ProfileCardV::apply(const ProfileCardOutput &previous, bool initial) {
    const ProfileCardOutput &o = m_model.output();
    // Decides whether a block runs and counts it. A tick that alters only trafficParts adds 1 to
    // m_updates, while the initial pass runs all ten blocks and leaves the counter at 0. The count
    // is per block, not per widget: a state change adds 1 although it sets four widgets.
    auto changed = [&](bool differs) {
        if (!differs && !initial)
            return false;
        if (!initial)
            ++m_updates;
        return true;
    };
    using State = ProfileCardOutput::State;
    // The member is declared as a QLabel, but the constructor stores a ProtocolBadge in it, which
    // is what makes the static_cast valid. Changing the type created there would break this line.
    if (changed(o.isOpenVPN != previous.isOpenVPN || o.badgeText != previous.badgeText))
        static_cast<ProtocolBadge *>(m_badge)->setProtocol(o.badgeText, o.isOpenVPN ? SystemColors::teal()
                                                                                    : SystemColors::blue());
    if (changed(o.name != previous.name))
        m_name->setFullText(o.name);
    const bool connected = o.state == State::connected;
    const bool disconnecting = o.state == State::disconnecting;
    // Connecting falls under the idle line, so the address and routing stay readable beside the
    // progress messages. Only connected and disconnecting replace that line.
    if (changed(o.state != previous.state)) {
        m_idleLine->setVisible(!connected && !disconnecting);
        m_disconnectingLine->setVisible(disconnecting);
        m_connectedLine->setVisible(connected);
        m_controls->setCurrentWidget(connected                      ? m_disconnectPage
                                     : o.state == State::connecting ? m_connectingPage
                                     : disconnecting                ? m_disconnectingPage
                                                                    : m_connectPage);
    }
    // The two texts take turns inside the connected line. Setting them in another state shows
    // nothing, since their parent line is hidden then.
    if (changed(o.noReply != previous.noReply)) {
        m_traffic->setVisible(!o.noReply);
        m_noReply->setVisible(o.noReply);
    }
    if (changed(o.serverAddress != previous.serverAddress)) {
        // The text must be set before the minimum width below, which is derived from the size hint
        // of the new text. A hint of 140 gives a minimum of 140, while a hint of 320 is capped at
        // 200.
        m_address->setFullText(o.serverAddress);
        // The address keeps its width (up to a point) before the progress
        // lines beside it get theirs.
        m_address->setMinimumWidth(std::min(m_address->sizeHint().width(), maxAddressWidth));
    }
    if (changed(o.routingLabel != previous.routingLabel))
        m_routing->setText(o.routingLabel);
    if (changed(o.progressMsgs != previous.progressMsgs))
        setProgress(o.progressMsgs);
    if (changed(o.trafficParts != previous.trafficParts))
        m_traffic->setParts(o.trafficParts);
    if (changed(o.showsSeparator != previous.showsSeparator))
        m_separator->setVisible(o.showsSeparator);
    // Without a start time the text is hidden and also reset to an invalid time, so the time of an
    // earlier connection does not linger in it.
    if (changed(o.connectedAt != previous.connectedAt)) {
        m_duration->setVisible(o.connectedAt.has_value());
        m_duration->setConnectedAt(o.connectedAt.value_or(QDateTime()));
    }
}

// Makes the number of labels match the number of messages, then writes all the texts. An empty
// list removes every label and leaves the spinner alone.
void ProfileCardV::setProgress(const QStringList &msgs) {
    // Item 0 is the spinner; one label per message follows, reused in place.
    QFont small = font();
    small.setPixelSize(10);
    // Trims from the end, where count() - 1 is the number of labels. Going from three messages to
    // one, the count falls from 4 to 2 and the first label survives for reuse.
    while (m_progressCol->count() - 1 > msgs.size()) {
        // takeAt only detaches the layout item. The label and the item are separate objects, and
        // both have to be deleted here.
        QLayoutItem *item = m_progressCol->takeAt(m_progressCol->count() - 1);
        delete item->widget();
        delete item;
    }
    for (int i = 0; i < msgs.size(); ++i) {
        ElidedLabel *label = nullptr;
        // With one label present and three messages, count() is 2: message 0 reuses the item at
        // index 1, and messages 1 and 2 each append a new label.
        if (i + 1 < m_progressCol->count()) {
            // The cast holds because items after the spinner are added only by the branch below,
            // which creates ElidedLabel objects.
            label = static_cast<ElidedLabel *>(m_progressCol->itemAt(i + 1)->widget());
        } else {
            label = new ElidedLabel({}, m_connectingPage);
            label->setObjectName(QStringLiteral("cardProgress"));
            label->setFont(small);
            label->setAlignment(Qt::AlignHCenter);
            setForeground(label, SystemColors::secondary(palette()));
            m_progressCol->addWidget(label, 0, Qt::AlignHCenter);
        }
        label->setFullText(msgs.at(i));
    }
}

} // namespace tovi
