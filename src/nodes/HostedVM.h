#pragma once

#include "storage/VPNProfile.h"

#include <QObject>
#include <qcoro/qcorotask.h>

namespace tovi {

// Self-hosted nodes as the app's screens and commands see them. So far it
// carries the connect entry that connection control fills in; tests install
// a recording subclass.
class HostedVM : public QObject {
    Q_OBJECT
public:
    static HostedVM &shared();
    ~HostedVM() override = default;

    // Refreshes a hosted profile when needed and hands it to the connection
    // flow; true when a connect was started.
    virtual QCoro::Task<bool> prepareHostedProfileConnect(VPNProfile profile);
};

} // namespace tovi
