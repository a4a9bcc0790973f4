#pragma once

#include "nodes/HostedNode.h"
#include "ui/detail/NodeCardModel.h"
#include "ui/main/widgets/HoverStyles.h"

#include <functional>

class QLabel;
class QStackedWidget;

namespace tovi {

class AppState;
class ConnDot;
class ConnDurationText;
class ConnTrafficText;
class ElidedLabel;
class HostedVM;
class ProtocolBadge;

// One node row of the main list: type badge, number, flag, name and state
// marks, the status line, and the one control that fits the node's state.
// A release on the row outside the control runs `onTap`.
class NodeCardV : public TapCard {
    Q_OBJECT
public:
    NodeCardV(const HostedNode &node, HostedVM &hostedVM, AppState &appState, std::function<void()> onTap,
              QWidget *parent = nullptr);
    QSize sizeHint() const override { return {400, 56}; }

    // The same node with changed data: updated in place.
    void setNode(const HostedNode &node) { m_model.setNode(node); }
    NodeCardModel &model() { return m_model; }
    // Child widgets changed by the model's outputs so far (construction excluded).
    int updatesApplied() const { return m_updates; }
    QWidget *control() const;

private:
    void apply(const NodeCardOutput &previous, bool initial);
    NodeCardModel m_model;
    int m_updates = 0;
    ProtocolBadge *m_badge;
    ConnDot *m_dot;
    QLabel *m_id, *m_flag;
    ElidedLabel *m_name;
    QWidget *m_invitation, *m_shared, *m_pending, *m_locked;
    QLabel *m_online;
    QWidget *m_statusLine;
    QLabel *m_routeIcon, *m_route, *m_locationSep, *m_location, *m_trafficSep, *m_durationSep;
    ConnTrafficText *m_traffic;
    QLabel *m_noReply;
    ConnDurationText *m_duration;
    QStackedWidget *m_controls;
    QWidget *m_invitePage, *m_disconnectPage, *m_syncingPage, *m_connectingPage, *m_disconnectingPage, *m_preparingPage, *m_nonePage,
        *m_addPage, *m_connectPage;
    QWidget *m_syncCancel;
};

} // namespace tovi
