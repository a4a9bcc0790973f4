#pragma once

#include <QObject>
#include <QtGlobal>
#include <QString>
#include <functional>
#include <memory>
#include <sys/types.h>

namespace tovi::tunneld {

// Who is asking: the peer credentials of a connection (SO_PEERCRED).
struct Caller {
    uid_t uid = 0;
    pid_t pid = 0;
    // The process's start time when it connected (field 22 of
    // /proc/<pid>/stat), so that a later process with the same pid is never
    // taken for it; 0 when not recorded.
    quint64 startTime = 0;
};

// Decides who may change the machine's network. Starting a tunnel, changing
// what it routes, and saving a configuration that keeps one up, changes
// routes and DNS for every user, so it is not a matter of owning the
// configuration. Ending one's own tunnel is asked of no one.
//
// Answers come through callbacks, exactly once, possibly later (polkit may
// ask the person at the machine).
class AccessPolicy : public QObject {
    Q_OBJECT
public:
    ~AccessPolicy() override = default;

    // Withdraws a question still open: its answer is not called any more, and
    // a prompt shown for it goes. Empty where there is nothing to withdraw.
    using Withdraw = std::function<void()>;
    // May `caller` start tunnels?
    virtual Withdraw authorize(const Caller &caller, std::function<void(bool)> done) = 0;
    // May On-Demand bring up `uid`'s tunnels now? True for root and where
    // there is no session manager to ask.
    virtual void mayAutoStart(uid_t uid, std::function<void(bool)> done) = 0;
    // Whether `uid` has an active session at the machine now; answered at
    // once, as it decides whether a connection may take a reserved place.
    virtual bool hasActiveSession(uid_t uid) const {
        Q_UNUSED(uid);
        return false;
    }
};

// The system's answer: root always; otherwise polkit's verdict on
// "app.tovi.tunneld.manage" for the caller's process (the unix-process
// subject). Where no polkit authority answers, members of the manager group
// may. On-Demand of a non-root user waits for an active logind session,
// unless logind does not run.
class SystemAccessPolicy : public AccessPolicy {
    Q_OBJECT
public:
    // `busAddress` empty: the system bus. `managerGroup`: the fallback group.
    SystemAccessPolicy(const QString &busAddress, const QString &managerGroup);
    ~SystemAccessPolicy() override;

    Withdraw authorize(const Caller &caller, std::function<void(bool)> done) override;
    void mayAutoStart(uid_t uid, std::function<void(bool)> done) override;
    // From logind's own record of the user (/run/systemd/users/<uid>).
    bool hasActiveSession(uid_t uid) const override;

    static constexpr auto action = "app.tovi.tunneld.manage";
    // Whether `uid` is in `group` (primary or supplementary).
    static bool inGroup(uid_t uid, const QString &group);
    // Field 22 of /proc/<pid>/stat: what polkit compares to tell a process
    // from a later one with the same pid. 0 when unreadable.
    static quint64 processStartTime(pid_t pid);

private:
    struct Bus;
    std::unique_ptr<Bus> m_bus;
    QString m_group;
    quint64 m_questions = 0; // names each question, to withdraw it by
};

} // namespace tovi::tunneld
