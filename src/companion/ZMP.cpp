/*
 * Turns bytes from the service into a message with header and body, or into an error that says
 * what went wrong. open() unpacks the bytes, looks for a plain error map, verifies the seal,
 * decrypts the box and finally checks the status inside. One snapshot of the keys serves the whole
 * call. When reporting is on, a failure is logged and any change to the session is queued for the
 * main thread, so open() itself can run on a worker.
 */
#include "companion/ZMP.h"

#include "app/AppState.h"
#include "companion/CryptoMgr.h"
#include "companion/Msgpck.h"
#include "storage/AppLogger.h"

#include <QCoreApplication>
#include <QStringList>
#include <algorithm>
#include <limits>
#include <sodium.h>

namespace tovi {

// Rebuilds lists and maps recursively, so nested integers are converted too; map keys stay as they
// are.
MsgValue MsgPack::normalize(const MsgValue &value) {
    // Unsigned 5 becomes signed 5, while 9223372036854775808 is one above the signed maximum and
    // stays unsigned.
    if (const quint64 *u = value.asUInt64())
        return *u <= quint64(std::numeric_limits<qint64>::max()) ? MsgValue(qint64(*u)) : value;
    if (const MsgValue::List *list = value.asList()) {
        MsgValue::List out;
        out.reserve(list->size());
        for (const MsgValue &v : *list)
            out.append(normalize(v));
        return out;
    }
    if (const MsgValue::Map *map = value.asMap()) {
        MsgValue::Map out;
        for (auto it = map->cbegin(); it != map->cend(); ++it)
            out.insert(it.key(), normalize(it.value()));
        return out;
    }
    return value;
}

namespace ZMP {

// The switch has no default, so compiler warnings can point out a kind added later.
QString OpenErr::name() const {
    const auto wait = [this](const char *n) {
        return QString::fromLatin1(n) + QStringLiteral("(waitMs: ") + QString::number(waitMs) + u')';
    };
    switch (kind) {
    case Kind::tryLaterAuto: return wait("tryLaterAuto");
    case Kind::tryLater: return wait("tryLater");
    case Kind::serverErr: return QStringLiteral("serverErr");
    case Kind::malformed: return QStringLiteral("malformed");
    case Kind::sealFailed: return QStringLiteral("sealFailed");
    case Kind::decryptFailed: return QStringLiteral("decryptFailed");
    }
    return {};
}

namespace {

const QString failureLine = QStringLiteral("[MsgBanner] Request failed; see preceding ZMP diagnostic");

// A missing key and a value of another type give the same empty result.
std::optional<QString> stringAt(const MsgValue::Map &map, const char *key) {
    const auto it = map.constFind(QString::fromLatin1(key));
    if (it == map.cend() || !it->asString())
        return std::nullopt;
    return *it->asString();
}

// The pointer leads into the caller's map and is valid only while that map lives unchanged.
const MsgValue::Map *mapAt(const MsgValue::Map &map, const char *key) {
    const auto it = map.constFind(QString::fromLatin1(key));
    return it == map.cend() ? nullptr : it->asMap();
}

const QByteArray *bytesAt(const MsgValue::Map &map, const char *key) {
    const auto it = map.constFind(QString::fromLatin1(key));
    return it == map.cend() ? nullptr : it->asBytes();
}

OpenErr err(OpenErr::Kind kind) { return OpenErr{kind, 0, std::nullopt, std::nullopt}; }

// Queued even when called on the main thread, so `fn` runs from the event loop and not inside this
// call. Without an application object it is dropped.
void onMainThread(std::function<void()> fn) {
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// The service no longer accepts this identity: sign out, unless the session
// changed before the main thread gets to it.
void forceLogout(const CryptoMgr::Snapshot &at) {
    const std::optional<QString> id = at.connId();
    if (!id || !id->startsWith(QLatin1String("app.")))
        return;
    // Copied because `at` refers to a local of open(), which may be gone when the queued function
    // runs.
    const qint64 generation = at.sessionGeneration;
    onMainThread([id, generation] {
        CryptoMgr &crypto = CryptoMgr::shared();
        if (crypto.sessionGeneration() != generation || crypto.connId() != id)
            return;
        AppState::shared().logout();
    });
}

void reportError(const OpenErr &e, const CryptoMgr::Snapshot &at) {
    switch (e.kind) {
    case OpenErr::Kind::tryLater:
        AppLogger::warning(QStringLiteral("[ZMP] Server busy, try_later: ") + QString::number(e.waitMs) + QStringLiteral("ms"));
        AppLogger::error(failureLine);
        return;
    case OpenErr::Kind::tryLaterAuto:
        AppLogger::warning(QStringLiteral("[ZMP] Server busy, try_later_auto: ") + QString::number(e.waitMs) +
                           QStringLiteral("ms"));
        return;
    case OpenErr::Kind::serverErr:
        AppLogger::error(QStringLiteral("[ZMP] Server error: code=") + e.code.value_or(QStringLiteral("nil")));
        // An absent code equals neither of the strings tested here, so such an error is only
        // logged. The expired id returns before the general failure line.
        if (e.code == QLatin1String("tmpid_expired")) {
            onMainThread([] { CryptoMgr::shared().forgetNumericId(); });
            return;
        }
        AppLogger::error(failureLine);
        if (e.code == QLatin1String("sign_invalid"))
            forceLogout(at);
        return;
    case OpenErr::Kind::malformed:
        AppLogger::error(QStringLiteral("[ZMP] Malformed response (missing zmp/seal)"));
        AppLogger::error(failureLine);
        return;
    case OpenErr::Kind::sealFailed:
        AppLogger::error(QStringLiteral("[ZMP] Seal verification failed"));
        AppLogger::error(failureLine);
        return;
    // Arises only after the seal was verified: a key is missing or does not match, or the
    // decrypted content lacks the expected maps.
    case OpenErr::Kind::decryptFailed:
        AppLogger::error(QStringLiteral("[ZMP] Decrypt failed"));
        AppLogger::error(failureLine);
        forceLogout(at);
        return;
    }
}

std::optional<Msg> openBox(const MsgValue::Map &zmp, const CryptoMgr::Snapshot &keys) {
    const QByteArray *box = bytesAt(zmp, "box");
    const QByteArray *nonce = bytesAt(zmp, "n");
    const std::optional<QByteArray> serverPk = CryptoMgr::serverBoxPk();
    // libsodium takes the nonce and the secret key as bare pointers of fixed size, so their
    // lengths must be checked first. The minimum box size keeps the subtraction below from going
    // negative: 100 bytes leave 84 of plaintext, 16 leave none.
    if (!box || !nonce || nonce->size() != int(crypto_box_NONCEBYTES) || box->size() < int(crypto_box_MACBYTES) ||
        !serverPk || !keys.encSk || keys.encSk->size() != int(crypto_box_SECRETKEYBYTES))
        return std::nullopt;
    QByteArray plain(box->size() - int(crypto_box_MACBYTES), '\0');
    const auto u = [](const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); };
    if (crypto_box_open_easy(reinterpret_cast<unsigned char *>(plain.data()), u(*box), quint64(box->size()), u(*nonce),
                             u(*serverPk), u(*keys.encSk)) != 0)
        return std::nullopt;
    const std::optional<MsgValue> inner = Msgpck::unpack(plain);
    // Wiped before the checks below, so the early returns are covered as well.
    sodium_memzero(plain.data(), size_t(plain.size()));
    if (!inner)
        return std::nullopt;
    const MsgValue normal = MsgPack::normalize(*inner);
    const MsgValue::Map *map = normal.asMap();
    if (!map)
        return std::nullopt;
    const MsgValue::Map *header = mapAt(*map, "header");
    const MsgValue::Map *body = mapAt(*map, "body");
    if (!header || !body)
        return std::nullopt;
    // Copies the maps, since both pointers lead into the local `normal`.
    return Msg{*header, *body};
}

} // namespace

// Reads a wait from a code of the form "try_later 5 seconds": 5 * 1000 gives tryLater with 5000
// ms. "try_later_auto 1500 milliseconds" gives tryLaterAuto with 1500 ms. With fewer than three
// words or no whole number in second place, the result stays a serverErr with its code and msg.
OpenErr serverError(const MsgValue::Map &map) {
    OpenErr e = err(OpenErr::Kind::serverErr);
    e.code = stringAt(map, "code");
    e.msg = stringAt(map, "msg");
    if (!e.code || !e.code->contains(QLatin1String("try_later")))
        return e;
    const QStringList pieces = e.code->split(u' ', Qt::SkipEmptyParts);
    if (pieces.size() < 3)
        return e;
    bool ok = false;
    const qint64 n = pieces.at(1).toLongLong(&ok);
    if (!ok)
        return e;
    qint64 waitMs = n;
    // Matches singular and plural; any other unit word is read as seconds.
    if (!pieces.at(2).startsWith(QLatin1String("millisecond"))) {
        // Checked before multiplying, because signed overflow is undefined. The largest number of
        // seconds accepted is 9223372036854775.
        constexpr qint64 limit = std::numeric_limits<qint64>::max() / 1000;
        if (n > limit || n < -limit)
            return e; // a wait that does not fit is no wait
        waitMs = n * 1000;
    }
    // The longer name contains the shorter one, so it must be the one tested here.
    OpenErr wait = err(e.code->contains(QLatin1String("try_later_auto")) ? OpenErr::Kind::tryLaterAuto
                                                                          : OpenErr::Kind::tryLater);
    wait.waitMs = waitMs;
    return wait;
}

Opened open(const QByteArray &data, bool report) {
    // Decryption and a possible sign-out both use this snapshot, so they refer to the same session
    // even if it changes meanwhile.
    const CryptoMgr::Snapshot keys = CryptoMgr::shared().snapshot();
    const auto fail = [&](OpenErr e) -> Opened {
        if (report)
            reportError(e, keys);
        return e;
    };

    const std::optional<MsgValue> unpacked = Msgpck::unpack(data);
    if (!unpacked)
        return fail(err(OpenErr::Kind::malformed));
    const MsgValue top = MsgPack::normalize(*unpacked);
    const MsgValue::Map *map = top.asMap();
    if (!map)
        return fail(err(OpenErr::Kind::malformed));
    if (stringAt(*map, "_res") == QLatin1String("err"))
        return fail(serverError(*map));

    const MsgValue::Map *zmp = mapAt(*map, "zmp");
    const QByteArray *seal = bytesAt(*map, "seal");
    if (!zmp || !seal)
        return fail(err(OpenErr::Kind::malformed));
    // The seal is verified over this re-encoding with sorted keys, not over the received bytes, so
    // the order in which keys arrived does not matter.
    const std::optional<QByteArray> canonical = Msgpck::packSorted(*zmp);
    if (!canonical)
        return fail(err(OpenErr::Kind::malformed));
    const std::optional<QByteArray> signPk = CryptoMgr::serverSignPk();
    if (!signPk) {
        AppLogger::error(QStringLiteral("[verifySeal] Failed to get server sign pk"));
        return fail(err(OpenErr::Kind::sealFailed));
    }
    if (!CryptoMgr::verifySeal(*seal, *canonical, *signPk))
        return fail(err(OpenErr::Kind::sealFailed));

    // Runs only after the seal has been verified; decryptFailed therefore means that the seal
    // matched.
    const std::optional<Msg> msg = openBox(*zmp, keys);
    if (!msg)
        return fail(err(OpenErr::Kind::decryptFailed));

    // A missing status counts as "ok". An error can also come sealed, marked by the header's
    // status or the body's "_res", and is read like an unsealed one.
    const QString status = stringAt(msg->header, "status").value_or(QStringLiteral("ok"));
    if (status != QLatin1String("ok") || stringAt(msg->body, "_res") == QLatin1String("err"))
        return fail(serverError(msg->body));

    // Logs the names of the body's fields, not their values.
    QStringList fields;
    for (auto it = msg->body.cbegin(); it != msg->body.cend(); ++it)
        if (it.key() != QLatin1String("_res") && it.key() != QLatin1String("reqId"))
            fields << it.key();
    std::sort(fields.begin(), fields.end());
    AppLogger::info(QStringLiteral("[ZMP] ") + stringAt(msg->header, "from").value_or(QStringLiteral("?")) +
                    QStringLiteral(": fields=") + fields.join(u','));
    return *msg;
}

} // namespace ZMP
} // namespace tovi
