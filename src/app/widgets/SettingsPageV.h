#pragma once

#include <QWidget>

namespace tovi {

// Settings until the About page exists: the "Allow API Call" switch and the
// API token block.
class SettingsPageV : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPageV(QWidget *parent = nullptr);
    // Opens the one Settings window, or brings it to the front.
    static void showShared();
};

} // namespace tovi
