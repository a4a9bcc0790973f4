#pragma once

#include <memory>

class QNetworkAccessManager;

namespace tovi {

// The one process-wide HTTP session of the companion client. Signing out
// empties what it keeps (cached replies, credentials, open connections), so
// nothing of one session carries into the next.
class CompanionURLSession {
public:
    static CompanionURLSession &shared();
    CompanionURLSession();
    ~CompanionURLSession();

    QNetworkAccessManager &session() { return *m_session; }
    // Drops cached replies, cached credentials and kept-alive connections.
    void removeAllCachedResponses();

private:
    std::unique_ptr<QNetworkAccessManager> m_session;
};

} // namespace tovi
