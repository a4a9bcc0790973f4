#pragma once

#include <QString>

namespace tovi {

// What the companion link shares: the version every envelope carries and the
// WebSocket base URL, both fixed when the instance is made.
class API {
public:
    static API &shared();
    API();

    // The application version, "0.0.0" when the build has none.
    const QString ver;
    // "wss://<companion host[:port]>/v3/ws"; empty when this build has no
    // companion service or its base URL is not an https URL.
    const QString wsBaseURL;

    static QString versionOrDefault(const QString &version);
    static QString wsBaseURLFor(const QString &companionBaseURL);
};

} // namespace tovi
