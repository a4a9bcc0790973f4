#pragma once

#include "CompanionTest.h"
#include "companion/QVAPI.h"
#include "fakes/FakeCompanionRelay.h"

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
    void pair(const QString &appId = "A1", const QSet<QString> &caps = {"sso", "ap"}) {
        crypto().saveAppPairing(appId, "V1", "N", "n", caps);
        ASSERT_TRUE(crypto().saveKeysAsPermanent());
    }
    std::unique_ptr<FakeCompanionRelay> relay;
};

} // namespace tovi::test
