#pragma once

#include "FakeSupportServer.h"
#include "support/ToviTest.h"

namespace tovi::test {

// A test whose support service is the fake, trusted for the test's length.
class SupportServiceTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        ASSERT_TRUE(fake.start());
        HttpsFakeServer::trustCertificate(true);
        defaults().setValue(QStringLiteral("tovi.supportURL"), fake.origin());
    }
    void TearDown() override {
        HttpsFakeServer::trustCertificate(false);
        ToviTest::TearDown();
    }
    FakeSupportServer fake;
};

} // namespace tovi::test
