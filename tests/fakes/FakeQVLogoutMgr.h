#pragma once

#include "companion/QVLogoutMgr.h"

#include <QStringList>
#include <functional>

namespace tovi::test {

// Counts revocation resumes and lists recorded intents (which are still
// stored); `onResume` lets a test act at that moment.
class FakeQVLogoutMgr : public QVLogoutMgr {
public:
    int resumes = 0;
    QStringList intents;
    void recordRevocationIntent(const QString &appId) override {
        intents << appId;
        QVLogoutMgr::recordRevocationIntent(appId);
    }
    std::function<void()> onResume;
    void resumeRevocation() override {
        ++resumes;
        if (onResume)
            onResume();
    }
};

} // namespace tovi::test
