#pragma once

#include "companion/QVLogoutMgr.h"

#include <functional>

namespace tovi::test {

// Counts revocation resumes; `onResume` lets a test act at that moment.
class FakeQVLogoutMgr : public QVLogoutMgr {
public:
    int resumes = 0;
    std::function<void()> onResume;
    void resumeRevocation() override {
        ++resumes;
        if (onResume)
            onResume();
    }
};

} // namespace tovi::test
