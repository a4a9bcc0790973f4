#pragma once

#include <QString>
#include <optional>

namespace tovi {

enum class MainWindowState { visible, occluded, closed };

QString rawValue(MainWindowState s);
std::optional<MainWindowState> mainWindowStateFromRaw(const QString &raw);

// Debug-only diagnostics of frequent UI state changes (category "events").
// Nothing is formatted unless debug logging is on for the category.
namespace Events {
void mainWindow(MainWindowState state);
void nodeList(bool published, qint64 count);
void trafficWriteBack(bool committed, bool rateOwner);
void statusMenu(bool opened);
} // namespace Events

} // namespace tovi
