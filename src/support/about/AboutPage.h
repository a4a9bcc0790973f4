#pragma once

#include "storage/AppLogger.h"
#include "update/UpdateMgr.h"

#include <QList>
#include <QString>
#include <Qt>
#include <optional>

namespace tovi {

// The About page's tabs, in the order of the tab bar and the digit keys.
enum class AboutTab { changelog, api, feedback, logs };

namespace AboutTabs {
QList<AboutTab> all();
// "Changelog", "API", "Feedback", "Logs": fixed keys, translated for display.
QString rawValue(AboutTab tab);
std::optional<AboutTab> fromRawValue(const QString &raw);
} // namespace AboutTabs

// Quick presses on the version text: five, each at most 2 s after the one
// before, make a switch. Times are the clock's monotonic seconds.
class VersionTapChain {
public:
    static constexpr double maxGap = 2.0;
    static constexpr qint64 pressesPerSwitch = 5;
    // Counts a press at `now`; true when it completes a chain.
    bool press(double now);
    qint64 count() const { return m_count; }

private:
    qint64 m_count = 0;
    std::optional<double> m_last; // none: the first press always starts a chain
};

// What a key press means to the About page while it is shown.
struct AboutKeyAction {
    enum class Kind { passThrough, closeSheet, closePage, selectTab, update };
    Kind kind = Kind::passThrough;
    AboutTab tab = AboutTab::changelog;
    bool swallowed() const { return kind != Kind::passThrough; }
    bool operator==(const AboutKeyAction &) const = default;
};

struct AboutKeyPress {
    bool escape = false;
    Qt::KeyboardModifiers modifiers;
    QString text;              // as typed, Shift applied
    bool sheetOpen = false;    // a sheet of the page is up
    bool typingInField = false; // the focus is in a text field
};

// Escape closes an open sheet first, else the page; with Ctrl, Meta or Alt
// held every other key passes; so does any key typed into a text field;
// "1".."4" choose a tab and "u" runs the update action.
AboutKeyAction aboutKeyAction(const AboutKeyPress &press);

// The update controls for one status: indicator, button and what it does.
struct UpdateControlsLook {
    enum class Indicator { none, symbol, progress, spinner };
    enum class Tint { none, blue, orange, green };
    enum class Action { none, downloadAndInstall, check, installAndRelaunch };
    Indicator indicator = Indicator::none;
    QString symbol;
    Tint tint = Tint::none;
    QString tooltip;
    double progress = 0;   // of the progress bar, out of 1
    QString percentText;   // "42%"
    QString buttonTitle;
    bool prominent = false;
    bool enabled = true;
    Action action = Action::none;
};
UpdateControlsLook updateControlsLook(const UpdateCheckStatus &status, const QString &availableVer);
// "n%" with n the progress times 100 truncated; empty for a value that is
// not a finite number in range.
QString downloadPercentText(double progress);
// The button's action for `status` on the shared facade; nothing for
// downloading and checking. A restart sets the update-quit flag first.
void performUpdateAction(const UpdateCheckStatus &status);
// When the page comes on screen: a check when automatic checks are on and
// nothing has been checked yet.
void updateOnPageShown(const UpdateMgr &mgr);

// The Logs tab's text: newest entry first, "<icon> HH:mm:ss <message>".
QString logsText(const QList<LogEntry> &entries);
QString logLevelIcon(LogLevel level);

} // namespace tovi
