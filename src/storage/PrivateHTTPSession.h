#pragma once

#include <memory>

class QNetworkAccessManager;

namespace tovi {

// A network session that keeps nothing between requests (no cache, no
// cookies) and never follows a redirect: a 3xx answer is the request's
// result. For the public-IP lookup, the debug-report upload and the
// companion data, support and update clients.
std::unique_ptr<QNetworkAccessManager> makePrivateURLSession();

} // namespace tovi
