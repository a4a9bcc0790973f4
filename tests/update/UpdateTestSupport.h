/*
 * Prints facade statuses in failed expectations and gives update tests a facade on a scripted
 * engine. SetUp sets the feed, then the test or a derived fixture calls makeFacade before it uses
 * driver() or engine.
 */
#pragma once

#include "fakes/ScriptedUpdateEngine.h"
#include "support/ToviTest.h"
#include "update/ombrel/Ombrel.h"
#include "update/ombrel/OmbrelUserDriver.h"
#include "update/ombrel/UpdateConfig.h"

#include <ostream>

namespace tovi {
inline std::ostream &operator<<(std::ostream &os, const Ombrel::Status &s) {
    // Indexed by the numeric value of Kind, so the order must follow the enum.
    static const char *names[] = {"updateAvailable", "downloading", "error", "idle", "checking", "upToDate",
                                  "readyToInstall"};
    os << names[int(s.kind)];
    if (!s.text.isEmpty())
        os << "(" << s.text.toStdString() << ")";
    if (s.kind == Ombrel::Status::Kind::downloading)
        os << "(" << s.progress << ")";
    return os;
}
} // namespace tovi

namespace tovi::test {

// The facade on a scripted engine, on the manual clock.
class FacadeTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        ombrel::UpdateConfig::values().feedURL = QStringLiteral("https://127.0.0.1/feed.json");
    }
    Ombrel &makeFacade(std::optional<Error> startError = {}) {
        // SharedInstances takes ownership, and the fixture keeps plain pointers. The factory
        // receives the address of engine so that tests can reach the engine behind the facade.
        facade = &SharedInstances::install<Ombrel>(
            std::make_unique<Ombrel>(ScriptedUpdateEngine::factory(&engine, std::move(startError))));
        return *facade;
    }
    OmbrelUserDriver &driver() { return *facade->userDriver(); }
    QStringList facadeLines() {
        QStringList lines = syslog().texts("Ombrel");
        return lines;
    }

    Ombrel *facade = nullptr;
    ScriptedUpdateEngine *engine = nullptr;
};

} // namespace tovi::test
