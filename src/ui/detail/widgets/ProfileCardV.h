#pragma once

#include "storage/VPNProfile.h"
#include "ui/detail/ProfileCardModel.h"
#include "ui/main/widgets/HoverStyles.h"

#include <functional>

class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace tovi {

class AppState;
class ConnDurationText;
class ConnTrafficText;
class ElidedLabel;
class MainVM;

// One profile row of the main list: protocol badge, name, status line and
// the Connect / progress and Cancel / Disconnect control (only progress
// while a stop waits for the tunnel service). A release on the
// row outside the control runs `onTap`.
class ProfileCardV : public TapCard {
    Q_OBJECT
public:
    ProfileCardV(const VPNProfile &profile, MainVM &vm, AppState &appState, std::function<void()> onTap,
                 QWidget *parent = nullptr);
    QSize sizeHint() const override { return {400, rowHeight}; }
    static constexpr int rowHeight = 56;
    // Room the server address keeps before the progress lines take theirs.
    static constexpr int maxAddressWidth = 200;

    // The same row with changed profile data: updated in place.
    void setProfile(const VPNProfile &profile);
    ProfileCardModel &model() { return m_model; }
    // Child widgets changed by the model's outputs so far (construction excluded).
    int updatesApplied() const { return m_updates; }
    QWidget *control() const;

private:
    void apply(const ProfileCardOutput &previous, bool initial);
    void setProgress(const QStringList &msgs);
    ProfileCardModel m_model;
    int m_updates = 0;
    QLabel *m_badge;
    ElidedLabel *m_name;
    QWidget *m_idleLine;
    QLabel *m_disconnectingLine;
    ElidedLabel *m_address;
    QLabel *m_routing;
    QWidget *m_connectedLine;
    ConnTrafficText *m_traffic;
    QLabel *m_noReply;
    QLabel *m_separator;
    ConnDurationText *m_duration;
    QStackedWidget *m_controls;
    QWidget *m_connectPage, *m_connectingPage, *m_disconnectPage, *m_disconnectingPage;
    QVBoxLayout *m_progressCol;
};

} // namespace tovi
