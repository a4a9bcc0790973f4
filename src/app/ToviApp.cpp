#include "app/ToviApp.h"

#include <QSocketNotifier>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace tovi {

namespace {
int g_signalFds[2] = {-1, -1};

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
            std::memset(argv[i], 0, std::strlen(argv[i]));
        }
    }
    return url;
}

} // namespace tovi
