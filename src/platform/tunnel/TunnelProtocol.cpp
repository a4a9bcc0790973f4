/*
 * Turns tunnel configurations, options, errors and run times into CBOR maps and back, and carries
 * such maps over a byte stream as length-prefixed frames. Outgoing data is built into a map by one
 * of the ToCbor functions, and encodeFrame puts the length in front. Incoming bytes collect in a
 * FrameReader, which cuts out one body at a time, decodes it and leaves the map to the matching
 * FromCbor function. Configuration and option readers refuse a wrong type with a reason, while the
 * error and time readers fall back to defaults or absent values.
 */
#include "platform/tunnel/TunnelProtocol.h"

#include <QCborArray>
#include <QCborValue>
#include <QtEndian>
#include <cmath>
#include <ctime>

namespace tovi {

// The switch has no default, so a compiler that checks enum switches can point out a status added
// without a name. The return after it covers numbers cast to VpnStatus that match no enumerator.
QString vpnStatusName(VpnStatus s) {
    switch (s) {
    case VpnStatus::invalid: return QStringLiteral("invalid");
    case VpnStatus::disconnected: return QStringLiteral("disconnected");
    case VpnStatus::connecting: return QStringLiteral("connecting");
    case VpnStatus::connected: return QStringLiteral("connected");
    case VpnStatus::reasserting: return QStringLiteral("reasserting");
    case VpnStatus::disconnecting: return QStringLiteral("disconnecting");
    }
    return QStringLiteral("invalid");
}

VpnStatus vpnStatusFromInt(qint64 raw) {
    // The range is checked on the 64-bit value, before narrowing: 4294967299 cut to 32 bits would
    // be 3 and pass for connected. The bound 5 is the last enumerator, disconnecting, and has to
    // move if one is added.
    if (raw >= 0 && raw <= 5)
        return VpnStatus(int(raw));
    return VpnStatus::invalid;
}

std::optional<QString> TunnelProviderProtocol::providerString(const QString &key) const {
    auto it = providerConfiguration.constFind(key);
    // The stored type is compared exactly because QVariant would otherwise convert: a number 5
    // would read as the text "5".
    if (it == providerConfiguration.constEnd() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

std::optional<bool> TunnelProviderProtocol::providerBool(const QString &key) const {
    auto it = providerConfiguration.constFind(key);
    if (it == providerConfiguration.constEnd() || it->typeId() != QMetaType::Bool)
        return std::nullopt;
    return it->toBool();
}

bool TunnelConfiguration::keepsTunnelUp() const {
    if (!onDemandEnabled)
        return false;
    for (const OnDemandRule &r : onDemandRules)
        if (r.action == OnDemandRule::Action::connect)
            return true;
    return false;
}

Error vpnerr::make(Code code, const QString &message) {
    // "VPNError" is the same label errorFromCbor gives to errors of this domain, so the two places
    // must stay in step.
    return Error(QString::fromLatin1(domain), code, message, QStringLiteral("VPNError"));
}

namespace tunnelproto {

qint64 bootClockMs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Seconds are widened before multiplying so a 32-bit time_t cannot overflow. Fractions of a
    // millisecond are cut off: 12 s and 345678901 ns give 12345.
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

QByteArray encodeFrame(const QCborMap &message) {
    const QByteArray body = message.toCborValue().toCbor();
    // The four bytes can start uninitialized because the big-endian write fills them all. The
    // length counts the body alone: a 300-byte body gets the prefix 00 00 01 2C.
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(body.size()), out.data());
    out.append(body);
    return out;
}

// Takes at most one frame per call, so after an append the caller repeats it until needMore. With
// 12 bytes buffered and a length of 5, it hands out bytes 4 to 8 and keeps the last 3 as the start
// of the next frame.
FrameReader::State FrameReader::nextBody(QByteArray &body) {
    if (m_broken)
        return State::malformed;
    if (m_buffer.size() < 4)
        return State::needMore;
    const quint32 len = qFromBigEndian<quint32>(m_buffer.constData());
    // Even an empty CBOR map takes one byte, so a zero length cannot be a message. The upper bound
    // is tested before waiting for the body, so a huge length fails at once instead of letting the
    // buffer grow towards it.
    if (len == 0 || len > kMaxTunnelFrame) {
        m_broken = true;
        return State::malformed;
    }
    if (quint64(m_buffer.size()) < 4 + quint64(len))
        return State::needMore;
    body = m_buffer.mid(4, len);
    m_buffer.remove(0, 4 + len);
    return State::frame;
}

// Being static, it cannot mark the reader as broken. Code that pairs it with nextBody has to act
// on a false result itself, whereas next() does so through m_broken. On failure `out` is left
// untouched.
bool FrameReader::decode(const QByteArray &body, QCborMap &out) {
    QCborParserError err;
    const QCborValue v = QCborValue::fromCbor(body, &err);
    if (err.error != QCborError::NoError || !v.isMap())
        return false;
    out = v.toMap();
    return true;
}

FrameReader::State FrameReader::next(QCborMap &out) {
    QByteArray body;
    const State state = nextBody(body);
    if (state != State::frame)
        return state;
    if (!decode(body, out)) {
        m_broken = true;
        return State::malformed;
    }
    return State::frame;
}

QCborMap errorToCbor(const Error &e) {
    QCborMap m;
    m.insert(QStringLiteral("domain"), e.domain());
    m.insert(QStringLiteral("code"), e.code());
    m.insert(QStringLiteral("message"), e.message());
    return m;
}

// Missing or mistyped fields do not fail: texts become empty and the code becomes 0.
Error errorFromCbor(const QCborMap &m) {
    return Error(m.value(QStringLiteral("domain")).toString(), m.value(QStringLiteral("code")).toInteger(),
                 m.value(QStringLiteral("message")).toString(),
                 m.value(QStringLiteral("domain")).toString() == QLatin1String(vpnerr::domain) ? QStringLiteral("VPNError")
                                                                                               : QStringLiteral("Error"));
}

namespace {

// Plain values only: text, Bool, integers and doubles.
bool valueToCbor(const QVariant &v, QCborValue &out) {
    switch (v.typeId()) {
    case QMetaType::QString: out = v.toString(); return true;
    case QMetaType::Bool: out = v.toBool(); return true;
    // These integer types all travel as a signed 64-bit number, so an int comes back from
    // valueFromCbor as a qint64.
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::Long: out = v.toLongLong(); return true;
    case QMetaType::Double: out = v.toDouble(); return true;
    default: return false;
    }
}

bool valueFromCbor(const QCborValue &v, QVariant &out) {
    if (v.isString())
        out = v.toString();
    else if (v.isBool())
        out = v.toBool();
    else if (v.isInteger())
        out = v.toInteger();
    else if (v.isDouble() && std::isfinite(v.toDouble()))
        out = v.toDouble();
    else
        return false;
    return true;
}

// Entries whose type valueToCbor does not take are left out without notice, while mapFromCbor
// refuses the whole map for one bad value.
QCborMap mapToCbor(const QVariantMap &m) {
    QCborMap out;
    for (auto it = m.constBegin(); it != m.constEnd(); ++it) {
        QCborValue v;
        if (valueToCbor(*it, v))
            out.insert(it.key(), v);
    }
    return out;
}

std::optional<QVariantMap> mapFromCbor(const QCborValue &value, QString *why) {
    QVariantMap out;
    // An absent or null map means the same as an empty one, so a sender may omit it.
    if (value.isUndefined() || value.isNull())
        return out;
    if (!value.isMap()) {
        if (why)
            *why = QStringLiteral("expected a map");
        return std::nullopt;
    }
    const QCborMap m = value.toMap();
    for (auto it = m.constBegin(); it != m.constEnd(); ++it) {
        if (!it.key().isString()) {
            if (why)
                *why = QStringLiteral("map keys must be text");
            return std::nullopt;
        }
        QVariant v;
        if (!valueFromCbor(it.value(), v)) {
            if (why)
                *why = QStringLiteral("unsupported value for key %1").arg(it.key().toString());
            return std::nullopt;
        }
        out.insert(it.key().toString(), v);
    }
    return out;
}

} // namespace

QCborMap configToCbor(const TunnelConfiguration &c) {
    QCborMap m;
    if (!c.id.isEmpty())
        m.insert(QStringLiteral("id"), c.id);
    if (c.protocol) {
        QCborMap p;
        p.insert(QStringLiteral("provider"), c.protocol->providerBundleIdentifier);
        p.insert(QStringLiteral("server"), c.protocol->serverAddress);
        p.insert(QStringLiteral("config"), mapToCbor(c.protocol->providerConfiguration));
        m.insert(QStringLiteral("protocol"), p);
    }
    m.insert(QStringLiteral("description"), c.localizedDescription);
    m.insert(QStringLiteral("enabled"), c.enabled);
    m.insert(QStringLiteral("onDemand"), c.onDemandEnabled);
    QCborArray rules;
    for (const OnDemandRule &r : c.onDemandRules) {
        // The rule's action is not read because connect is the only enumerator. Another action
        // would need its own text here and in configFromCbor, which refuses anything but
        // "connect".
        Q_UNUSED(r);
        rules.append(QStringLiteral("connect"));
    }
    m.insert(QStringLiteral("rules"), rules);
    return m;
}

// Reads what configToCbor writes, checking each field's type before using it. `why` may be null
// and is set only on refusal.
std::optional<TunnelConfiguration> configFromCbor(const QCborMap &m, QString *why) {
    auto fail = [&](const QString &w) -> std::optional<TunnelConfiguration> {
        if (why)
            *why = w;
        return std::nullopt;
    };
    TunnelConfiguration c;
    const QCborValue id = m.value(QStringLiteral("id"));
    if (!id.isUndefined() && !id.isString())
        return fail(QStringLiteral("id must be text"));
    // A missing id reads as an empty string, the mark of a configuration not saved yet.
    c.id = id.toString();
    const QCborValue proto = m.value(QStringLiteral("protocol"));
    if (proto.isMap()) {
        const QCborMap p = proto.toMap();
        TunnelProviderProtocol tp;
        // Once a protocol map is present its provider is required, while server and config may be
        // missing and then read as empty.
        if (!p.value(QStringLiteral("provider")).isString())
            return fail(QStringLiteral("provider identifier must be text"));
        tp.providerBundleIdentifier = p.value(QStringLiteral("provider")).toString();
        if (!p.value(QStringLiteral("server")).isUndefined() && !p.value(QStringLiteral("server")).isString())
            return fail(QStringLiteral("server must be text"));
        tp.serverAddress = p.value(QStringLiteral("server")).toString();
        QString inner;
        auto cfg = mapFromCbor(p.value(QStringLiteral("config")), &inner);
        if (!cfg)
            return fail(QStringLiteral("provider configuration: ") + inner);
        tp.providerConfiguration = *cfg;
        c.protocol = tp;
    } else if (!proto.isUndefined() && !proto.isNull()) {
        return fail(QStringLiteral("protocol must be a map"));
    }
    // A value of the wrong type is refused, never read as something else.
    const QCborValue description = m.value(QStringLiteral("description"));
    if (!description.isUndefined() && !description.isString())
        return fail(QStringLiteral("description must be text"));
    c.localizedDescription = description.toString();
    for (const char *key : {"enabled", "onDemand"}) {
        const QCborValue v = m.value(QLatin1String(key));
        // Missing flags pass and read as false below, but an explicit null is refused, unlike for
        // protocol and rules.
        if (!v.isUndefined() && !v.isBool())
            return fail(QStringLiteral("%1 must be true or false").arg(QLatin1String(key)));
    }
    c.enabled = m.value(QStringLiteral("enabled")).toBool();
    c.onDemandEnabled = m.value(QStringLiteral("onDemand")).toBool();
    const QCborValue rules = m.value(QStringLiteral("rules"));
    if (!rules.isUndefined() && !rules.isNull() && !rules.isArray())
        return fail(QStringLiteral("rules must be a list"));
    if (rules.isArray()) {
        for (const QCborValue &r : rules.toArray()) {
            // An element that is not text yields an empty string here, so it is refused along with
            // unknown rule names.
            if (r.toString() != QLatin1String("connect"))
                return fail(QStringLiteral("unsupported On-Demand rule"));
            c.onDemandRules.append(OnDemandRule{});
        }
    }
    return c;
}

namespace {
const QString kStartedAt = QStringLiteral("startedAt");
const QString kConnectedAt = QStringLiteral("connectedAt");

std::optional<QDateTime> timeFromCbor(const QCborValue &v) {
    // A missing key gives an undefined value, which is not an integer, so absent, mistyped, zero
    // and negative times all come out as no time.
    if (!v.isInteger() || v.toInteger() <= 0)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(v.toInteger(), Qt::UTC);
}
} // namespace

void timesToCbor(const TunnelTimes &t, QCborMap &into) {
    if (t.startedAt)
        into.insert(kStartedAt, t.startedAt->toMSecsSinceEpoch());
    if (t.connectedAt)
        into.insert(kConnectedAt, t.connectedAt->toMSecsSinceEpoch());
}

TunnelTimes timesFromCbor(const QCborMap &m) {
    return {timeFromCbor(m.value(kStartedAt)), timeFromCbor(m.value(kConnectedAt))};
}

QCborMap optionsToCbor(const QVariantMap &options) { return mapToCbor(options); }

std::optional<QVariantMap> optionsFromCbor(const QCborMap &m, QString *why) {
    // The argument is already a map, so only a key that is not text or an unsupported value can
    // make this fail.
    return mapFromCbor(QCborValue(m), why);
}

} // namespace tunnelproto
} // namespace tovi
