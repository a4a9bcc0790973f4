#pragma once

#include "HttpsFakeServer.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <deque>
#include <functional>
#include <optional>

namespace tovi::test {

// The node service over HTTPS on loopback. It checks every request's
// "X-Auth" itself, the way the service does: the seven members and their
// types, the signed text rebuilt from the method, the raw target and the
// body as received, "body_hash", the Ed25519 signature under "sign_pk" over
// the text's SHA-256, "sign_pk" registered for "uid" and "ap", the time
// window and the nonce store. Requests that pass are answered from `script`
// first, then from its in-memory nodes, access lists, locks and peers.
// Tests run two of them, as production and development server.
class FakeNodeService {
public:
    // How one request fared at the authentication check.
    struct Seen {
        HttpsFakeServer::Request request;
        std::optional<QJsonObject> auth; // the decoded "X-Auth" object
        QByteArray canonical;            // the text the fake rebuilt
        QString verdict;                 // "ok", "unsigned" or the error code sent
        double at = 0;                   // monotonic seconds of the shared clock
    };

    FakeNodeService();
    bool start() { return server.start(); }
    QString origin() const;

    // The device signing key the companion service would know for this
    // vault and app.
    void registerDevice(const QString &uid, const QString &ap, const QByteArray &signPk);
    // A node as the service lists it; its "id" is the key.
    void addNode(const QJsonObject &node);
    void addACLUser(qint64 nodeId, const QString &uid, const QString &nickname = {}, bool pending = false);

    QList<HttpsFakeServer::Request> requests() const { return server.requests(); }
    // The JSON body of request `index`.
    QJsonObject bodyOf(qsizetype index) const;

    static HttpsFakeServer::Response json(const QByteArray &body, int status = 200);
    static HttpsFakeServer::Response errorBody(const QString &code, int status = 400);

    HttpsFakeServer server;
    QList<Seen> seen;
    // Runs as each request arrives, before it is answered.
    std::function<void(const HttpsFakeServer::Request &)> onRequest;
    // Answers after the check passed, before the stored state.
    std::deque<HttpsFakeServer::Response> script;
    // Answers "auth_unavailable" (503) to this many signed requests that pass
    // the signature check.
    int unavailableTimes = 0;
    // Answers "auth_replayed" to this many requests even with a fresh nonce.
    int replayedTimes = 0;
    // Requests without "X-Auth" are answered as if signed (the unpaired case).
    bool acceptUnsigned = false;
    qint64 tsWindow = 300;

    QMap<qint64, QJsonObject> nodes;
    QMap<qint64, bool> locked;
    QMap<qint64, QJsonArray> acl;
    struct Peer {
        qint64 nodeId = 0;
        QJsonObject body;
    };
    QList<Peer> peers;
    // What a peer registration answers: whether the node has applied the
    // peer, and its configuration text; keys answered "client_pk_in_use"
    // (409) instead.
    bool peerSynced = false;
    QString peerConf = QStringLiteral("[Interface]\nAddress = 10.7.0.2/32\n");
    QSet<QString> keysInUse;
    // Per node, in place of `peerConf`.
    QMap<qint64, QString> nodePeerConf;

private:
    HttpsFakeServer::Response handle(const HttpsFakeServer::Request &request);
    // The error code when the request fails the check; empty when it passes.
    QString checkAuth(const HttpsFakeServer::Request &request, Seen &seen);
    HttpsFakeServer::Response route(const HttpsFakeServer::Request &request, const QString &uid);

    QHash<QString, QByteArray> m_devices; // "<uid>\n<ap>" -> sign_pk
    QSet<QString> m_nonces;
    int m_nextPeer = 1;
};

} // namespace tovi::test
