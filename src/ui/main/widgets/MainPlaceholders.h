#pragma once

#include "nodes/HostedNode.h"

#include <QWidget>
#include <functional>

class QLabel;

namespace tovi {

class AppState;
class HostedVM;

// Stand-ins with the constructors of the node card and node page that the
// node views replace: each shows its subject and offers its one way out.

class NodeCardV : public QWidget {
    Q_OBJECT
public:
    NodeCardV(const HostedNode &node, HostedVM &hostedVM, AppState &appState, std::function<void()> onTap,
              QWidget *parent = nullptr);
    QSize sizeHint() const override { return {400, 56}; }

protected:
    void mouseReleaseEvent(QMouseEvent *) override;

private:
    std::function<void()> m_onTap;
};

// A page with a title, a body text and a back button that runs `close`.
class PlaceholderPageV : public QWidget {
    Q_OBJECT
public:
    PlaceholderPageV(const QString &title, const QString &body, std::function<void()> close, QWidget *parent = nullptr);
};

class NodeDetailV : public PlaceholderPageV {
    Q_OBJECT
public:
    NodeDetailV(std::function<void()> close, HostedVM &hostedVM, AppState &appState, const HostedNode &node,
                QWidget *parent = nullptr);
};

} // namespace tovi
