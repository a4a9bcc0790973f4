#pragma once

#include <QWidget>

namespace tovi {

// A window of its own for the About page (with its API tab) until the main
// window shows the page in place of its list.
class SettingsPageV : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPageV(QWidget *parent = nullptr);
    // Opens the one window, or brings it to the front.
    static void showShared();
};

} // namespace tovi
