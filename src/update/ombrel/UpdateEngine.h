#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace tovi::ombrel {

// The update engine the facade drives: it checks the feed, downloads and
// verifies a package and installs it. It shows nothing itself; whatever it
// would show or ask goes to the user driver, and what it reports about a
// session goes to the delegate. Every callback comes on the main thread.

// The user's answer to an offer or to the ready-to-install question.
enum class UpdateChoice { skip = 0, install = 1, dismiss = 2 };
using UpdateReply = std::function<void(UpdateChoice)>;

// One release of the feed, as the engine offers it.
struct UpdateItem {
    QString displayVersionString; // shown to users ("0.2.0")
    QString versionString;        // the build, compared in Debian order
};

// What the engine knows about an offer beyond the item.
struct UpdateOfferState {
    bool userInitiated = false;
};

enum class UpdateCheckKind { userInitiated, background };

// Errors of the engine carry this domain; noUpdateError means "nothing newer".
inline const QString updateErrorDomain = QStringLiteral("app.tovi.update");
constexpr qint64 noUpdateErrorCode = 1001;

class UpdateError : public Error {
public:
    UpdateError(qint64 code, const QString &message)
        : Error(updateErrorDomain, code, message, QStringLiteral("UpdateError")) {}
};

// The engine's error codes; only noUpdate is matched by callers.
namespace UpdateErrorCode {
constexpr qint64 noUpdate = noUpdateErrorCode;
constexpr qint64 notConfigured = 1002;
constexpr qint64 feed = 1003;
constexpr qint64 download = 1004;
constexpr qint64 verification = 1005;
constexpr qint64 installation = 1006;
constexpr qint64 notPackaged = 1007;
} // namespace UpdateErrorCode

// What the engine would show to the user or ask them, in a fixed order.
class UpdateUserDriver {
public:
    virtual ~UpdateUserDriver() = default;
    // 1. May the engine check on its own and send a system profile?
    virtual void showUpdatePermissionRequest(std::function<void(bool automaticChecks, bool sendProfile)> reply) = 0;
    // 2. A check the user asked for has started.
    virtual void showUserInitiatedUpdateCheck(std::function<void()> cancellation) = 0;
    // 3. An update was found; reply with the user's choice.
    virtual void showUpdateFound(const UpdateItem &item, const UpdateOfferState &state, UpdateReply reply) = 0;
    // 4, 5. Release notes (the feed carries none; kept for completeness).
    virtual void showUpdateReleaseNotes(const QByteArray &notes) = 0;
    virtual void showUpdateReleaseNotesFailedToDownload(const Error &error) = 0;
    // 6. Nothing newer; call acknowledgement once seen.
    virtual void showUpdateNotFound(const Error &error, std::function<void()> acknowledgement) = 0;
    // 7. A step failed.
    virtual void showUpdaterError(const Error &error, std::function<void()> acknowledgement) = 0;
    // 8-10. Download progress.
    virtual void showDownloadInitiated(std::function<void()> cancellation) = 0;
    virtual void showDownloadDidReceiveExpectedContentLength(quint64 expectedContentLength) = 0;
    virtual void showDownloadDidReceiveData(quint64 length) = 0;
    // 11, 12. Preparing the downloaded package (here: verifying it).
    virtual void showDownloadDidStartExtractingUpdate() = 0;
    virtual void showExtractionReceivedProgress(double progress) = 0;
    // 13. The package is ready; reply install to install and restart.
    virtual void showReadyToInstallAndRelaunch(UpdateReply reply) = 0;
    // 14, 15. Installation.
    virtual void showInstallingUpdate(bool applicationTerminated, std::function<void()> retryTerminatingApplication) = 0;
    virtual void showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) = 0;
    // 16, 17.
    virtual void showUpdateInFocus() = 0;
    virtual void dismissUpdateInstallation() = 0;
};

// What the engine reports about a session.
class UpdateEngineDelegate {
public:
    virtual ~UpdateEngineDelegate() = default;
    // The feed to check now, or none.
    virtual std::optional<QString> feedURLString() = 0;
    virtual void didFinishLoadingFeed() = 0;
    virtual void didNotFindUpdate(const Error &error) = 0;
    virtual void didFindValidUpdate(const UpdateItem &item) = 0;
    virtual void updaterDidNotFindUpdate() = 0;
    virtual void didAbortWithError(const Error &error) = 0;
    virtual void didFinishUpdateCycle(UpdateCheckKind kind, const std::optional<Error> &error) = 0;
};

class UpdateEngine {
public:
    virtual ~UpdateEngine() = default;
    virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
    // An error when the engine cannot run; checks still ask the two questions below.
    virtual std::optional<Error> start() = 0;
    virtual bool sessionInProgress() const = 0;
    virtual bool canCheckForUpdates() const = 0;
    virtual void checkForUpdates() = 0;
    virtual void checkForUpdatesInBackground() = 0;
};

// Made by the facade with its driver and itself as delegate; both outlive the engine.
using UpdateEngineFactory =
    std::function<std::unique_ptr<UpdateEngine>(UpdateUserDriver &driver, UpdateEngineDelegate &delegate)>;

inline bool isNoUpdateError(const Error &e) {
    return e.domain() == updateErrorDomain && e.code() == noUpdateErrorCode;
}

} // namespace tovi::ombrel
