/*
 * Owns the companion client's network manager and empties what it has kept.
 */
#include "companion/CompanionURLSession.h"

#include "base/Shared.h"
#include "storage/PrivateHTTPSession.h"

#include <QAbstractNetworkCache>
#include <QNetworkAccessManager>

namespace tovi {

CompanionURLSession &CompanionURLSession::shared() {
    return SharedInstances::get<CompanionURLSession>([] { return std::make_unique<CompanionURLSession>(); });
}

CompanionURLSession::CompanionURLSession() : m_session(makeURLSession()) {}

// Defined here because the header only forward-declares QNetworkAccessManager, and deleting it
// needs the full type.
CompanionURLSession::~CompanionURLSession() = default;

void CompanionURLSession::removeAllCachedResponses() {
    // A manager may have no cache set.
    if (QAbstractNetworkCache *cache = m_session->cache())
        cache->clear();
    m_session->clearAccessCache();
}

} // namespace tovi
