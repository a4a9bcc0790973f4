/*
 * Swaps shared instances for fakes before a test body runs, so widgets created afterwards pick
 * them up. A derived fixture that overrides SetUp has to call this one before it creates a widget.
 */
#pragma once

#include "platform/Clipboard.h"
#include "platform/MotionPreference.h"
#include "platform/NotificationAuthorization.h"
#include "update/ombrel/Ombrel.h"

#include "fakes/SupportServiceTest.h"
#include "fakes/ScriptedUpdateEngine.h"
#include "support/RealLoop.h"
#include "support/ToviTest.h"

#include <QApplication>

namespace tovi::test {

// The About page's world: a fake support service, a scripted update engine,
// an in-memory clipboard and notification state.
class AboutFixture : public SupportServiceTest {
protected:
    void SetUp() override {
        SupportServiceTest::SetUp();
        defaults().setValue(QStringLiteral("autoCheckUpdates"), false);
        // Ownership moves into SharedInstances and board merely borrows the object. The cast gives
        // tests the fake's extra members, such as clears.
        board = &static_cast<FakeClipboard &>(SharedInstances::install<Clipboard>(std::make_unique<FakeClipboard>()));
        SharedInstances::install<MotionPreference>(std::make_unique<FakeMotionPreference>());
        SharedInstances::install<NotificationAuthorization>(std::make_unique<FakeNotificationAuthorization>());
        SharedInstances::install<Ombrel>(std::make_unique<Ombrel>(ScriptedUpdateEngine::factory(&engine)));
    }
    FakeClipboard *board = nullptr;
    ScriptedUpdateEngine *engine = nullptr;
};

} // namespace tovi::test
