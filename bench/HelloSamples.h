#pragma once
// Another user's hellos beside a busy tovi-tunneld, for the tunnel
// benchmarks: sent from a child process, timed there, read back through a pipe.

#include "../tests/tunneld_e2e/RawClient.h"
#include "Compare.h"

#include <grp.h>
#include <memory>
#include <unistd.h>

namespace tovi::bench {

struct HelloSample {
    double at = 0;      // when the hello was sent (wallSeconds(), the same in every process)
    double seconds = 0; // until its reply
};

// The side of `uid` (nobody unless given): one hello every 5 ms, a new
// connection whenever the daemon went away; every answered one is written to
// `out` as a HelloSample.
[[noreturn]] inline void helloForever(const QString &socket, int out, uid_t uid = 65534) {
    using tovi::netlab::RawClient;
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
        ::_exit(100);
    std::unique_ptr<RawClient> c;
    for (;;) {
        if (!c || !c->isConnected())
            c = std::make_unique<RawClient>(socket);
        HelloSample s;
        s.at = wallSeconds();
        const bool ok = c->isConnected() && c->call(QStringLiteral("hello"), {}, 5000).value(QStringLiteral("ok")).toBool();
        s.seconds = wallSeconds() - s.at;
        if (ok) {
            if (::write(out, &s, sizeof s) != ssize_t(sizeof s))
                ::_exit(0);
        } else {
            c.reset();
        }
        ::usleep(5000);
    }
}

} // namespace tovi::bench
