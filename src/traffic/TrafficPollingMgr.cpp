#include "traffic/TrafficPollingMgr.h"

#include <QPointer>
#include <QStringDecoder>
#include <QtEndian>

namespace tovi {

TrafficPollingMgr::TrafficPollingMgr(ConnectionsProvider connections, QObject *parent)
    : QObject(parent), m_connections(std::move(connections)) {}

TrafficPollingMgr::~TrafficPollingMgr() {
    m_timer.cancel();
}

void TrafficPollingMgr::restartTimer() {
    m_timer.cancel();
    m_interval = 0;
    if (pollers.isEmpty())
        return;
    m_interval = rateEpoch ? 1.0 : 60.0;
    // Qt timers keep firing while a menu runs its own event loop, so an open
    // tray menu still gets its updates. The context object drops a firing
    // that comes after this manager is gone.
    m_timer = Clock::shared().every(
        m_interval, [this] { tick(); }, this, m_interval / 10);
}

void TrafficPollingMgr::updateRateEpoch() {
    const bool watched = menuOwner.has_value() || windowVisible;
    if (!watched) {
        rateEpoch.reset();
        return;
    }
    if (rateEpoch)
        return;
    rateEpoch = QUuid::createUuid();
    // The session is shared by every copy of a record, so this reaches them all.
    for (const VPNConn &c : connections()) {
        if (!c.trafficRecord)
            continue;
        c.trafficRecord->stats.sampledRate.reset();
        c.trafficRecord->stats.previousRateEpoch.reset();
    }
}

void TrafficPollingMgr::tick() {
    Q_EMIT ticked();
    // A copy: a poller may register or unregister while we call it.
    const auto current = pollers;
    for (const auto &fn : current)
        if (fn)
            fn();
    if (rateEpoch)
        Q_EMIT refresh();
}

void TrafficPollingMgr::publishRefresh() {
    if (rateEpoch)
        Q_EMIT refresh();
}

void TrafficPollingMgr::setMenuOwner(const QUuid &token) {
    if (menuOwner == token)
        return;
    menuOwner = token;
    updateRateEpoch();
    tick();
    restartTimer();
}

void TrafficPollingMgr::clearMenuOwner(const QUuid &token) {
    if (menuOwner != token)
        return;
    menuOwner.reset();
    updateRateEpoch();
    restartTimer();
}

std::optional<TrafficPollingMgr::BinaryCounters> TrafficPollingMgr::parseBinaryCounters(const QByteArray &reply) {
    if (reply.size() != 32)
        return std::nullopt;
    BinaryCounters c;
    c.epoch = QUuid::fromRfc4122(QByteArrayView(reply).first(16));
    c.received = qFromLittleEndian<quint64>(reply.constData() + 16);
    c.sent = qFromLittleEndian<quint64>(reply.constData() + 24);
    return c;
}

namespace {

// Lines split at line feeds, empty ones dropped. A carriage return right
// before a line feed makes one character with it that is not a line feed, so
// "\r\n" does not split.
QStringList counterLines(const QString &text) {
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('\n') || (i > 0 && text[i - 1] == QLatin1Char('\r')))
            continue;
        if (i > start)
            lines << text.mid(start, i - start);
        start = i + 1;
    }
    if (start < text.size())
        lines << text.mid(start);
    return lines;
}

// Exactly the 36-character textual form, nothing around it (QUuid alone
// would also take braces).
std::optional<QUuid> bareUuid(QStringView s) {
    if (s.size() != 36)
        return std::nullopt;
    for (qsizetype i = 0; i < 36; ++i) {
        const QChar c = s[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != QLatin1Char('-') : (c.unicode() > 0x7f || !isxdigit(c.unicode())))
            return std::nullopt;
    }
    const QUuid u = QUuid::fromString(s);
    if (u.isNull() && s != QLatin1String("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return u;
}

QString trimSpacesAndTabs(const QString &s) {
    qsizetype b = 0, e = s.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (b < e && blank(s[b]))
        ++b;
    while (e > b && blank(s[e - 1]))
        --e;
    return s.mid(b, e - b);
}

} // namespace

std::optional<TrafficPollingMgr::TextCounters> TrafficPollingMgr::parseTextCounters(const QByteArray &reply) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(reply);
    if (decoder.hasError())
        return std::nullopt;
    static const QString epochKey = QStringLiteral("tovi_counter_epoch=");
    const QStringList lines = counterLines(text);
    const QString *epochLine = nullptr;
    for (const QString &l : lines) {
        if (!l.startsWith(epochKey))
            continue;
        if (epochLine)
            return std::nullopt;
        epochLine = &l;
    }
    if (!epochLine)
        return std::nullopt;
    const auto epoch = bareUuid(QStringView(*epochLine).mid(epochKey.size()));
    if (!epoch)
        return std::nullopt;
    static const QStringList kept{QStringLiteral("public_key="),
                                  QStringLiteral("endpoint="),
                                  QStringLiteral("last_handshake_time_sec="),
                                  QStringLiteral("last_handshake_time_nsec="),
                                  QStringLiteral("rx_bytes="),
                                  QStringLiteral("tx_bytes=")};
    QStringList out;
    for (const QString &l : lines) {
        const QString t = trimSpacesAndTabs(l);
        for (const QString &k : kept) {
            if (t.startsWith(k)) {
                out << t;
                break;
            }
        }
    }
    return TextCounters{*epoch, out.join(QLatin1Char('\n'))};
}

} // namespace tovi
