/*
 * Binds each consumer of the window's visibility into a closure and runs the closures in one fixed
 * order from apply() and windowClosed(). Most closures hold plain references, so the objects given
 * to make() must outlive the returned struct and its copies.
 */
#include "ui/main/MainWindowVisibilityFanout.h"

#include "nodes/manage/HostedVM.h"
#include "traffic/TrafficHistory.h"
#include "traffic/TrafficPollingMgr.h"
#include "ui/main/MainWindowVisibility.h"

namespace tovi {

MainWindowVisibilityFanout MainWindowVisibilityFanout::make(HostedVM &hosted, TrafficPollingMgr &poller,
                                                            TrafficHistory &history) {
    MainWindowVisibilityFanout f;
    f.hosted = [&hosted](bool visible) { hosted.setWindowVisible(visible); };
    f.polling = [&poller](bool visible, bool tickNow) {
        // An unchanged value returns here, so a recomputation that changes nothing neither samples
        // nor restarts the timer.
        if (visible == poller.windowVisible)
            return;
        // Written before the calls below, so they already find the new flag.
        poller.windowVisible = visible;
        poller.updateRateEpoch();
        if (visible && tickNow)
            poller.tick();
        poller.restartTimer();
    };
    f.duration = [](bool visible) { MainWindowVisibility::shared().setVisible(visible); };
    f.history = [&history](bool visible) {
        if (visible)
            history.start();
        else
            history.pause();
    };
    f.stopHistory = [&history] { history.stop(); };
    return f;
}

void MainWindowVisibilityFanout::apply(bool visible) const {
    hosted(visible);
    polling(visible, true);
    duration(visible);
    history(visible);
}

void MainWindowVisibilityFanout::windowClosed() const {
    hosted(false);
    polling(false, false);
    duration(false);
    history(false);
    stopHistory();
}

} // namespace tovi
