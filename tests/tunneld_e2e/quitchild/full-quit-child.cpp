// The app as a child process, for the Fully Quit cases and for an app run
// by a user other than root: the tunnel managers over the real daemon, the
// main window's view model and the status bar's Fully Quit, driven by lines
// on standard input, answered on standard output.
//
//   usage: full-quit-child DEFAULTS SECRETS SOCKET
//   loaded   answers "loaded" once both managers have read the service and
//            every record it shows is connected
//   applied  answers "applied" once both managers have read the service and
//            no stop is owed any more
//   notice   asks the service something and answers "noticed" once the
//            app takes it for silent
//   advance S  moves the app's clock on by S seconds: "advanced"
//   connect ID [USER PASSWORD]
//            connects the stored profile ID through connection control, an
//            OpenVPN one with the credentials given (the password is the
//            rest of the line); answers "connect ended"
//            when that call returns. From then on it tells what the window
//            shows, each change on a line of its own: "banner TEXT" (the
//            main window's banner; "banner" alone when there is none) and
//            "record KIND" (the profile's record: connecting, connected,
//            disconnecting, disconnected, error, or none)
//   quit     Fully Quit; answers "terminated" when it asks to end, and ends
//
// The app's clock is a manual one: it keeps pace with real time, except
// while a request is let time out ("notice") and during the quit, when it
// runs as fast as events allow, so that the app's own waits take no real
// time.
#include "app/AppState.h"
#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/TerminationHold.h"
#include "platform/UserDefaults.h"
#include "platform/secrets/SecretBackend.h"
#include "platform/vpn/DaemonVpnPreferences.h"
#include "storage/ProfileStorage.h"
#include "ui/main/MainVM.h"
#include "ui/main/widgets/StatusBarMgr.h"
#include "vpn/PendingStops.h"
#include "vpn/VPNMgr.h"
#include "vpn/WireGuardMgr.h"
#include "vpn/openvpn/OpenVPNMgr.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

using namespace tovi;

namespace {

void say(const char *line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void say(const QString &line) { say(line.toUtf8().constData()); }

QCoro::Task<void> askService() {
    try {
        co_await VpnPreferences::shared().serviceInfo();
    } catch (const std::exception &) {
        // Its failure is what is waited for.
    }
}

QString kindName(const std::optional<VPNConn> &record) {
    if (!record)
        return QStringLiteral("none");
    switch (record->status.kind()) {
    case VPNStatus::Kind::connected: return QStringLiteral("connected");
    case VPNStatus::Kind::error: return QStringLiteral("error");
    case VPNStatus::Kind::disconnected: return QStringLiteral("disconnected");
    case VPNStatus::Kind::connecting: return QStringLiteral("connecting");
    case VPNStatus::Kind::disconnecting: return QStringLiteral("disconnecting");
    }
    return QStringLiteral("none");
}

// What the window shows of a connect: its banner and the profile's record,
// each change told once.
class WindowWatch {
public:
    void follow(const QUuid &profile) {
        m_profile = profile;
        if (!m_window) {
            m_window = std::make_unique<MainVM>();
            QObject::connect(m_window.get(), &MainVM::errorMsgChanged, m_window.get(), [this] { tell(); });
            QObject::connect(&AppState::shared(), &AppState::connsChanged, m_window.get(), [this] { tell(); });
        }
        tell();
    }

private:
    void tell() {
        const QString banner = m_window->errorMsg().value_or(QString()).simplified();
        if (banner != m_banner) {
            m_banner = banner;
            say((QStringLiteral("banner ") + banner).trimmed());
        }
        const QString record = kindName(AppState::shared().conn(m_profile));
        if (record != m_record) {
            m_record = record;
            say(QStringLiteral("record ") + record);
        }
    }

public:
    // Before the shared instances it follows go.
    void close() { m_window.reset(); }

private:
    std::unique_ptr<MainVM> m_window;
    QUuid m_profile;
    QString m_banner;
    QString m_record;
};

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fputs("usage: full-quit-child DEFAULTS SECRETS SOCKET\n", stderr);
        return 2;
    }
    auto manual = std::make_unique<ManualClock>();
    manual->setNow(QDateTime::currentDateTimeUtc());
    ManualClock &clock = *manual;
    SharedInstances::install<Clock>(std::move(manual));
    SharedInstances::install<UserDefaults>(std::make_unique<FileUserDefaults>(args[1]));
    SharedInstances::install<SecretBackend>(std::make_unique<FileSecretBackend>(args[2]));
    SharedInstances::install<TerminationHold>(std::make_unique<MemoryTerminationHold>());
    SharedInstances::install<VpnPreferences>(std::make_unique<DaemonVpnPreferences>(args[3]));

    bool terminated = false;
    StatusBarMgr::Hooks &bar = StatusBarMgr::shared().hooks;
    bar.disconnectAllAsync = [] { return VPNMgr::shared().disconnectAllAsync(); };
    bar.requestTermination = [&terminated] { terminated = true; };
    VPNMgr::shared().start();

    enum class Waiting { nothing, loaded, applied, noticed, terminated };
    Waiting waiting = Waiting::nothing;
    bool fast = false;
    const auto done = [&] {
        switch (waiting) {
        case Waiting::nothing: return false;
        case Waiting::loaded: {
            if (!WireGuardMgr::shared().hasReadService() || !OpenVPNMgr::shared().hasReadService())
                return false;
            const auto conns = AppState::shared().conns();
            return !conns.isEmpty() && std::all_of(conns.cbegin(), conns.cend(), [](const VPNConn &c) {
                return c.status.is(VPNStatus::Kind::connected);
            });
        }
        case Waiting::applied:
            return WireGuardMgr::shared().hasReadService() && OpenVPNMgr::shared().hasReadService() &&
                   PendingStops::all().isEmpty();
        case Waiting::noticed: return !VpnPreferences::shared().isServiceAvailable();
        case Waiting::terminated: return terminated;
        }
        return false;
    };

    QElapsedTimer real;
    real.start();
    QTimer pace;
    pace.setInterval(1);
    QObject::connect(&pace, &QTimer::timeout, &app, [&] {
        const double elapsed = double(real.restart()) / 1000.0;
        clock.advance(fast ? 0.05 : elapsed);
        if (!done())
            return;
        switch (std::exchange(waiting, Waiting::nothing)) {
        case Waiting::loaded: say("loaded"); break;
        case Waiting::applied: say("applied"); break;
        case Waiting::noticed:
            fast = false;
            say("noticed");
            break;
        case Waiting::terminated:
            say("terminated");
            QCoreApplication::exit(0);
            break;
        case Waiting::nothing: break;
        }
    });
    pace.start();

    WindowWatch window;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray buffered;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            // The test is gone: so is the reason to run.
            QCoreApplication::exit(3);
            return;
        }
        buffered.append(chunk, int(n));
        for (qsizetype end; (end = buffered.indexOf('\n')) >= 0;) {
            const QList<QByteArray> words = buffered.left(end).trimmed().split(' ');
            buffered.remove(0, end + 1);
            const QByteArray &command = words.first();
            if (command == "loaded") {
                waiting = Waiting::loaded;
            } else if (command == "applied") {
                waiting = Waiting::applied;
            } else if (command == "notice") {
                fast = true;
                waiting = Waiting::noticed;
                QCoro::connect(askService(), &app, [] {});
            } else if (command == "advance" && words.size() == 2) {
                clock.advance(words[1].toDouble());
                say("advanced");
            } else if (command == "connect" && (words.size() == 2 || words.size() >= 4)) {
                const std::optional<VPNProfile> profile =
                    ProfileStorage::shared().profile(QUuid::fromString(QString::fromUtf8(words[1])));
                if (!profile) {
                    say("no such profile");
                    continue;
                }
                std::optional<VPNCreds> creds;
                if (words.size() >= 4)
                    creds = VPNCreds{QString::fromUtf8(words[2]), QString::fromUtf8(words.mid(3).join(' ')), QString(),
                                     QString()};
                window.follow(profile->id);
                QCoro::connect(VPNMgr::shared().connect(*profile, creds), &app, [] { say("connect ended"); });
            } else if (command == "quit") {
                fast = true;
                waiting = Waiting::terminated;
                QCoro::connect(StatusBarMgr::shared().fullQuit(), &app, [] {});
            }
        }
    });
    say("started");
    const int rc = QApplication::exec();
    window.close();
    SharedInstances::resetAll();
    return rc;
}
