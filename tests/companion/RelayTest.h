#pragma once

#include "CompanionTest.h"
#include "companion/QVAPI.h"
#include "fakes/FakeCompanionRelay.h"

#include <QElapsedTimer>
#include <qcoro/qcorotask.h>

namespace tovi::test {

// Companion tests against the fake relay on loopback.
class RelayTest : public CompanionTest {
protected:
    void SetUp() override {
        CompanionTest::SetUp();
        relay = std::make_unique<FakeCompanionRelay>();
        relay->pointAppHere();
        (void)crypto();
    }
    void TearDown() override {
        SharedInstances::resetAll();
        relay.reset();
        CompanionTest::TearDown();
    }
    // Real network I/O on loopback; the manual clock stands still meanwhile.
    template <class T>
    T wait(QCoro::Task<T> task) {
        return QCoro::waitFor(std::move(task));
    }
    QVAPI &api() { return QVAPI::shared(); }
    // Lets real loopback I/O run until `done` holds (real time, bounded).
    static bool waitUntil(const std::function<bool()> &done, int ms = 10000) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }
    void pair(const QString &appId = "A1", const QSet<QString> &caps = {"sso", "ap"}) {
        crypto().saveAppPairing(appId, "V1", "N", "n", caps);
        ASSERT_TRUE(crypto().saveKeysAsPermanent());
    }
    std::unique_ptr<FakeCompanionRelay> relay;
};

} // namespace tovi::test
