#pragma once

#include <functional>

namespace tovi {

class HostedVM;
class TrafficHistory;
class TrafficPollingMgr;

// Where the main window's visibility goes, in this order: the hosted node
// list's refresh, the traffic poller's window flag, the connection-duration
// texts and the live traffic history, so that periodic work for the window
// stops while nobody can see it.
struct MainWindowVisibilityFanout {
    std::function<void(bool)> hosted;
    // Sets the poller's window flag on change; `tickNow`: sample at once when
    // it turns on.
    std::function<void(bool visible, bool tickNow)> polling;
    std::function<void(bool)> duration;
    // Start (true) or pause (false); called on every recomputation.
    std::function<void(bool)> history;
    // The history's state is dropped when the window closes.
    std::function<void()> stopHistory;

    static MainWindowVisibilityFanout make(HostedVM &hosted, TrafficPollingMgr &poller, TrafficHistory &history);

    // A recomputed visibility.
    void apply(bool visible) const;
    // The window closed: everything off, the poller without a tick, and
    // the history stopped.
    void windowClosed() const;
};

} // namespace tovi
