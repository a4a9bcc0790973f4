#include "openvpn/OpenVPNManagement.h"

#include <QStringList>

namespace tovi::openvpn {

namespace {

// The text between the first pair of single quotes after `from`, and the
// position after the closing quote.
std::optional<std::pair<QString, qsizetype>> quoted(const QString &s, qsizetype from = 0) {
    const qsizetype open = s.indexOf(QLatin1Char('\''), from);
    if (open < 0)
        return std::nullopt;
    const qsizetype close = s.indexOf(QLatin1Char('\''), open + 1);
    if (close < 0)
        return std::nullopt;
    return std::make_pair(s.mid(open + 1, close - open - 1), close + 1);
}

bool parseU64(const QString &s, quint64 &out) {
    bool ok = false;
    const quint64 v = s.trimmed().toULongLong(&ok);
    if (ok)
        out = v;
    return ok;
}

void parsePassword(ManagementMessage &m) {
    using T = ManagementMessage::Type;
    const QString &p = m.text;
    if (p.startsWith(QLatin1String("Need "))) {
        auto q = quoted(p);
        if (!q) {
            m.type = T::OtherRealtime;
            return;
        }
        m.type = T::PasswordNeeded;
        m.requestType = q->first;
        const QString rest = p.mid(q->second).trimmed();
        m.wantsUsername = rest.startsWith(QLatin1String("username/password"));
        const qsizetype sc = rest.indexOf(QLatin1String("SC:"));
        if (sc >= 0) {
            const QString body = rest.mid(sc + 3);
            const qsizetype comma = body.indexOf(QLatin1Char(','));
            ManagementMessage::StaticChallenge c;
            bool ok = false;
            const int flags = (comma < 0 ? body : body.left(comma)).toInt(&ok);
            c.echo = ok && (flags & 1);
            c.text = comma < 0 ? QString() : body.mid(comma + 1);
            m.staticChallenge = c;
        }
        return;
    }
    if (p.startsWith(QLatin1String("Verification Failed"))) {
        m.type = T::PasswordFailed;
        auto q = quoted(p);
        if (q) {
            m.requestType = q->first;
            // A dynamic challenge follows in "['CRV1:…']".
            const QString rest = p.mid(q->second).trimmed();
            if (rest.startsWith(QLatin1String("['")) && rest.endsWith(QLatin1String("']")))
                m.dynamicChallenge = parseDynamicChallenge(rest.mid(2, rest.size() - 4));
            // Some servers send the challenge as the reason itself.
            if (!m.dynamicChallenge && m.requestType.startsWith(QLatin1String("CRV1:")))
                m.dynamicChallenge = parseDynamicChallenge(m.requestType);
        }
        return;
    }
    if (p.startsWith(QLatin1String("Auth-Token:"))) {
        m.type = T::AuthToken;
        m.text.clear(); // a session credential; keep it out of every later log line
        return;
    }
    m.type = T::OtherRealtime;
}

void parseNeed(ManagementMessage &m, ManagementMessage::Type type) {
    auto q = quoted(m.text);
    if (!q) {
        m.type = ManagementMessage::Type::OtherRealtime;
        return;
    }
    m.type = type;
    m.requestType = q->first;
}

} // namespace

std::optional<ManagementMessage::DynamicChallenge> parseDynamicChallenge(const QString &text) {
    if (!text.startsWith(QLatin1String("CRV1:")))
        return std::nullopt;
    const QString body = text.mid(5);
    // flags : state_id : username_base64 : text (the text may hold colons)
    const qsizetype a = body.indexOf(QLatin1Char(':'));
    if (a < 0)
        return std::nullopt;
    const qsizetype b = body.indexOf(QLatin1Char(':'), a + 1);
    if (b < 0)
        return std::nullopt;
    const qsizetype c = body.indexOf(QLatin1Char(':'), b + 1);
    if (c < 0)
        return std::nullopt;
    ManagementMessage::DynamicChallenge ch;
    ch.flags = body.left(a);
    ch.stateId = body.mid(a + 1, b - a - 1);
    const QByteArray user64 = body.mid(b + 1, c - b - 1).toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(user64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    ch.username = QString::fromUtf8(*decoded);
    ch.text = body.mid(c + 1);
    for (const QString &f : ch.flags.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (f == QLatin1String("E"))
            ch.echo = true;
        else if (f == QLatin1String("R"))
            ch.responseRequired = true;
    }
    return ch;
}

ManagementMessage ManagementMessage::parse(const QByteArray &raw) {
    using T = Type;
    QByteArray line = raw;
    while (line.endsWith('\r') || line.endsWith('\n'))
        line.chop(1);
    ManagementMessage m;
    const QString s = QString::fromUtf8(line);
    if (!s.startsWith(QLatin1Char('>'))) {
        if (s.startsWith(QLatin1String("SUCCESS:"))) {
            m.type = T::Success;
            m.text = s.mid(8).trimmed();
        } else if (s.startsWith(QLatin1String("ERROR:"))) {
            m.type = T::Error;
            m.text = s.mid(6).trimmed();
        } else {
            m.type = T::Response;
            m.text = s;
        }
        return m;
    }
    const qsizetype colon = s.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        m.type = T::OtherRealtime;
        m.text = s.mid(1);
        return m;
    }
    const QString kind = s.mid(1, colon - 1);
    m.text = s.mid(colon + 1);
    if (kind == QLatin1String("STATE")) {
        const QStringList f = m.text.split(QLatin1Char(','));
        if (f.size() < 2) {
            m.type = T::OtherRealtime;
            return m;
        }
        m.type = T::State;
        m.time = f.value(0).toLongLong();
        m.stateName = f.value(1);
        m.detail = f.value(2);
        m.localIp = f.value(3);
        m.remoteIp = f.value(4);
        m.localIp6 = f.value(8);
    } else if (kind == QLatin1String("BYTECOUNT")) {
        const QStringList f = m.text.split(QLatin1Char(','));
        if (f.size() == 2 && parseU64(f[0], m.bytesIn) && parseU64(f[1], m.bytesOut))
            m.type = T::ByteCount;
        else
            m.type = T::OtherRealtime;
    } else if (kind == QLatin1String("PASSWORD")) {
        parsePassword(m);
    } else if (kind == QLatin1String("NEED-OK")) {
        parseNeed(m, T::NeedOk);
    } else if (kind == QLatin1String("NEED-STR")) {
        parseNeed(m, T::NeedStr);
    } else if (kind == QLatin1String("FATAL")) {
        m.type = T::Fatal;
    } else if (kind == QLatin1String("HOLD")) {
        m.type = T::Hold;
    } else if (kind == QLatin1String("INFO")) {
        m.type = T::Info;
    } else if (kind == QLatin1String("INFOMSG")) {
        m.type = T::InfoMsg;
    } else if (kind == QLatin1String("LOG")) {
        m.type = T::Log;
        // time,flags,text
        const qsizetype a = m.text.indexOf(QLatin1Char(','));
        const qsizetype b = a < 0 ? -1 : m.text.indexOf(QLatin1Char(','), a + 1);
        if (b >= 0) {
            m.time = m.text.left(a).toLongLong();
            m.detail = m.text.mid(a + 1, b - a - 1);
            m.text = m.text.mid(b + 1);
        }
    } else {
        m.type = T::OtherRealtime;
    }
    return m;
}

QList<QByteArray> ManagementLineBuffer::append(const QByteArray &bytes) {
    QList<QByteArray> lines;
    m_buffer += bytes;
    for (;;) {
        const qsizetype nl = m_buffer.indexOf('\n');
        if (nl < 0) {
            if (m_buffer.size() > m_maxLine) {
                m_buffer.clear();
                m_discarding = true;
            }
            break;
        }
        QByteArray line = m_buffer.left(nl);
        m_buffer.remove(0, nl + 1);
        if (m_discarding) {
            m_discarding = false;
            continue;
        }
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.size() > m_maxLine)
            continue;
        lines.append(line);
    }
    return lines;
}

std::optional<QByteArray> quoteManagementArg(const QString &value) {
    if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')) || value.contains(QChar(0)))
        return std::nullopt;
    const QByteArray utf8 = value.toUtf8();
    if (utf8.size() > 255)
        return std::nullopt;
    QByteArray out = "\"";
    for (char c : utf8) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

} // namespace tovi::openvpn
