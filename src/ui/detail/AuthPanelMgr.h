#pragma once

#include "storage/VPNProfile.h"

#include <QObject>

namespace tovi {

// The floating "VPN Authentication" credential panel. The panel starts the
// connect itself when the user submits. Until the panel exists the call is
// logged; tests install a recording subclass.
class AuthPanelMgr : public QObject {
    Q_OBJECT
public:
    static AuthPanelMgr &shared();
    ~AuthPanelMgr() override = default;

    virtual void show(const VPNProfile &profile);
};

} // namespace tovi
