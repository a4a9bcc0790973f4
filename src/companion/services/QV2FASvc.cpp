#include "companion/services/QV2FASvc.h"

#include "base/Clock.h"
#include "base/Shared.h"
#include "companion/Msgpck.h"
#include "companion/ZMP.h"
#include "storage/AppLogger.h"

namespace tovi {

QV2FASvc &QV2FASvc::shared() {
    return SharedInstances::get<QV2FASvc>([] { return std::make_unique<QV2FASvc>(); });
}

void QV2FASvc::resetSession() { AppLogger::info(QStringLiteral("[QV2FA] Session reset")); }

std::optional<QString> QV2FASvc::parseTotpData(const MsgValue *value) {
    if (!value || value->isNull())
        return std::nullopt;
    if (const QString *s = value->asString())
        return *s;
    const QByteArray *bytes = value->asBytes();
    if (!bytes) {
        AppLogger::warning(QStringLiteral("[QV2FA] Unknown totp_data type: ") + MsgValue::kindName(value->kind()));
        return std::nullopt;
    }
    if (const std::optional<MsgValue> unpacked = Msgpck::unpack(*bytes)) {
        const MsgValue m = MsgPack::normalize(*unpacked);
        const MsgValue *c = m.find(QStringLiteral("c"));
        if (m.asMap() && c && c->asString()) {
            const qint64 now = Clock::shared().now().toSecsSinceEpoch();
            const qint64 expiry = Msgpck::int64(m.find(QStringLiteral("e"))).value_or(now + 30);
            const qint64 left = expiry - now;
            if (left > 2)
                return *c->asString();
            const MsgValue *next = m.find(QStringLiteral("nc"));
            if (next && next->asString() && !next->asString()->isEmpty()) {
                AppLogger::info(QStringLiteral("[QV2FA] Code expires in ") + QString::number(left) +
                                QStringLiteral("s; using next code"));
                return *next->asString();
            }
            return *c->asString();
        }
    }
    const QString text = QString::fromUtf8(*bytes);
    if (text.toUtf8() == *bytes)
        return text;
    AppLogger::error(QStringLiteral("[QV2FA] Failed to parse totp_data: ") + QString::number(bytes->size()) +
                     QStringLiteral(" bytes"));
    return std::nullopt;
}

std::optional<QString> QV2FASvc::totpFromReply(const QString &fileId, const MsgValue::List &items) {
    const MsgValue *match = nullptr;
    int matches = 0;
    for (const MsgValue &item : items) {
        const MsgValue *id = item.find(QStringLiteral("id"));
        if (id && id->asString() && *id->asString() == fileId) {
            match = &item;
            ++matches;
        }
    }
    if (matches != 1)
        return std::nullopt;
    if (auto code = parseTotpData(match->find(QStringLiteral("totp_data"))))
        return code;
    const MsgValue *data = match->find(QStringLiteral("data"));
    if (!data || !data->asBytes())
        return std::nullopt;
    const std::optional<MsgValue> unpacked = Msgpck::unpack(*data->asBytes());
    if (!unpacked)
        return std::nullopt;
    const MsgValue inner = MsgPack::normalize(*unpacked);
    if (!inner.asMap())
        return std::nullopt;
    return parseTotpData(inner.find(QStringLiteral("totp_data")));
}

} // namespace tovi
