#pragma once

#include "update/ombrel/UpdateEngine.h"

#include <QStringList>

namespace tovi::test {

// An update engine whose answers a test sets and whose callbacks a test
// raises by hand through `driver` and `delegate`.
class ScriptedUpdateEngine : public ombrel::UpdateEngine {
public:
    ScriptedUpdateEngine(ombrel::UpdateUserDriver &d, ombrel::UpdateEngineDelegate &g) : driver(d), delegate(g) {}

    void setAutomaticallyChecksForUpdates(bool on) override {
        calls << (on ? "autoChecks on" : "autoChecks off");
    }
    std::optional<Error> start() override {
        calls << "start";
        return startError;
    }
    bool sessionInProgress() const override { return inSession; }
    bool canCheckForUpdates() const override { return canCheck; }
    void checkForUpdates() override { calls << "check"; }
    void checkForUpdatesInBackground() override { calls << "checkInBackground"; }

    // Makes the facade with this engine and hands the engine back through `out`.
    static ombrel::UpdateEngineFactory factory(ScriptedUpdateEngine **out, std::optional<Error> startError = {}) {
        return [out, startError](ombrel::UpdateUserDriver &d, ombrel::UpdateEngineDelegate &g) {
            auto engine = std::make_unique<ScriptedUpdateEngine>(d, g);
            engine->startError = startError;
            *out = engine.get();
            return std::unique_ptr<ombrel::UpdateEngine>(std::move(engine));
        };
    }

    ombrel::UpdateUserDriver &driver;
    ombrel::UpdateEngineDelegate &delegate;
    QStringList calls;
    std::optional<Error> startError;
    bool inSession = false;
    bool canCheck = true;
};

} // namespace tovi::test
