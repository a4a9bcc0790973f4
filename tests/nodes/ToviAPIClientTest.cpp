/*
 * Checks the node service client over real HTTPS connections to two local fake services: which
 * service a request goes to, what it carries and signs, which replies are accepted and how
 * stalled, offline or cancelled calls end. Tests that need signed requests call pair() first,
 * which registers the device key at both fakes. They then run a call through drive() and compare
 * what the fake recorded, or queue a reply in its script to replace the fake's own answer.
 * Time-outs run on the manual clock, which moves only when a test or pump() advances it. Each
 * api() call resets the offline hook, so a test that changes the hook keeps the reference it got.
 */
#include "NodeServiceTest.h"

#include "companion/API.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "storage/AppLogger.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>

using namespace tovi;
using namespace tovi::test;
using APIError = ToviAPI::ToviAPIError;

namespace {

// A request without a body still signs a body hash, and it is the digest of zero bytes in
// lower-case hex.
QByteArray emptySha256Hex() { return QCryptographicHash::hash({}, QCryptographicHash::Sha256).toHex(); }

QJsonObject node(qint64 id, const QString &name) { return QJsonObject{{"id", id}, {"name", name}}; }

} // namespace

class ToviAPIClientTest : public NodeServiceTest {
protected:
    // Keeps only the client's own lines, in the order they were logged, so tests can compare whole
    // lists without lines from other components breaking them.
    QStringList toviLines() {
        QStringList out;
        for (const QString &m : appMessages())
            if (m.startsWith(QLatin1String("[ToviAPI]")))
                out << m;
        return out;
    }
};

// ------------------------------------------------------------ server switch

TEST_F(ToviAPIClientTest, LaunchFollowsTheStoredSwitch) {
    struct Case {
        const char *name;
        std::optional<bool> stored;
        qint64 generation;
        bool dev;
        bool keyAfter;
        QStringList lines;
    };
    // A stored value is applied as an assignment, so it logs a switching line that the absent case
    // lacks. The generation starts at 0 for production and rises only on a change: a stored true
    // gives 1, a stored false stays at 0. A stored false is also removed, which leaves production
    // as the state without a key.
    const QList<Case> cases{
        {"absent", std::nullopt, 0, false, false, {"[ToviAPI] Initializing server: PROD"}},
        {"true", true, 1, true, true, {"[ToviAPI] Switching server: DEV", "[ToviAPI] Initializing server: DEV"}},
        {"false", false, 0, false, false, {"[ToviAPI] Switching server: PROD", "[ToviAPI] Initializing server: PROD"}},
    };
    for (const Case &c : cases) {
        // The log and the stored switch outlive a round. Without this reset the exact line
        // comparison would see the previous client's lines, and a case could start from the
        // previous case's key.
        syslog().clear();
        defaults().remove(ToviAPI::useDevServerKey);
        if (c.stored)
            defaults().setValue(ToviAPI::useDevServerKey, *c.stored);
        // The switch is read when a client starts, so each case needs a new one, made after the
        // setting is written. api() must come after the install to put its online hook on this
        // client.
        SharedInstances::install<ToviAPI>(std::make_unique<ToviAPI>());
        ToviAPI &a = api();
        EXPECT_EQ(a.serverGeneration(), c.generation) << c.name;
        EXPECT_EQ(a.useDevServer(), c.dev) << c.name;
        EXPECT_EQ(defaults().contains(ToviAPI::useDevServerKey), c.keyAfter) << c.name;
        EXPECT_EQ(toviLines(), c.lines) << c.name;
        // The key pair is made in the first round only; later rounds register the same key again.
        // Both services know it, so the request succeeds wherever it goes and only the recorded
        // count tells which service got it.
        pair();
        drive(a.fetchSession());
        EXPECT_EQ((c.dev ? dev : prod).seen.size(), 1) << c.name;
        prod.seen.clear();
        dev.seen.clear();
    }
}

TEST_F(ToviAPIClientTest, EveryAssignmentStoresAndLogsButOnlyAChangeCounts) {
    ToviAPI &a = api();
    // Drops the lines logged when the client started, so that the counts below cover the
    // assignments alone.
    syslog().clear();
    int signals = 0;
    QObject::connect(&a, &ToviAPI::useDevServerChanged, [&] { ++signals; });
    a.setUseDevServer(false);
    EXPECT_EQ(a.serverGeneration(), 0);
    EXPECT_EQ(toviLines(), QStringList{"[ToviAPI] Switching server: PROD"});
    a.setUseDevServer(true);
    a.setUseDevServer(true);
    EXPECT_EQ(a.serverGeneration(), 1);
    EXPECT_EQ(defaults().boolean(ToviAPI::useDevServerKey), true);
    // Going back to production removes the stored key instead of writing false, the same state a
    // first launch has.
    a.toggleServer();
    EXPECT_EQ(a.serverGeneration(), 2);
    EXPECT_FALSE(defaults().contains(ToviAPI::useDevServerKey));
    // The four assignments are false to false, false to true, true to true and true to false. Each
    // logs a line, but only the second and fourth change the value, hence two signals and
    // generation 2.
    EXPECT_EQ(signals, 2);
    EXPECT_EQ(toviLines().size(), 4);
}

// The same client is used before and after each toggle, so the target must be chosen per request.
// The order is production, development, production, which gives the counts 2 and 1.
TEST_F(ToviAPIClientTest, RequestsFollowTheSwitchAndAnnounceTheVersion) {
    pair();
    ToviAPI &a = api();
    drive(a.fetchSession());
    a.toggleServer();
    drive(a.fetchSession());
    a.toggleServer();
    drive(a.fetchSession());
    ASSERT_EQ(prod.requests().size(), 2);
    ASSERT_EQ(dev.requests().size(), 1);
    EXPECT_EQ(dev.requests()[0].headers.value("x-tovi-client"), API::shared().ver.toUtf8());
}

TEST_F(ToviAPIClientTest, WithoutANodeServiceNothingIsSent) {
    pair();
    // None of these counts as a service: a null setting, an address without TLS, and an address
    // with a path after the host.
    for (const QString &setting : {QString(), QStringLiteral("http://127.0.0.1:1"), QStringLiteral("https://h/x")}) {
        defaults().setValue(AppInfo::settingKey(AppInfo::Service::nodeService), setting);
        // The service error has its own handler ahead of the general one, so that a failure blamed
        // on the service cannot pass for the local one expected here.
        try {
            drive(api().listNodes());
            ADD_FAILURE() << "sent to " << setting.toStdString();
        } catch (const APIError &) {
            ADD_FAILURE() << "a service error for a missing service";
        } catch (const Error &e) {
            EXPECT_EQ(e.message(), "This build of Tovi has no node service.");
        }
    }
    EXPECT_TRUE(prod.requests().isEmpty());
}

// ------------------------------------------------------------ endpoints

TEST_F(ToviAPIClientTest, EachEndpointSendsItsMethodTargetHeadersAndBody) {
    pair();
    // The rows below share this state and run in order. The second user's uid holds a slash and a
    // space, so that removing it needs escaping, and the node has to last until the final row
    // deletes it.
    prod.addNode(node(7, "Home"));
    prod.addACLUser(7, "U2", "Bo");
    prod.addACLUser(7, "a/b c");
    ToviAPI &a = api();
    struct Case {
        const char *name;
        // A function instead of a task, because a QCoro task starts running when it is created:
        // tasks stored in the table would send their requests while the table was being built.
        std::function<QCoro::Task<void>()> call;
        QByteArray method;
        QByteArray target;
        bool contentType;
        QByteArray body;
    };
    // Drops the result so that endpoints with different return types fit one signature. The task
    // is taken by value and so lives in the coroutine until it has been awaited.
    const auto wrap = [](auto task) -> QCoro::Task<void> { co_await std::move(task); };
    // A POST names a content type even when its body is empty, while GET and DELETE never do.
    // Bodies are compared byte for byte, and QJsonObject writes its keys sorted: the peer row
    // passes device_id first, yet client_pk leads the text. The vault id passed to addPeer does
    // not appear in the body.
    const QList<Case> cases{
        {"session", [&] { return wrap(a.fetchSession()); }, "GET", "/api/session", false, ""},
        {"list", [&] { return wrap(a.listNodes()); }, "GET", "/api/nodes", false, ""},
        {"approve", [&] { return a.approveNode(7); }, "POST", "/api/nodes/7/approve", true, ""},
        {"peer", [&] { return wrap(a.addPeer(7, {{"device_id", "D"}, {"name", "Mac"}, {"client_pk", "K"}}, "V1")); },
         "POST", "/api/nodes/7/peer", true, R"({"client_pk":"K","device_id":"D","name":"Mac"})"},
        {"release", [&] { return wrap(a.releasePeers("D")); }, "POST", "/api/peers/release", true,
         R"({"device_id":"D"})"},
        {"rename", [&] { return a.renameNode(7, "Home 2"); }, "POST", "/api/nodes/7/name", true, R"({"name":"Home 2"})"},
        {"lock", [&] { return wrap(a.lockNode(7)); }, "POST", "/api/nodes/7/lock", true, ""},
        {"listACL", [&] { return wrap(a.listACL(7)); }, "GET", "/api/nodes/7/acl", false, ""},
        {"addACL", [&] { return wrap(a.addACL(7, "U3")); }, "POST", "/api/nodes/7/acl", true, R"({"uid":"U3"})"},
        {"removeACL", [&] { return wrap(a.removeACL(7, "a/b c")); }, "DELETE", "/api/nodes/7/acl/a%2Fb%20c", false, ""},
        {"accept", [&] { return a.acceptInvite(7); }, "POST", "/api/nodes/7/acl/accept", true, ""},
        {"decline", [&] { return a.declineInvite(7); }, "POST", "/api/nodes/7/acl/decline", true, ""},
        {"delete", [&] { return a.deleteNode(7); }, "DELETE", "/api/nodes/7", false, ""},
    };
    for (const Case &c : cases) {
        // Counting from here shows that one call makes exactly one request, with no retry or extra
        // lookup.
        const qsizetype before = prod.seen.size();
        drive(c.call());
        ASSERT_EQ(prod.seen.size(), before + 1) << c.name;
        const FakeNodeService::Seen &s = prod.seen.last();
        EXPECT_EQ(s.verdict, "ok") << c.name;
        EXPECT_EQ(s.request.method, c.method) << c.name;
        EXPECT_EQ(s.request.target, c.target) << c.name;
        EXPECT_EQ(s.request.headers.value("accept"), "application/json") << c.name;
        EXPECT_EQ(s.request.headers.value("cache-control"), "no-store") << c.name;
        EXPECT_EQ(s.request.headers.contains("content-type"), c.contentType) << c.name;
        if (c.contentType)
            EXPECT_EQ(s.request.headers.value("content-type"), "application/json") << c.name;
        EXPECT_EQ(s.request.body, c.body) << c.name;
    }
    EXPECT_TRUE(prod.nodes.isEmpty());
}

TEST_F(ToviAPIClientTest, EndpointsHandBackWhatTheirCallersUse) {
    pair();
    prod.addNode(QJsonObject{{"id", 7}, {"name", "Home"}, {"geo_cc", "de"}});
    prod.addNode(QJsonObject{{"id", -3}, {"name", "Neg"}});
    ToviAPI &a = api();
    EXPECT_EQ(drive(a.fetchSession()).veskId, "V1");
    const QList<HostedNode> nodes = drive(a.listNodes());
    ASSERT_EQ(nodes.size(), 2);
    // The node with id -3 comes first although it was added second, and the checks by index rely
    // on that order.
    EXPECT_EQ(nodes[0].id, -3);
    EXPECT_EQ(nodes[1].geoCC, "de");
    EXPECT_TRUE(drive(a.lockNode(7)));
    // Locking a node again is not an error; the result only tells that this call changed nothing.
    EXPECT_FALSE(drive(a.lockNode(7)));
    drive(a.renameNode(-3, "Home"));
    EXPECT_EQ(prod.seen.last().request.target, "/api/nodes/-3/name");
    // Both access list calls return the list as it stands after the change: one user after adding,
    // none after removing.
    const QList<ToviAPI::ACLUser> added = drive(a.addACL(7, "U2"));
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added[0], (ToviAPI::ACLUser{"U2", "", true}));
    EXPECT_TRUE(drive(a.removeACL(7, "U2")).isEmpty());

    const ToviAPI::PeerAddResp peer = drive(a.addPeer(7, {{"device_id", "D"}}, "V1"));
    EXPECT_EQ(peer.peerId, "peer-1");
    EXPECT_FALSE(peer.synced);
    // Gives the same device a peer on a second node. One release then removes both, so it returns
    // 2, and repeating it returns 0 without failing.
    drive(a.addPeer(-3, {{"device_id", "D"}}, "V1"));
    EXPECT_EQ(drive(a.releasePeers("D")), 2);
    EXPECT_EQ(drive(a.releasePeers("D")), 0);
}

TEST_F(ToviAPIClientTest, ReleaseAcceptsOnlyAnOkReplyWithACount) {
    pair();
    struct Case {
        const char *body;
        std::optional<qint64> removed;
        bool decodeFailure;
    };
    // The count must be a whole number of at least 0 and the result exactly "ok" in lower case. A
    // missing or fractional count fails in decoding. A reply that decodes but holds -1 or "OK" is
    // refused by the client as invalid_response, with no HTTP status attached.
    const QList<Case> cases{
        {R"({"_res":"ok","removed":0})", 0, false},
        {R"({"_res":"ok","removed":3})", 3, false},
        {R"({"_res":"ok","removed":-1})", std::nullopt, false},
        {R"({"_res":"OK","removed":1})", std::nullopt, false},
        {R"({"_res":"ok"})", std::nullopt, true},
        {R"({"_res":"ok","removed":1.5})", std::nullopt, true},
    };
    for (const Case &c : cases) {
        // Queues one reply for the next request, so every round must send exactly one or the
        // following cases would get the wrong reply.
        prod.script.push_back(FakeNodeService::json(c.body));
        try {
            const qint64 removed = drive(api().releasePeers("D"));
            // An empty expectation never equals a number, so a reply that should have been refused
            // fails here if it yields a count.
            EXPECT_EQ(removed, c.removed) << c.body;
        } catch (const APIError &e) {
            EXPECT_FALSE(c.removed) << c.body;
            if (c.decodeFailure) {
                EXPECT_EQ(e.kind(), APIError::Kind::decodeFailed) << c.body;
            } else {
                EXPECT_EQ(e.kind(), APIError::Kind::reqFailed) << c.body;
                EXPECT_EQ(e.errorCode(), "invalid_response") << c.body;
                EXPECT_FALSE(e.status()) << c.body;
            }
        }
    }
}

TEST_F(ToviAPIClientTest, AnAccessListUidThatWouldNameAnotherResourceIsRefused) {
    pair();
    prod.addNode(node(7, "Home"));
    // A null uid, or a dot segment, would change which resource the path names:
    // /api/nodes/7/acl/.. resolves to node 7 itself, where DELETE removes the node. A lone
    // surrogate has no valid UTF-8 form to escape. All four must be refused before anything is
    // sent.
    for (const QString &uid : {QString(), QStringLiteral("."), QStringLiteral(".."), QString(QChar(0xD800))}) {
        const auto e = failsWith<APIError>(api().removeACL(7, uid));
        ASSERT_TRUE(e) << uid.toStdString();
        EXPECT_EQ(e->kind(), APIError::Kind::invalidURL);
    }
    EXPECT_TRUE(prod.requests().isEmpty());
    // Dots inside a uid are ordinary characters.
    drive(api().removeACL(7, "..."));
    EXPECT_EQ(prod.seen.last().request.target, "/api/nodes/7/acl/...");
}

TEST_F(ToviAPIClientTest, PathSegmentsKeepWhatAPathMayHoldAndEscapeTheRest) {
    struct Case {
        QString uid;
        QString segment;
    };
    // Only characters that are legal inside one path segment stay as they are. The slash is
    // escaped because it would start a new segment, and the percent sign because it would read as
    // an escape. Other text is escaped per UTF-8 byte, so é becomes %C3%A9.
    const QList<Case> cases{
        {"a/b c", "a%2Fb%20c"},
        {"-._~!$&'()*+,;=:@", "-._~!$&'()*+,;=:@"},
        {"é?#%", "%C3%A9%3F%23%25"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ToviAPI::encodePathSegment(c.uid), c.segment) << c.uid.toStdString();
}

// ------------------------------------------------------------ signing

TEST_F(ToviAPIClientTest, TheSignatureCoversWhatWasSentAndUsesAFreshNonce) {
    pair();
    ToviAPI &a = api();
    // Two identical calls, so a difference between their headers cannot come from the method,
    // target or body.
    drive(a.listNodes());
    drive(a.listNodes());
    ASSERT_EQ(prod.seen.size(), 2);
    const FakeNodeService::Seen &first = prod.seen[0];
    ASSERT_EQ(first.verdict, "ok");
    const QJsonObject auth = *first.auth;
    EXPECT_EQ(auth.value("uid"), "V1");
    EXPECT_EQ(auth.value("ap"), "A1");
    // Checked apart from the value, since the timestamp has to be a JSON number and not a string
    // of digits. The exact comparison holds because the manual clock does not jump while a request
    // is on the wire.
    EXPECT_TRUE(auth.value("ts").isDouble());
    EXPECT_EQ(auth.value("ts").toInteger(), clock().now().toSecsSinceEpoch());
    EXPECT_EQ(auth.value("body_hash").toString().toLatin1(), emptySha256Hex());
    EXPECT_EQ(QByteArray::fromBase64(auth.value("sign_pk").toString().toLatin1()), *crypto().signPk());
    const QByteArray sign = QByteArray::fromBase64(auth.value("sign").toString().toLatin1());
    // The last 32 of the 96 bytes are the SHA-256 of the canonical text, which leaves 64 for the
    // signature. The digest is what gets signed, not the text itself.
    ASSERT_EQ(sign.size(), 96);
    EXPECT_EQ(sign.right(32), QCryptographicHash::hash(first.canonical, QCryptographicHash::Sha256));
    const QString nonce = auth.value("nonce").toString();
    EXPECT_EQ(nonce, nonce.toLower());
    EXPECT_EQ(nonce.size(), 36);
    EXPECT_NE(prod.seen[1].auth->value("nonce"), auth.value("nonce"));
    EXPECT_NE(prod.seen[1].request.headers.value("x-auth"), first.request.headers.value("x-auth"));
    // Eight fields joined by line breaks. A ninth part would mean a break inside a field or after
    // the last one.
    EXPECT_EQ(first.canonical.split('\n').size(), 8);
}

TEST_F(ToviAPIClientTest, TheSignedTextMatchesTheServiceForBodiesAndEscapes) {
    pair();
    prod.addNode(node(7, "Home"));
    ToviAPI &a = api();
    // Accents, quotes, a slash and a symbol outside Latin-1 would expose a hash taken over
    // anything but the exact bytes sent.
    drive(a.renameNode(7, "Zoë \"quoted\" / ✓"));
    drive(a.removeACL(7, "x y/z"));
    for (const FakeNodeService::Seen &s : prod.seen)
        EXPECT_EQ(s.verdict, "ok") << s.request.target.constData();
    EXPECT_EQ(prod.seen[0].auth->value("body_hash").toString().toLatin1(),
              QCryptographicHash::hash(prod.seen[0].request.body, QCryptographicHash::Sha256).toHex());
    // The signed path keeps its escapes. Signing the decoded form would turn %2F into a slash, and
    // the text would no longer match the target the service received.
    EXPECT_TRUE(prod.seen[1].canonical.contains("\n/api/nodes/7/acl/x%20y%2Fz\n"));
}

TEST_F(ToviAPIClientTest, LineSevenIsThePathAndTheQueryAsEncoded) {
    struct Case {
        const char *url;
        QByteArray line;
    };
    // A bare question mark is kept, because an empty query is still part of the target on the
    // wire. Escapes in the path and the query are not decoded.
    const QList<Case> cases{
        {"https://h/api/nodes", "/api/nodes"},
        {"https://h/api/nodes?", "/api/nodes?"},
        {"https://h/api/nodes?a=1&b=x%20y", "/api/nodes?a=1&b=x%20y"},
        {"https://h/api/nodes/7/acl/a%2Fb%20c", "/api/nodes/7/acl/a%2Fb%20c"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ToviAPI::pathAndQuery(QUrl(QString::fromLatin1(c.url), QUrl::StrictMode)), c.line) << c.url;
    // Shows the whole signed text: version, vault, app, time, nonce, method, path and body hash.
    // An empty method is written as GET.
    const QByteArray text = ToviAPI::canonicalText("V", "A", 5, "n", QByteArray(), QUrl("https://h/x"), {});
    EXPECT_EQ(text, "v2\nV\nA\n5\nn\nGET\n/x\n" + emptySha256Hex());
}

TEST_F(ToviAPIClientTest, AnUnpairedDeviceSendsUnsignedAndHearsTheServiceRefusal) {
    ToviAPI &a = api();
    struct Case {
        const char *name;
        std::optional<QString> vault, app;
    };
    // Lacking either id makes the device unpaired. The request then goes out without x-auth but
    // with its other headers, and the caller gets the service's own 401.
    const QList<Case> cases{{"no ids", std::nullopt, std::nullopt}, {"no app id", "V1", std::nullopt}};
    for (const Case &c : cases) {
        crypto().currVeskId = c.vault;
        crypto().currAppId = c.app;
        const auto e = failsWith<APIError>(a.fetchSession());
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->status(), 401) << c.name;
        EXPECT_EQ(e->errorCode(), "auth_required") << c.name;
        const HttpsFakeServer::Request &r = prod.seen.last().request;
        EXPECT_FALSE(r.headers.contains("x-auth")) << c.name;
        EXPECT_EQ(r.headers.value("cache-control"), "no-store") << c.name;
        EXPECT_TRUE(r.headers.contains("x-tovi-client")) << c.name;
    }
}

TEST_F(ToviAPIClientTest, APairedDeviceWhoseKeyIsNotLoadedSendsNothing) {
    // The keyring was locked at start: ids restored, no key pair.
    crypto().discardPairingIdentity();
    // Both ids without a key is a different state from being unpaired: sending unsigned would earn
    // a refusal that looks like a rejected session, so the call must fail locally.
    ASSERT_FALSE(crypto().signPk());
    crypto().currVeskId = "V1";
    crypto().currAppId = "A1";
    try {
        drive(api().fetchSession());
        ADD_FAILURE() << "sent";
    } catch (const APIError &) {
        ADD_FAILURE() << "a service error for a local failure";
    } catch (const Error &e) {
        EXPECT_EQ(e.code(), qint64(ToviAPI::LocalFailure::notSigned));
    }
    EXPECT_TRUE(prod.requests().isEmpty());
}

// ------------------------------------------------------------ transport

TEST_F(ToviAPIClientTest, RepliesTheServiceShouldNotSendFailCleanly) {
    pair();
    using Response = HttpsFakeServer::Response;
    Response redirect = FakeNodeService::json("", 302);
    redirect.headers << qMakePair(QByteArray("Location"), QByteArray("https://127.0.0.1:1/elsewhere"));
    Response html = FakeNodeService::json("<html>oops</html>", 500);
    Response notJson = FakeNodeService::json("not json");
    // The id is a string here. One malformed node fails the whole list instead of being skipped.
    Response badNode = FakeNodeService::json(R"({"_res":"ok","list":[{"id":"7"}]})");
    Response nulls = FakeNodeService::json(R"({"_res":"ok","list":null})");
    Response cut = FakeNodeService::json(R"({"_res":"ok","list":[]})");
    // The connection ends in the middle of the body, which must surface as a network error and not
    // as bad JSON.
    cut.cutAfter = 5;
    // One byte over the limit, made of blanks, so that size alone decides the outcome.
    Response huge = FakeNodeService::json(QByteArray(ToviAPI::maxReplyBytes + 1, ' '));
    // These two replies never get past their headers, so the size limit must hold there too and
    // not only for the body.
    Response endlessLine;
    endlessLine.headerFlood = test::HeaderFlood::oneLine;
    Response endlessLines;
    endlessLines.headerFlood = test::HeaderFlood::manyLines;
    struct Case {
        const char *name;
        Response response;
        std::optional<APIError::Kind> kind;
        std::optional<qint64> status;
        std::optional<URLError::Code> urlCode;
    };
    // Each row expects either a service error, with its kind and perhaps a status, or a transport
    // error with its code. The unused side stays empty, so an error of the wrong type fails the
    // comparison in its handler.
    const QList<Case> cases{
        {"redirect", redirect, APIError::Kind::reqFailed, 302, std::nullopt},
        {"html 500", html, APIError::Kind::reqFailed, 500, std::nullopt},
        {"not json", notJson, APIError::Kind::decodeFailed, std::nullopt, std::nullopt},
        {"bad node", badNode, APIError::Kind::decodeFailed, std::nullopt, std::nullopt},
        {"null list", nulls, APIError::Kind::decodeFailed, std::nullopt, std::nullopt},
        {"cut body", cut, std::nullopt, std::nullopt, URLError::Code::network},
        {"too large", huge, std::nullopt, std::nullopt, URLError::Code::tooLarge},
        {"one endless header line", endlessLine, std::nullopt, std::nullopt, URLError::Code::tooLarge},
        {"header lines without end", endlessLines, std::nullopt, std::nullopt, URLError::Code::tooLarge},
    };
    for (const Case &c : cases) {
        prod.script.push_back(c.response);
        try {
            drive(api().listNodes());
            ADD_FAILURE() << c.name;
        } catch (const APIError &e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            EXPECT_EQ(e.status(), c.status) << c.name;
        } catch (const URLError &e) {
            EXPECT_EQ(e.urlCode(), c.urlCode) << c.name;
        }
    }
    EXPECT_EQ(prod.requests().size(), cases.size()); // the redirect was not followed
}

TEST_F(ToviAPIClientTest, StallsEndAsTimeOuts) {
    pair();
    HttpsFakeServer::Response silent;
    silent.silent = true;
    HttpsFakeServer::Response trickle = FakeNodeService::json(R"({"_res":"ok","list":[]})");
    trickle.stallAfter = 3;
    // The first reply sends nothing at all, the second stops after three bytes. Both must end at
    // the same limit.
    for (const HttpsFakeServer::Response &r : {silent, trickle}) {
        prod.script.push_back(r);
        const qsizetype before = prod.requests().size();
        std::optional<URLError> error;
        bool done = false;
        // Started by hand instead of through failsWith(), because the clock must stand still until
        // the request has reached the server.
        auto run = [&]() -> QCoro::Task<void> {
            try {
                co_await api().listNodes();
            } catch (const URLError &e) {
                error = e;
            }
            done = true;
        };
        const double start = clock().monotonicSeconds();
        auto task = run();
        ASSERT_TRUE(waitUntil([&] { return prod.requests().size() == before + 1; }, 10));
        waitUntil([] { return false; }, 0.2); // the head and the first bytes arrive
        // Lets pump() jump to the 15 s request timer but not to the 30 s one. With the usual 5 it
        // would take the stall for network traffic and wait in real time until it gave up.
        jumpMax = 20;
        pump(done, 60);
        jumpMax = 5;
        ASSERT_TRUE(error);
        EXPECT_EQ(error->urlCode(), URLError::Code::timedOut);
        EXPECT_NEAR(clock().monotonicSeconds() - start, ToviAPI::reqTimeout, 0.001);
    }
}

TEST_F(ToviAPIClientTest, OfflineRequestsWaitForTheNetworkWithinTheirTime) {
    pair();
    ToviAPI &a = api();
    bool offline = true;
    // Set on the kept reference; another api() call would put the client back online.
    a.isOffline = [&] { return offline; };
    // The offline polls are short timers, so the clock jumps from one to the next until the
    // request's time is used up. It ends as a time-out with nothing sent.
    const auto e = failsWith<URLError>(a.fetchSession());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->urlCode(), URLError::Code::timedOut);
    EXPECT_TRUE(prod.requests().isEmpty());

    const double start = clock().monotonicSeconds();
    bool done = false;
    // The lambda needs a name that outlives the task: a coroutine lambda reaches its captures
    // through the lambda object, and a temporary would be gone after the first suspension.
    auto run = [&]() -> QCoro::Task<void> {
        co_await a.fetchSession();
        done = true;
    };
    auto t = run();
    // Stops after 5 s of manual time with the request still waiting. Once the hook reports a
    // network, a later poll sends it within the time it has left.
    pump(done, 5);
    EXPECT_FALSE(done);
    offline = false;
    pump(done, 5);
    EXPECT_TRUE(done);
    EXPECT_EQ(prod.requests().size(), 1);
    EXPECT_LT(clock().monotonicSeconds() - start, ToviAPI::resourceTimeout);
}

TEST_F(ToviAPIClientTest, AnOfflineWaitEndsCancelledWhenItsClientGoes) {
    pair();
    // A client of its own instead of the shared one, so that the test can destroy it in the middle
    // of a wait.
    auto client = std::make_unique<ToviAPI>();
    client->isOffline = [] { return true; };
    bool done = false;
    bool cancelled = false;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await client->fetchSession();
        } catch (const CancellationError &) {
            cancelled = true;
        }
        done = true;
    };
    auto t = run();
    clock().advance(2); // polling for a network
    ASSERT_FALSE(done);
    // The destructor itself has to finish the waiting call. No event loop turn lies between this
    // line and the check, so a call that ended later would resume on a destroyed client.
    client.reset();
    ASSERT_TRUE(done) << "the request outlived its client";
    EXPECT_TRUE(cancelled);
    // Nothing of it runs later on the clock it waited on.
    clock().advance(ToviAPI::resourceTimeout);
    EXPECT_TRUE(prod.requests().isEmpty());
}

TEST_F(ToviAPIClientTest, CancellingTheTokenAbortsTheReply) {
    pair();
    // The server never answers and the clock is not advanced, so neither a reply nor a time-out
    // can end the call before the token does.
    HttpsFakeServer::Response silent;
    silent.silent = true;
    prod.script.push_back(silent);
    CancellationSource source;
    bool cancelled = false;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await api().listNodes(source.token());
        } catch (const CancellationError &) {
            cancelled = true;
        }
    };
    auto t = run();
    // Cancels only once the server has the request, so that a reply in progress is aborted and not
    // a call that has yet to start.
    ASSERT_TRUE(waitUntil([&] { return prod.requests().size() == 1; }, 10));
    source.cancel();
    EXPECT_TRUE(waitUntil([&] { return cancelled; }, 5));
}
