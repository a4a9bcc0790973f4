/*
 * Answers the node service's HTTP API from memory, behind a full check of the signed "X-Auth"
 * header. Each request runs through `handle()`: the test's hook, the authentication check, an
 * entry in `seen`, then an error, the next scripted answer or `route()`. Scripted answers bypass
 * `route()`, so they leave nodes, locks, access lists and peers unchanged. Nonces and the
 * forced-failure counters carry over from one request to the next, which makes the order of
 * requests matter.
 */
#include "FakeNodeService.h"

#include "base/Clock.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QUrl>
#include <sodium.h>

namespace tovi::test {

using Response = HttpsFakeServer::Response;

namespace {

QByteArray hexSha256(const QByteArray &data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Bad input gives an empty array, which the callers' length checks then reject.
QByteArray strictBase64(const QString &text) {
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

// The raw path split at "/" with each segment decoded, so an escaped "/"
// stays inside its segment.
QStringList segments(const QByteArray &target) {
    // For example, "/api/nodes/7/acl/a%2Fb?x=1" becomes "api", "nodes", "7", "acl", "a/b".
    // Splitting before decoding is what keeps the last segment whole.
    QByteArray path = target;
    const qsizetype q = path.indexOf('?');
    if (q >= 0)
        path.truncate(q);
    QStringList out;
    for (const QByteArray &part : path.split('/'))
        out << QUrl::fromPercentEncoding(part);
    if (!out.isEmpty() && out.first().isEmpty())
        out.removeFirst();
    return out;
}

} // namespace

FakeNodeService::FakeNodeService() {
    server.setFallback([this](const HttpsFakeServer::Request &r) { return handle(r); });
}

QString FakeNodeService::origin() const {
    QString url = server.url(QString()).toString();
    while (url.endsWith(u'/'))
        url.chop(1);
    return url;
}

void FakeNodeService::registerDevice(const QString &uid, const QString &ap, const QByteArray &signPk) {
    // One key per uid and app: registering the pair again replaces the earlier key, and requests
    // signed with that one then fail with "sign_invalid".
    m_devices.insert(uid + u'\n' + ap, signPk);
}

void FakeNodeService::addNode(const QJsonObject &node) {
    nodes.insert(node.value("id").toInteger(), node);
}

void FakeNodeService::addACLUser(qint64 nodeId, const QString &uid, const QString &nickname, bool pending) {
    QJsonObject user{{"uid", uid}, {"pending", pending}};
    // The member is left out when there is no nickname, rather than sent empty.
    if (!nickname.isEmpty())
        user.insert("nickname", nickname);
    acl[nodeId].append(user);
}

QJsonObject FakeNodeService::bodyOf(qsizetype index) const {
    // An index out of range or a body that isn't a JSON object gives an empty object.
    return QJsonDocument::fromJson(server.requests().value(index).body).object();
}

Response FakeNodeService::json(const QByteArray &body, int status) {
    Response r;
    r.status = status;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    return r;
}

Response FakeNodeService::errorBody(const QString &code, int status) {
    return json(QJsonDocument(QJsonObject{{"_res", "err"}, {"code", code}}).toJson(QJsonDocument::Compact), status);
}

// Checks run from form to content to state, and the first failure decides the code. `seen` is
// filled along the way, so a rejected request still shows how far it got.
QString FakeNodeService::checkAuth(const HttpsFakeServer::Request &req, Seen &seen) {
    const QByteArray header = req.headers.value("x-auth");
    if (header.isEmpty())
        return acceptUnsigned ? QString() : QStringLiteral("auth_required");
    const auto raw = QByteArray::fromBase64Encoding(header, QByteArray::AbortOnBase64DecodingErrors);
    if (!raw)
        return QStringLiteral("auth_invalid");
    const QJsonDocument doc = QJsonDocument::fromJson(*raw);
    if (!doc.isObject())
        return QStringLiteral("auth_invalid");
    const QJsonObject auth = doc.object();
    // Kept before the members are checked, so tests can look at a malformed header too.
    seen.auth = auth;
    static const QStringList stringMembers{"uid", "ap", "nonce", "body_hash", "sign_pk", "sign"};
    // Seven members are the six strings plus "ts". `toInteger()` returns its default for a number
    // that isn't whole, so the two calls differ only then: 1.5 gives -1 and -2 and is rejected,
    // while 1700000000 gives the same value twice.
    if (auth.size() != 7 || !auth.value("ts").isDouble() || auth.value("ts").toInteger(-1) != auth.value("ts").toInteger(-2))
        return QStringLiteral("auth_invalid");
    for (const QString &m : stringMembers) {
        if (!auth.value(m).isString())
            return QStringLiteral("auth_invalid");
    }
    const QString uid = auth.value("uid").toString();
    const QString ap = auth.value("ap").toString();
    const qint64 ts = auth.value("ts").toInteger();
    const QString nonce = auth.value("nonce").toString();
    const QByteArray bodyHash = auth.value("body_hash").toString().toLatin1();
    if (bodyHash != hexSha256(req.body))
        return QStringLiteral("auth_invalid_body");
    // Eight lines joined by newlines. The target is used as received, query and escapes included,
    // so a client that signs a decoded or reordered path fails.
    seen.canonical = QByteArrayList{"v2", uid.toUtf8(), ap.toUtf8(), QByteArray::number(ts), nonce.toUtf8(),
                                    req.method, req.target, bodyHash}
                         .join('\n');
    const QByteArray signPk = strictBase64(auth.value("sign_pk").toString());
    const QByteArray sign = strictBase64(auth.value("sign").toString());
    // 96 bytes are a 64-byte Ed25519 signature followed by the 32-byte SHA-256 digest it signs.
    // The key length must be checked before libsodium reads from the pointer.
    if (signPk.size() != crypto_sign_PUBLICKEYBYTES || sign.size() != 96)
        return QStringLiteral("auth_invalid_sign");
    QByteArray opened(sign.size(), '\0');
    unsigned long long openedLen = 0;
    if (crypto_sign_open(reinterpret_cast<unsigned char *>(opened.data()), &openedLen,
                         reinterpret_cast<const unsigned char *>(sign.constData()), quint64(sign.size()),
                         reinterpret_cast<const unsigned char *>(signPk.constData()))
        != 0)
        return QStringLiteral("auth_invalid_sign");
    opened.truncate(qsizetype(openedLen));
    // A valid signature only proves that some digest was signed; this ties it to the request
    // actually received.
    if (opened != QCryptographicHash::hash(seen.canonical, QCryptographicHash::Sha256))
        return QStringLiteral("auth_invalid_sign");
    // An unknown pair yields an empty array, which can't equal the key whose length was checked
    // above.
    if (m_devices.value(uid + u'\n' + ap) != signPk)
        return QStringLiteral("sign_invalid");
    if (qAbs(Clock::shared().now().toSecsSinceEpoch() - ts) > tsWindow)
        return QStringLiteral("auth_expired");
    if (m_nonces.contains(nonce))
        return QStringLiteral("auth_replayed");
    // Stored only after the signature, device and time checks, so a request failing those doesn't
    // use up its nonce. It is stored before the forced failures, so a retry after
    // "auth_unavailable" needs a new nonce.
    m_nonces.insert(nonce);
    // With both counters set, the replay answers are used up before the unavailable ones.
    if (replayedTimes > 0) {
        --replayedTimes;
        return QStringLiteral("auth_replayed");
    }
    if (unavailableTimes > 0) {
        --unavailableTimes;
        return QStringLiteral("auth_unavailable");
    }
    return {};
}

Response FakeNodeService::handle(const HttpsFakeServer::Request &req) {
    // Runs before the check, so the hook can still change settings or state that affect this very
    // request.
    if (onRequest)
        onRequest(req);
    Seen s;
    s.request = req;
    s.at = Clock::shared().monotonicSeconds();
    const QString failure = checkAuth(req, s);
    s.verdict = failure.isEmpty() ? (s.auth ? QStringLiteral("ok") : QStringLiteral("unsigned")) : failure;
    // Rejected requests are recorded as well, with the error code as verdict.
    seen.append(s);
    if (!failure.isEmpty()) {
        const int status = failure == QLatin1String("auth_unavailable") ? 503
            : failure == QLatin1String("auth_required")                  ? 401
                                                                         : 403;
        return errorBody(failure, status);
    }
    // Only requests that pass the check take an entry, so a rejected one doesn't shift the script.
    if (!script.empty()) {
        Response r = script.front();
        script.pop_front();
        return r;
    }
    return route(req, s.auth ? s.auth->value("uid").toString() : QString());
}

Response FakeNodeService::route(const HttpsFakeServer::Request &req, const QString &uid) {
    const QStringList seg = segments(req.target);
    const QByteArray &m = req.method;
    const QJsonObject body = QJsonDocument::fromJson(req.body).object();
    // "_res" is inserted last and so overrides any member of that name.
    const auto ok = [](QJsonObject o = {}) {
        o.insert("_res", "ok");
        return json(QJsonDocument(o).toJson(QJsonDocument::Compact));
    };
    // Reads the list at the time of the call, so handlers change `acl` first and then reply with
    // the new state.
    const auto aclReply = [&](qint64 id) { return ok(QJsonObject{{"uids", acl.value(id)}}); };

    if (seg == QStringList{"api", "session"} && m == "GET")
        return ok(QJsonObject{{"vesk_id", uid}});
    if (seg == QStringList{"api", "nodes"} && m == "GET") {
        QJsonArray list;
        for (const QJsonObject &n : std::as_const(nodes))
            list.append(n);
        return ok(QJsonObject{{"list", list}});
    }
    if (seg == QStringList{"api", "peers", "release"} && m == "POST") {
        const QString device = body.value("device_id").toString();
        const qsizetype before = peers.size();
        // Removes the device's peers on every node, not just one. With three peers stored and two
        // matching, "removed" is 2.
        peers.removeIf([&](const Peer &p) { return p.body.value("device_id").toString() == device; });
        return ok(QJsonObject{{"removed", qint64(before - peers.size())}});
    }
    // Also guards the indexing of `seg` below.
    if (seg.size() < 3 || seg[0] != "api" || seg[1] != "nodes")
        return errorBody("not_found", 404);
    bool isNumber = false;
    const qint64 id = seg[2].toLongLong(&isNumber);
    // Every route from here on needs an existing node, so an unknown id gives "node_not_found"
    // even when the action is unknown too.
    if (!isNumber || !nodes.contains(id))
        return errorBody("node_not_found", 404);
    const QStringList rest = seg.mid(3);
    if (rest.isEmpty() && m == "DELETE") {
        // Only the node entry goes; its lock, access list and peers stay, and apply again if a
        // node with this id is added.
        nodes.remove(id);
        return ok();
    }
    if (rest == QStringList{"approve"} && m == "POST")
        return ok();
    if (rest == QStringList{"name"} && m == "POST") {
        nodes[id].insert("name", body.value("name"));
        return ok();
    }
    if (rest == QStringList{"lock"} && m == "POST") {
        // A toggle, not a set: a node without an entry counts as unlocked, so the first call locks
        // it and the second unlocks it.
        locked[id] = !locked.value(id);
        return ok(QJsonObject{{"locked", locked[id]}});
    }
    if (rest == QStringList{"peer"} && m == "POST") {
        // The lock is tested before the key, so a locked node answers "node_locked" even for a key
        // in use. Neither refusal stores a peer or advances the peer number.
        if (locked.value(id))
            return errorBody("node_locked", 403);
        if (keysInUse.contains(body.value("client_pk").toString()))
            return errorBody("client_pk_in_use", 409);
        peers.append(Peer{id, body});
        const QString peerId = QStringLiteral("peer-%1").arg(m_nextPeer++);
        return ok(QJsonObject{{"peer_id", peerId}, {"conf", nodePeerConf.value(id, peerConf)}, {"synced", peerSynced}});
    }
    if (rest == QStringList{"acl"} && m == "GET")
        return aclReply(id);
    if (rest == QStringList{"acl"} && m == "POST") {
        // Appends without looking for the uid, so inviting the same user twice lists them twice.
        acl[id].append(QJsonObject{{"uid", body.value("uid")}, {"pending", true}});
        return aclReply(id);
    }
    if (rest.size() == 2 && rest[0] == "acl" && m == "DELETE") {
        QJsonArray kept;
        for (const QJsonValue &u : acl.value(id)) {
            // Drops every entry with this uid; an unknown uid leaves the list as it was and still
            // gets a normal reply.
            if (u.toObject().value("uid").toString() != rest[1])
                kept.append(u);
        }
        acl[id] = kept;
        return aclReply(id);
    }
    // Acknowledged only: the "pending" flag in `acl` keeps its value.
    if ((rest == QStringList{"acl", "accept"} || rest == QStringList{"acl", "decline"}) && m == "POST")
        return ok();
    return errorBody("not_found", 404);
}

} // namespace tovi::test
