/*
 * Binds the main view model's outside calls to one struct of plain fields, so a test sets the
 * answers in advance and reads back what was asked. The callbacks from deps() capture the struct's
 * address: later field changes show at once, and the struct must stay in place for as long as they
 * can be called.
 */
#pragma once

#include "base/Clock.h"
#include "ui/main/MainVM.h"

#include <QList>
#include <QPair>
#include <QPointer>

namespace tovi::test {

// What the main view model calls outside itself, recorded and steered by
// the test. Codes arrive after `codeDelay` seconds of the manual clock.
struct FakeMainVMWorld {
    bool loggedIn = false;
    bool extensionReady = true;
    qint64 generation = 1;
    QList<TwoFAEntry> entries;
    std::optional<QString> code = QStringLiteral("123456");
    double codeDelay = 1;
    int refreshes = 0;
    int codeFetches = 0;
    int cloudChanges = 0;
    QList<QPair<VPNProfile, std::optional<VPNCreds>>> connects;
    QList<VPNProfile> hostedConnects;
    // Nothing here calls these: a test plays the user by invoking a stored callback with file
    // paths.
    QList<std::function<void(QStringList)>> pickers;
    // Whether the tunnel managers have read what the service runs; readTunnels() tells the watchers.
    bool tunnelsRead = true;
    QList<QPair<QPointer<QObject>, std::function<void()>>> tunnelWatchers;

    void readTunnels() {
        tunnelsRead = true;
        // Watchers stay registered, so each call notifies them again; one whose context object was
        // destroyed has a null QPointer and is skipped.
        for (const auto &[context, changed] : tunnelWatchers)
            if (context)
                changed();
    }

    MainVMDeps deps() {
        MainVMDeps d;
        d.vpnConnect = [this](VPNProfile p, std::optional<VPNCreds> c) -> QCoro::Task<void> {
            connects.append({p, c});
            co_return;
        };
        d.hostedConnect = [this](VPNProfile p) -> QCoro::Task<bool> {
            hostedConnects.append(p);
            co_return true;
        };
        d.isLoggedIn = [this] { return loggedIn; };
        d.extensionReady = [this] { return extensionReady; };
        d.sessionGeneration = [this] { return generation; };
        d.refreshTwoFA = [this](bool) -> QCoro::Task<void> {
            ++refreshes;
            co_return;
        };
        d.twoFAEntries = [this] { return entries; };
        d.fetchCode = [this](QString, CancellationToken token) -> QCoro::Task<std::optional<QString>> {
            ++codeFetches;
            // Taken before the wait, so changing `code` during a pending fetch affects only the
            // next one. The token is not consulted: a cancelled fetch still answers after the
            // delay.
            const std::optional<QString> answer = code;
            co_await Clock::shared().sleep(codeDelay);
            (void)token;
            co_return answer;
        };
        d.noteLocalChange = [this] { ++cloudChanges; };
        d.pickImportFiles = [this](std::function<void(QStringList)> done) { pickers.append(std::move(done)); };
        d.tunnelsRead = [this] { return tunnelsRead; };
        d.watchTunnelsRead = [this](QObject *context, std::function<void()> changed) {
            tunnelWatchers.append({context, std::move(changed)});
        };
        return d;
    }
};

} // namespace tovi::test
