#pragma once

#include "HttpsFakeServer.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <deque>

namespace tovi::test {

// The support service over HTTPS on loopback: the four ticket routes and the
// debug-report upload. It keeps tickets in memory, refuses bodies with keys
// the service does not know (400 with an error body), and answers the next
// requests from `script` first, to show error bodies, redirects, HTML, broken
// JSON or silence.
class FakeSupportServer {
public:
    struct Ticket {
        QJsonObject detail; // the "ticket" object, comments included
    };

    FakeSupportServer();
    bool start() { return server.start(); }
    // The origin to configure, without a trailing slash.
    QString origin() const;

    QList<HttpsFakeServer::Request> requests() const { return server.requests(); }
    // The JSON body of request `index`.
    QJsonObject bodyOf(qsizetype index) const;

    // Adds a ticket as the service would show it and returns its uuid.
    QString addTicket(const QString &title, const QString &status = QStringLiteral("pending"),
                      const QString &category = QStringLiteral("bug"));
    void addAdminComment(const QString &uuid, const QString &content);

    static HttpsFakeServer::Response json(const QByteArray &body, int status = 200);
    static HttpsFakeServer::Response errorBody(const QString &code, int status = 400);

    HttpsFakeServer server;
    std::deque<HttpsFakeServer::Response> script;
    QList<Ticket> tickets;
    // The debug-report answer: {"_res":"ok","code":<debugCode>}.
    qint64 debugCode = 471100;

private:
    HttpsFakeServer::Response handle(const HttpsFakeServer::Request &request);
    int m_nextComment = 1;
};

} // namespace tovi::test
