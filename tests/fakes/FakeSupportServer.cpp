/*
 * Plays the ticket service and the debug upload on top of an HttpsFakeServer, with the tickets
 * kept as ready-made JSON objects. Requests reach handle() through the server's fallback; it first
 * uses up `script`, then checks the app header, then matches method and path. Tests can change the
 * same ticket list directly through addTicket() and addAdminComment(), and the next request shows
 * the result.
 */
#include "FakeSupportServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUuid>

namespace tovi::test {

namespace {

const QString kTime = QStringLiteral("2026-12-01T10:00:00Z");

// Two passes: the first refuses a key outside both sets or a value that is not a string, the
// second refuses a missing required key. For a comment, {"device_id":"d","content":"x"} passes,
// while adding "extra":"y" or sending "content":5 fails. Empty strings pass.
bool onlyStringKeys(const QJsonObject &body, const QSet<QString> &required, const QSet<QString> &optional) {
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (!it.value().isString() || !(required.contains(it.key()) || optional.contains(it.key())))
            return false;
    }
    for (const QString &key : required) {
        if (!body.contains(key))
            return false;
    }
    return true;
}

const QSet<QString> kPushKeys{"push_token", "push_platform", "push_environment", "push_app_id"};

} // namespace

FakeSupportServer::FakeSupportServer() {
    // As a fallback this runs only for requests without a route of their own, so a test can
    // override one path with server.route().
    server.setFallback([this](const HttpsFakeServer::Request &r) { return handle(r); });
}

QString FakeSupportServer::origin() const {
    QString url = server.url(QString()).toString();
    while (url.endsWith(u'/'))
        url.chop(1);
    return url;
}

// An index out of range, or a body that is not a JSON object, gives an empty object.
QJsonObject FakeSupportServer::bodyOf(qsizetype index) const {
    return QJsonDocument::fromJson(server.requests().value(index).body).object();
}

QString FakeSupportServer::addTicket(const QString &title, const QString &status, const QString &category) {
    // The uuid is in upper case, and lookups ignore case, so a client may send it back in either
    // form.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    tickets.append(Ticket{QJsonObject{{"uuid", uuid}, {"category", category}, {"title", title}, {"content", "text"},
                                      {"status", status}, {"atime", kTime}, {"mtime", kTime},
                                      {"comments", QJsonArray()}}});
    return uuid;
}

// Marks the ticket "replied" along with adding the comment; an unknown uuid changes nothing.
// Comment ids come from one counter shared with user comments, so they do not repeat across
// tickets.
void FakeSupportServer::addAdminComment(const QString &uuid, const QString &content) {
    for (Ticket &t : tickets) {
        if (t.detail.value("uuid").toString().compare(uuid, Qt::CaseInsensitive) == 0) {
            // value() hands out a copy of the array, so the extended one has to be inserted again
            // below.
            QJsonArray comments = t.detail.value("comments").toArray();
            comments.append(QJsonObject{{"id", QString::number(m_nextComment++)}, {"author_type", "admin"},
                                        {"author_id", "1"}, {"content", content}, {"atime", kTime}});
            t.detail.insert("comments", comments);
            t.detail.insert("status", "replied");
        }
    }
}

HttpsFakeServer::Response FakeSupportServer::json(const QByteArray &body, int status) {
    HttpsFakeServer::Response r;
    r.status = status;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    return r;
}

HttpsFakeServer::Response FakeSupportServer::errorBody(const QString &code, int status) {
    return json(QJsonDocument(QJsonObject{{"_res", "err"}, {"code", code}, {"reportable", false}})
                    .toJson(QJsonDocument::Compact),
                status);
}

HttpsFakeServer::Response FakeSupportServer::handle(const HttpsFakeServer::Request &r) {
    // A scripted answer replaces all handling, header check included: a scripted reply to POST
    // /ticket creates no ticket. Each request takes one entry, and normal answers resume once the
    // queue is empty.
    if (!script.empty()) {
        HttpsFakeServer::Response next = script.front();
        script.pop_front();
        return next;
    }
    const auto compact = [](const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); };
    // The leading slash yields an empty first piece: "/ticket/AB" becomes "", "ticket", "AB",
    // hence size 3 and the uuid at index 2. With "/comment" added the size is 4.
    const QStringList pieces = r.path.split(u'/');
    const QJsonObject body = QJsonDocument::fromJson(r.body).object();
    // The pointer leads into `tickets` and holds only until that list changes, so it must be
    // looked up after an append, not before.
    const auto find = [this](const QString &uuid) -> Ticket * {
        for (Ticket &t : tickets) {
            if (t.detail.value("uuid").toString().compare(uuid, Qt::CaseInsensitive) == 0)
                return &t;
        }
        return nullptr;
    };
    if (r.headers.value("x-nemba-app") != "Tovi" && r.path != QLatin1String("/debug"))
        return errorBody("app_required");
    if (r.method == "GET" && r.path == QLatin1String("/tickets")) {
        QJsonArray results;
        // List entries leave out the content and the comments; only the single-ticket route
        // returns them.
        for (const Ticket &t : tickets) {
            QJsonObject item = t.detail;
            item.remove("content");
            item.remove("comments");
            results.append(item);
        }
        return json(compact(QJsonObject{{"_res", "ok"}, {"results", results}}));
    }
    if (r.method == "GET" && pieces.size() == 3 && pieces[1] == QLatin1String("ticket")) {
        if (Ticket *t = find(pieces[2]))
            return json(compact(QJsonObject{{"_res", "ok"}, {"ticket", t->detail}}));
        return errorBody("ticket_not_found", 404);
    }
    if (r.method == "POST" && r.path == QLatin1String("/ticket")) {
        if (!onlyStringKeys(body, {"app", "device_id", "category", "title", "content"}, kPushKeys))
            return errorBody("bad_body");
        const QString uuid = addTicket(body.value("title").toString(), "pending", body.value("category").toString());
        // addTicket() fills in a fixed content, which is replaced here by what the client sent.
        find(uuid)->detail.insert("content", body.value("content"));
        return json(compact(QJsonObject{{"_res", "ok"}, {"message", "created"}, {"uuid", uuid}}));
    }
    if (r.method == "POST" && pieces.size() == 4 && pieces[1] == QLatin1String("ticket")
        && pieces[3] == QLatin1String("comment")) {
        if (!onlyStringKeys(body, {"device_id", "content"}, kPushKeys))
            return errorBody("bad_body");
        Ticket *t = find(pieces[2]);
        if (!t)
            return errorBody("ticket_not_found", 404);
        QJsonArray comments = t->detail.value("comments").toArray();
        comments.append(QJsonObject{{"id", QString::number(m_nextComment++)}, {"author_type", "user"},
                                    {"author_id", body.value("device_id")}, {"content", body.value("content")},
                                    {"atime", kTime}});
        t->detail.insert("comments", comments);
        // A user comment puts the ticket back to "pending", the reverse of what addAdminComment()
        // does.
        t->detail.insert("status", "pending");
        return json(compact(QJsonObject{{"_res", "ok"}, {"message", "added"}}));
    }
    if (r.method == "POST" && r.path == QLatin1String("/debug")) {
        // Only key names are checked here: values may have any type, and no key is required, so an
        // empty object is accepted too.
        const QSet<QString> allowed{"app", "platform", "app_version", "vesk_id", "nickname", "logs"};
        for (auto it = body.begin(); it != body.end(); ++it) {
            if (!allowed.contains(it.key()))
                return errorBody("unknown_key");
        }
        return json(compact(QJsonObject{{"_res", "ok"}, {"code", debugCode}}));
    }
    // Whatever matched no route gets an HTML page instead of a JSON error, for example a GET on
    // "/ticket".
    HttpsFakeServer::Response notFound;
    notFound.status = 404;
    notFound.body = "<html><body>Not Found</body></html>";
    notFound.headers = {{"Content-Type", "text/html"}};
    return notFound;
}

} // namespace tovi::test
