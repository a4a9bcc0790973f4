#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <sys/types.h>

namespace tovi::tunneld {

// What one name came to.
struct HostAnswer {
    enum class Kind { late, found, notFound };
    Kind kind = Kind::late;
    QList<QHostAddress> addresses; // the resolver's order, each once
    QString error;                 // why not found
};

// Looks one name up at a time per call. A look-up must be able to end at
// once: a cancelled one holds nothing of the daemon's afterwards.
class HostLookupRunner {
public:
    using Done = std::function<void(HostAnswer)>;
    virtual ~HostLookupRunner() = default;
    // `done` runs once, later on this thread (never from within start()),
    // unless cancel(id) came first.
    virtual void start(quint64 id, const QString &host, Done done) = 0;
    virtual void cancel(quint64 id) = 0;
};

// Each look-up is a `getent ahosts` of its own (the system resolver with
// its NSS modules, as any program resolves), killed when cancelled: a
// blocked getaddrinfo cannot be stopped inside this process, a process can.
class ProcessLookupRunner : public HostLookupRunner {
public:
    explicit ProcessLookupRunner(QString program = QStringLiteral("getent"));
    ~ProcessLookupRunner() override;
    void start(quint64 id, const QString &host, Done done) override;
    void cancel(quint64 id) override;
    // Look-up processes not yet reaped, cancelled ones included.
    int processes() const;

    // `getent ahosts` output and exit code as an answer.
    static HostAnswer parse(int exitCode, const QByteArray &out, const QByteArray &err);

private:
    QString m_program;
    QObject m_context; // parent of the processes
    QHash<quint64, QObject *> m_running;
};

// The daemon's endpoint look-ups, shared by every session. Each user may
// have `perUser` look-ups running, over all of that user's updates; the
// rest wait their turn, so one user's look-ups, running or waiting, never
// hold up another's. At most `total` run at all; a place that comes free
// goes to the waiting user with the fewest running, so a user who has none
// waits at most for the first look-up anyone finishes (each ends by its
// batch's bound), however many others' are waiting. A
// look-up still running at its batch's bound is cancelled, which frees its
// place at once.
class HostLookups {
public:
    static constexpr int kPerUser = 8;
    static constexpr int kTotal = 64;

    // The daemon's; tests install their own.
    static HostLookups &shared();

    explicit HostLookups(std::unique_ptr<HostLookupRunner> runner, int perUser = kPerUser, int total = kTotal);
    ~HostLookups();
    HostLookups(const HostLookups &) = delete;
    HostLookups &operator=(const HostLookups &) = delete;

    // Every name in `hosts` (each looked up once) for `uid`; returns once
    // all are answered or `seconds` on Clock::shared() have passed. A name
    // not answered by then is `late`.
    QCoro::Task<QHash<QString, HostAnswer>> lookUp(uid_t uid, QStringList hosts, double seconds);

    int running(uid_t uid) const;
    int waiting(uid_t uid) const;
    int runningTotal() const { return int(m_running.size()); }

private:
    struct Batch;
    struct Pending {
        quint64 id = 0;
        QString host;
        std::shared_ptr<Batch> batch;
    };
    struct User {
        std::deque<Pending> waiting;
        int running = 0;
    };
    struct BatchAwaiter;

    void dispatch();
    void answered(quint64 id, HostAnswer answer);
    void expire(const std::shared_ptr<Batch> &batch);
    void forgetIfIdle(uid_t uid);

    std::unique_ptr<HostLookupRunner> m_runner;
    int m_perUser;
    int m_total;
    quint64 m_nextId = 0;
    QHash<uid_t, User> m_users;
    std::deque<uid_t> m_turns; // users with waiting look-ups, longest waiting first
    QHash<quint64, Pending> m_running;
    QObject m_context; // of the bound timers
};

} // namespace tovi::tunneld
