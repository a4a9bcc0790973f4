/*
 * Turns SIGTERM and SIGINT into a Qt signal on the event loop, and holds the command-line helpers
 * that main() runs around start-up. The signal handler writes one byte into a socket pair; a
 * QSocketNotifier on the other end wakes the event loop, takes the byte out and emits
 * terminationSignal. The static helpers touch none of that state, so they work before any ToviApp
 * exists.
 */
#include "app/ToviApp.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tovi {

namespace {
// At file scope because a signal handler gets no context pointer; [0] is written, [1] is read, and
// -1 means not yet created.
int g_signalFds[2] = {-1, -1};

// Only async-signal-safe calls may stand here, which rules out Qt and allocation; write() is
// allowed.
void onSignal(int) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalFds[0], &b, 1);
}
} // namespace

ToviApp::ToviApp(QObject *parent) : QObject(parent) {
    std::signal(SIGPIPE, SIG_IGN);
    if (g_signalFds[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalFds) != 0)
        return;
    m_notifier = new QSocketNotifier(g_signalFds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char b;
        [[maybe_unused]] ssize_t n = ::read(g_signalFds[1], &b, 1);
        Q_EMIT terminationSignal();
    });
    // The handlers go in last, once the descriptors they write to exist.
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

ToviApp::~ToviApp() {
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
}

QString ToviApp::takeURLArgument(int argc, char **argv) {
    QString url;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "tovi:", 5) == 0) {
            url = QString::fromLocal8Bit(argv[i]);
            // Wiped in place, so the argument stays as an empty string and argc is unchanged; of
            // several URLs the last is returned.
            std::memset(argv[i], 0, std::strlen(argv[i]));
        }
    }
    return url;
}

std::optional<qint64> ToviApp::waitForPidArgument(const QStringList &arguments) {
    const qsizetype i = arguments.indexOf(QStringLiteral("--wait-for-pid"));
    if (i < 0 || i + 1 >= arguments.size())
        return std::nullopt;
    bool ok = false;
    const qint64 pid = arguments.at(i + 1).toLongLong(&ok);
    if (!ok || pid <= 0)
        return std::nullopt;
    return pid;
}

bool ToviApp::waitForProcessEnd(qint64 pid, int timeoutMs) {
    // A pidfd becomes readable when the process ends, and cannot be fooled
    // by a reused pid.
    const int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, timeoutMs);
        } while (rc < 0 && errno == EINTR);
        ::close(fd);
        // poll() returns 0 on timeout, so only a readable pidfd counts as ended.
        return rc > 0;
    }
    if (errno == ESRCH)
        return true;
    // Kernels without pidfds: look every 100 ms.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        // Signal 0 delivers nothing and only probes; a failure other than ESRCH, such as EPERM,
        // means the process still exists.
        if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            return true;
        QThread::msleep(100);
    }
    return false;
}

} // namespace tovi
