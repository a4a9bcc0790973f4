#pragma once

#include "platform/Clipboard.h"
#include "platform/MotionPreference.h"
#include "platform/NotificationAuthorization.h"
#include "update/ombrel/Ombrel.h"

#include "fakes/FakeSupportServer.h"
#include "fakes/ScriptedUpdateEngine.h"
#include "support/RealLoop.h"
#include "support/ToviTest.h"

#include <QApplication>

namespace tovi::test {

// The About page's world: a fake support service, a scripted update engine,
// an in-memory clipboard and notification state.
class AboutFixture : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        ASSERT_TRUE(fake.start());
        HttpsFakeServer::trustCertificate(true);
        defaults().setValue(QStringLiteral("tovi.supportURL"), fake.origin());
        defaults().setValue(QStringLiteral("autoCheckUpdates"), false);
        board = &static_cast<FakeClipboard &>(SharedInstances::install<Clipboard>(std::make_unique<FakeClipboard>()));
        SharedInstances::install<MotionPreference>(std::make_unique<FakeMotionPreference>());
        SharedInstances::install<NotificationAuthorization>(std::make_unique<FakeNotificationAuthorization>());
        SharedInstances::install<Ombrel>(std::make_unique<Ombrel>(ScriptedUpdateEngine::factory(&engine)));
    }
    void TearDown() override {
        HttpsFakeServer::trustCertificate(false);
        ToviTest::TearDown();
    }
    FakeSupportServer fake;
    FakeClipboard *board = nullptr;
    ScriptedUpdateEngine *engine = nullptr;
};

} // namespace tovi::test
