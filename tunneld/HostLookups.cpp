/*
 * Resolves host names by running one child process per name, and shares the places for those
 * processes among users. lookUp() queues a batch's names under its user, dispatch() moves them
 * into m_running as places come free, and answered() or expire() ends the batch and resumes the
 * coroutine waiting on it. Pending names, the bound's timer and the coroutine share ownership of
 * the Batch. Nothing is locked: calls, process signals and timers must all come on one thread.
 */
#include "HostLookups.h"

#include "Exec.h"
#include "base/Clock.h"
#include "base/Shared.h"

#include <QMetaObject>
#include <QProcess>
#include <QUrl>
#include <algorithm>
#include <utility>

namespace tovi::tunneld {

// ---- one process per look-up

ProcessLookupRunner::ProcessLookupRunner(QString program) : m_program(std::move(program)) {}

// Killed and reaped, and no answer is given.
ProcessLookupRunner::~ProcessLookupRunner() {
    m_running.clear();
    // A copy, since deleting a child takes it out of the parent's own list.
    const QObjectList processes = m_context.children();
    for (QObject *child : processes) {
        // Deleting a QProcess waits for its end and could emit `finished` into a half-destroyed
        // runner.
        QObject::disconnect(child, nullptr, nullptr, nullptr);
        static_cast<QProcess *>(child)->kill();
    }
    qDeleteAll(processes);
}

int ProcessLookupRunner::processes() const {
    const QObjectList children = m_context.children();
    return int(std::count_if(children.begin(), children.end(),
                             [](QObject *p) { return static_cast<QProcess *>(p)->state() != QProcess::NotRunning; }));
}

HostAnswer ProcessLookupRunner::parse(int exitCode, const QByteArray &out, const QByteArray &err) {
    HostAnswer a;
    a.kind = HostAnswer::Kind::notFound;
    // Exit code 2 is getent's "key not found": it goes on like 0 and ends as "Host not found"
    // below. Code 1 with nothing on stderr gives "getent failed: exit code 1".
    if (exitCode != 0 && exitCode != 2) {
        QString first = QString::fromUtf8(err).trimmed().section(QLatin1Char('\n'), 0, 0);
        a.error = QStringLiteral("getent failed: ") + (first.isEmpty() ? QStringLiteral("exit code %1").arg(exitCode) : first);
        return a;
    }
    // "ADDRESS  STREAM canonical-name", then the same address for DGRAM and RAW.
    for (const QByteArray &line : out.split('\n')) {
        // A blank line yields an empty word, hence a null address, and is skipped.
        const QHostAddress address(QString::fromLatin1(line.simplified().split(' ').value(0)));
        if (!address.isNull() && !a.addresses.contains(address))
            a.addresses << address;
    }
    if (a.addresses.isEmpty()) {
        a.error = QStringLiteral("Host not found");
        return a;
    }
    a.kind = HostAnswer::Kind::found;
    return a;
}

void ProcessLookupRunner::start(quint64 id, const QString &host, Done done) {
    auto *process = new QProcess(&m_context);
    m_running.insert(id, process);
    // Called at most once, and only while the look-up is still wanted.
    auto finish = [this, id, process, done](HostAnswer answer) {
        // Deferred because this runs inside a signal of the process; done before the check so that
        // cancelled ones are deleted too.
        process->deleteLater();
        if (m_running.value(id) != process)
            return;
        // Before done(), which may start further look-ups and so change m_running.
        m_running.remove(id);
        done(std::move(answer));
    };
    QObject::connect(process, &QProcess::finished, process, [process, finish](int code, QProcess::ExitStatus status) {
        // A crash or kill becomes -1, which parse() reports as a failure of getent, not as an
        // unknown host.
        finish(parse(status == QProcess::NormalExit ? code : -1, process->readAllStandardOutput(),
                     process->readAllStandardError()));
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, finish](QProcess::ProcessError error) {
        // Only a failed start has no `finished` after it; a crash is answered there.
        if (error != QProcess::FailedToStart)
            return;
        HostAnswer a;
        a.kind = HostAnswer::Kind::notFound;
        a.error = process->program() + QStringLiteral(" could not be run");
        // Never from within start(): the caller is still setting up.
        QMetaObject::invokeMethod(process, [finish, a] { finish(a); }, Qt::QueuedConnection);
    });
    // As the resolver is asked for an international name by every program.
    const QString ace = QString::fromLatin1(QUrl::toAce(host));
    const QString path = m_program.contains(QLatin1Char('/')) ? m_program : findTool(m_program);
    // With no path found the bare name is tried, so a failure still arrives through errorOccurred.
    process->setProgram(path.isEmpty() ? m_program : path);
    // `--` keeps a host that begins with a dash from being read as an option. A name toAce()
    // rejects comes back empty and is passed as given.
    process->setArguments({QStringLiteral("ahosts"), QStringLiteral("--"), ace.isEmpty() ? host : ace});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // stderr ends up in HostAnswer::error, so its language is fixed.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process->setProcessEnvironment(env);
    process->setStandardInputFile(QProcess::nullDevice());
    dieWithParent(*process);
    process->start(QIODevice::ReadOnly);
}

void ProcessLookupRunner::cancel(quint64 id) {
    // Taken out before the kill, so that `finish` no longer finds the id and gives no answer.
    auto *process = static_cast<QProcess *>(m_running.take(id));
    // Its `finished` then only deletes it.
    if (process)
        process->kill();
}

// ---- the daemon's look-ups

struct HostLookups::Batch {
    uid_t uid = 0;
    QHash<QString, HostAnswer> answers;
    // Names not answered yet; the batch is complete at 0.
    int open = 0;
    // Set by whichever comes first, the last answer or the bound; the other then does nothing.
    bool done = false;
    TimerHandle bound;
    std::coroutine_handle<> waiter;
};

struct HostLookups::BatchAwaiter {
    std::shared_ptr<Batch> batch;
    bool await_ready() const noexcept { return batch->done; }
    void await_suspend(std::coroutine_handle<> h) { batch->waiter = h; }
    void await_resume() const noexcept {}
};

HostLookups &HostLookups::shared() {
    return SharedInstances::get<HostLookups>(
        [] { return std::make_unique<HostLookups>(std::make_unique<ProcessLookupRunner>()); });
}

// Limits below 1 are raised to 1: with 0, dispatch() could start nothing and every name would end
// `late`.
HostLookups::HostLookups(std::unique_ptr<HostLookupRunner> runner, int perUser, int total)
    : m_runner(std::move(runner)), m_perUser(std::max(perUser, 1)), m_total(std::max(total, 1)) {}

// A batch still waiting then never returns: only at the daemon's exit.
HostLookups::~HostLookups() {
    for (auto it = m_running.cbegin(); it != m_running.cend(); ++it)
        m_runner->cancel(it.key());
}

int HostLookups::running(uid_t uid) const { return m_users.value(uid).running; }

int HostLookups::waiting(uid_t uid) const { return int(m_users.value(uid).waiting.size()); }

QCoro::Task<QHash<QString, HostAnswer>> HostLookups::lookUp(uid_t uid, QStringList hosts, double seconds) {
    // Answers are keyed by name and `open` counts names: a, b, a must count as 2.
    hosts.removeDuplicates();
    if (hosts.isEmpty())
        co_return {};
    auto batch = std::make_shared<Batch>();
    batch->uid = uid;
    batch->open = int(hosts.size());
    User &user = m_users[uid];
    // Asked before the names go in: a uid stands in m_turns once, exactly while it has names
    // waiting.
    if (user.waiting.empty())
        m_turns.push_back(uid);
    for (const QString &host : std::as_const(hosts))
        user.waiting.push_back(Pending{++m_nextId, host, batch});
    // The bound runs from here, so time spent waiting for a place counts too.
    batch->bound = Clock::shared().after(seconds, [this, batch] { expire(batch); }, &m_context);
    dispatch();
    // Named: GCC 12 mishandles temporaries that live across a co_await.
    BatchAwaiter allAnswered{batch};
    co_await allAnswered;
    // Only after the bound is a name missing: with 3 asked and 1 answered, 2 are entered as
    // `late`.
    for (const QString &host : std::as_const(hosts))
        if (!batch->answers.contains(host))
            batch->answers.insert(host, HostAnswer{});
    co_return std::move(batch->answers);
}

// A free place goes to the waiting user with the fewest look-ups running
// (of equals, the one whose turn came first), within that user's share.
void HostLookups::dispatch() {
    while (m_running.size() < m_total) {
        auto next = m_turns.end();
        for (auto it = m_turns.begin(); it != m_turns.end(); ++it) {
            const int running = m_users.value(*it).running;
            // The strict comparison keeps the earlier of equals: with A running 3, B 0 and C 0 in
            // turn order, B is taken.
            if (running < m_perUser && (next == m_turns.end() || running < m_users.value(*next).running))
                next = it;
        }
        if (next == m_turns.end())
            return;
        const uid_t uid = *next;
        m_turns.erase(next);
        User &user = m_users[uid];
        Pending pending = std::move(user.waiting.front());
        user.waiting.pop_front();
        ++user.running;
        // Back to the end of the line, behind users with equally few running.
        if (!user.waiting.empty())
            m_turns.push_back(uid);
        // Copied out first, as `pending` is moved into m_running, which must hold the id before
        // the runner starts.
        const quint64 id = pending.id;
        const QString host = pending.host;
        m_running.insert(id, std::move(pending));
        m_runner->start(id, host, [this, id](HostAnswer answer) { answered(id, std::move(answer)); });
    }
}

void HostLookups::answered(quint64 id, HostAnswer answer) {
    const auto it = m_running.find(id);
    if (it == m_running.end())
        return;
    const Pending done = std::move(*it);
    m_running.erase(it);
    // The place is given back before dispatch(), which can then fill it.
    --m_users[done.batch->uid].running;
    forgetIfIdle(done.batch->uid);
    done.batch->answers.insert(done.host, std::move(answer));
    const bool last = --done.batch->open == 0 && !done.batch->done;
    if (last) {
        done.batch->done = true;
        done.batch->bound.cancel();
    }
    dispatch();
    // Resumed last: the coroutine may run on into its caller and call lookUp() again, so the
    // counts must be settled by now.
    if (last && done.batch->waiter)
        std::exchange(done.batch->waiter, {}).resume();
}

// The bound: what still runs of the batch is cancelled, what waits is
// dropped, and both give their places back.
void HostLookups::expire(const std::shared_ptr<Batch> &batch) {
    if (batch->done)
        return;
    batch->done = true;
    for (auto it = m_running.begin(); it != m_running.end();) {
        if (it->batch != batch) {
            ++it;
            continue;
        }
        m_runner->cancel(it.key());
        --m_users[batch->uid].running;
        it = m_running.erase(it);
    }
    User &user = m_users[batch->uid];
    std::erase_if(user.waiting, [&](const Pending &p) { return p.batch == batch; });
    // Keeps m_turns to users with names waiting; dispatch() takes the front of the queue
    // unchecked.
    if (user.waiting.empty())
        std::erase(m_turns, batch->uid);
    // Ends the use of `user`, whose entry may be erased here.
    forgetIfIdle(batch->uid);
    dispatch();
    if (batch->waiter)
        std::exchange(batch->waiter, {}).resume();
}

// Forgetting loses nothing, since an absent uid reads as 0 running and 0 waiting.
void HostLookups::forgetIfIdle(uid_t uid) {
    const auto it = m_users.constFind(uid);
    if (it != m_users.constEnd() && it->running == 0 && it->waiting.empty())
        m_users.erase(it);
}

} // namespace tovi::tunneld
