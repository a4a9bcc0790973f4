// Live traffic cost: three connected profiles on the fake tunnel service, 450
// points per series, the panel expanded offscreen.
//   1. Process CPU over 30 s of real 1 s polling, against the same process
//      with polling off (goal: under 0.5 % of one core).
//   2. Time per chart redraw with 300 points per direction, against the empty
//      chart with axes and labels only (goal: at most 3x).
// `bench_traffic_tick [seconds]` shortens the CPU windows.
#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/SystemLog.h"
#include "platform/UserDefaults.h"
#include "platform/vpn/FakeVpnPreferences.h"
#include "traffic/TrafficCounterRequest.h"
#include "traffic/TrafficHistory.h"
#include "traffic/TrafficPollingMgr.h"
#include "traffic/widgets/LiveTrafficChart.h"
#include "traffic/widgets/LiveTrafficV.h"
#include "vpn/VPNConn.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QVBoxLayout>
#include <QtEndian>
#include <cmath>
#include <cstdio>
#include <sys/resource.h>

using namespace tovi;

namespace {

// Reports every log type as disabled and drops what is written, so log output adds nothing to the
// CPU figures.
class NullSystemLog : public SystemLog {
public:
    bool isEnabled(const QString &, LogType) const override { return false; }
    void write(const QString &, LogType, const QString &) override {}
};

// User plus system time of the whole process, all threads included, so the fake service's share of
// the work counts too.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU used while the event loop runs for `seconds` of real time.
double cpuOver(double seconds) {
    const double before = cpuSeconds();
    QEventLoop loop;
    // The loop sleeps between events, so waiting costs almost no CPU and the difference is the
    // work done by timers and repaints.
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    return cpuSeconds() - before;
}

// Builds a 32-byte reply: the epoch's 16 bytes in RFC 4122 order, then rx at offset 16 and tx at
// offset 24, both little-endian.
QByteArray countersReply(const QUuid &epoch, quint64 rx, quint64 tx) {
    QByteArray out = epoch.toRfc4122();
    // Must come before the two writes, which go straight into the buffer; together they fill all
    // 16 added bytes.
    out.resize(32);
    qToLittleEndian(rx, out.data() + 16);
    qToLittleEndian(tx, out.data() + 24);
    return out;
}

// Mean time per round; `rounds` must be above zero. Clearing the image is timed as well, for the
// empty and the full chart alike.
double msPerRedraw(LiveTrafficChart &chart, int rounds) {
    QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < rounds; ++i) {
        image.fill(Qt::transparent);
        chart.render(&image);
    }
    return double(t.nsecsElapsed()) / 1e6 / rounds;
}

} // namespace

int main(int argc, char **argv) {
    // Has to happen before QApplication is constructed, which is when the platform plugin is
    // chosen. A value already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Windows shorter than 5 s are raised to 5; text that is not a number converts to 0 and so
    // also gives 5.
    const double window = argc > 1 ? std::max(5.0, QByteArray(argv[1]).toDouble()) : 30.0;
    SharedInstances::install<Clock>(std::make_unique<QtClock>());
    SharedInstances::install<SystemLog>(std::make_unique<NullSystemLog>());
    SharedInstances::install<UserDefaults>(std::make_unique<MemoryUserDefaults>());

    // Three connected tunnels whose counters grow with real time.
    FakeVpnPreferences service;
    QHash<QString, QUuid> epochs;
    QElapsedTimer up;
    up.start();
    service.setMessageHandler([&](const QString &id, const QByteArray &) -> std::optional<QByteArray> {
        const quint64 ms = quint64(up.elapsed());
        // 900 bytes per ms down and 150 up: 2 s after the start the counters read 1,805,000 and
        // 300,900.
        return countersReply(epochs.value(id), ms * 900 + 5000, ms * 150 + 900);
    });
    TrafficHistory::Conns conns;
    // Maps a connection's id to the id the service gave its configuration, which the poll needs to
    // address its message.
    QHash<QUuid, QString> configOf;
    // The series are filled first on a clock that runs 460 s behind.
    std::optional<double> fakeNow = Clock::shared().monotonicSeconds() - 460;
    // Reads `fakeNow` by reference, so the history moves to the real clock as soon as the value is
    // reset.
    auto clock = [&] { return fakeNow ? *fakeNow : Clock::shared().monotonicSeconds(); };
    for (const char *name : {"Home", "Office", "Berlin node"}) {
        TunnelConfiguration cfg;
        const QString id = service.addConfiguration(cfg, VpnStatus::connected);
        epochs.insert(id, QUuid::createUuid());
        VPNConn c;
        c.id = QUuid::createUuid();
        c.profile.id = c.id;
        c.profile.name = QString::fromLatin1(name);
        c.status = VPNStatus::connected(QStringLiteral("bench"));
        c.trafficRecord = std::make_shared<VPNTrafficSession>(*fakeNow);
        conns.insert(c.id, c);
        configOf.insert(c.id, id);
    }

    // The poller gets copies of the connections, but `trafficRecord` is a shared pointer, so the
    // copies refer to the same records.
    TrafficPollingMgr poller([&] { return conns.values(); });
    TrafficHistory history([&] { return conns; }, clock);
    QObject::connect(&poller, &TrafficPollingMgr::refresh, &history, &TrafficHistory::refresh);
    QObject::connect(&poller, &TrafficPollingMgr::ticked, &history, &TrafficHistory::checkpoint);
    poller.windowVisible = true;
    poller.updateRateEpoch();

    history.start();
    const QUuid prefillEpoch = QUuid::createUuid();
    // The 455 one-second steps end 5 s short of the 460 s offset, so time still moves forward when
    // the real clock takes over.
    for (int s = 1; s <= 455; ++s) {
        *fakeNow += 1;
        int i = 0;
        for (VPNConn &c : conns) {
            ++i;
            const quint64 t = quint64(s);
            // Totals grow linearly, at a different rate for each connection: the third gains
            // 300,000 bytes down and 60,000 up per second.
            c.trafficRecord->stats.record({t * 100'000 * i, t * 20'000 * i}, prefillEpoch, *fakeNow, poller.rateEpoch);
            c.traffic = c.trafficRecord->stats.total;
        }
        history.refresh();
    }
    fakeNow.reset();
    qsizetype retained = 0;
    for (const auto &s : history.series())
        retained += s.size();

    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    // The layout hands the panel to `host`, which deletes it. `history` is declared earlier and so
    // outlives the panel that points to it.
    auto *panel = new LiveTrafficV(&history);
    layout->addWidget(panel);
    host.resize(560, 320);
    host.show();
    QCoreApplication::processEvents();

    // What a tunnel manager's poller does: one counter request per connected record.
    const std::function<void()> poll = [&] {
        const double now = Clock::shared().monotonicSeconds();
        for (const VPNConn &c : conns) {
            const auto request = TrafficCounterRequest::begin(c, now, poller.rateEpoch);
            const QUuid connId = c.id;
            // `request` and `connId` are captured by value, so the callback does not depend on
            // this loop iteration still running. A missing or unparsable reply records nothing and
            // publishes no refresh.
            service.sendProviderMessage(configOf.value(connId), QByteArray(1, '\x01'), [&, request, connId](auto reply) {
                const auto counters = reply ? TrafficPollingMgr::parseBinaryCounters(*reply) : std::nullopt;
                if (counters && request.record(conns[connId], {counters->received, counters->sent}, counters->epoch,
                                               Clock::shared().monotonicSeconds(), poller.rateEpoch))
                    poller.publishRefresh();
            });
        }
    };

    std::printf("panel: %s, %lld retained points in %lld series\n", panel->isVisible() ? "expanded" : "hidden",
                (long long)retained, (long long)history.series().size());
    // Baseline first: the same process with polling off.
    poller.restartTimer();
    // No poller is registered yet, while the panel is already shown, so its own cost is in both
    // windows and cancels out.
    const double idle = cpuOver(window);
    poller.pollers[TrafficPollingMgr::Provider::wireGuard] = poll;
    poller.restartTimer();
    const double polling = cpuOver(window);
    // With a 30 s window, 0.17 s polling and 0.05 s idle give 0.12 / 30 * 100 = 0.4 %. Noise can
    // make this negative, which also passes.
    const double extra = (polling - idle) / window * 100;
    std::printf("1. CPU over %.0f s: polling %.3f s, polling off %.3f s -> %.3f %% of one core (goal < 0.5 %%) %s\n",
                window, polling, idle, extra, extra < 0.5 ? "OK" : "OVER");
    poller.pollers.clear();
    poller.restartTimer();

    // 2. Chart redraws, 300 points per direction against the empty chart.
    LiveTrafficChart chart;
    chart.resize(520, 120);
    const double now = 10'000;
    QList<TrafficHistory::Point> points;
    // Timestamps run from 9,701 to 10,000, one per second, ending at `now`. The waves stay
    // positive: 100,000 to 900,000 and 30,000 to 150,000.
    for (int i = 0; i < 300; ++i)
        points.append({now - 299 + i, 1, {500'000 + 400'000 * std::sin(i / 17.0), 90'000 + 60'000 * std::cos(i / 11.0)}, 1});
    // The wall-clock time of second 0 on the chart's time line, so that `now` falls on the current
    // time.
    const QDateTime epoch = QDateTime::currentDateTime().addSecs(-qint64(now));
    chart.setData({}, now, 300, epoch, QString());
    // The result is dropped, which keeps first-use costs out of the measured rounds.
    msPerRedraw(chart, 20); // warm-up
    const double empty = msPerRedraw(chart, 300);
    chart.setData(points, now, 300, epoch, QStringLiteral("x"));
    msPerRedraw(chart, 20);
    const double full = msPerRedraw(chart, 300);
    const double ratio = full / empty;
    std::printf("2. chart redraw: %.3f ms with 300 points, %.3f ms empty -> %.2fx (goal <= 3x) %s\n", full, empty, ratio,
                ratio <= 3 ? "OK" : "OVER");
    // The exit status is 0 whatever the verdicts; they appear only in the printed lines.
    return 0;
}
