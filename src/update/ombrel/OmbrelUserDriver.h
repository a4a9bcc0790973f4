#pragma once

#include "update/ombrel/UpdateEngine.h"

#include <functional>
#include <optional>

namespace tovi {

// The engine's user driver: it shows nothing, logs each callback, answers at
// once what needs no user, keeps the replies the user must decide and hands
// everything else to the facade through five closures. Main thread only.
class OmbrelUserDriver final : public ombrel::UpdateUserDriver {
public:
    std::function<void(const Error &)> onErr;
    std::function<void()> onUpToDate;
    std::function<void(const QString &version, const std::optional<QString> &build)> onUpdateFound;
    std::function<void(double fraction)> onDownloadProgress;
    std::function<void()> onReadyToInstall;

    ombrel::UpdateReply downloadReply;
    ombrel::UpdateReply installReply;
    bool autoStartDownload = false;
    quint64 expectedContentLength = 0;
    quint64 downloadedLength = 0;

    // Answers the held offer with install.
    void startDownload();
    // Answers the held ready-to-install question with install.
    void installAndRestart();

    void showUpdatePermissionRequest(std::function<void(bool, bool)> reply) override;
    void showUserInitiatedUpdateCheck(std::function<void()> cancellation) override;
    void showUpdateFound(const ombrel::UpdateItem &item, const ombrel::UpdateOfferState &state,
                         ombrel::UpdateReply reply) override;
    void showUpdateReleaseNotes(const QByteArray &) override {}
    void showUpdateReleaseNotesFailedToDownload(const Error &) override {}
    void showUpdateNotFound(const Error &error, std::function<void()> acknowledgement) override;
    void showUpdaterError(const Error &error, std::function<void()> acknowledgement) override;
    void showDownloadInitiated(std::function<void()> cancellation) override;
    void showDownloadDidReceiveExpectedContentLength(quint64 expected) override;
    void showDownloadDidReceiveData(quint64 length) override;
    void showDownloadDidStartExtractingUpdate() override;
    void showExtractionReceivedProgress(double) override {}
    void showReadyToInstallAndRelaunch(ombrel::UpdateReply reply) override;
    void showInstallingUpdate(bool applicationTerminated, std::function<void()> retryTerminatingApplication) override;
    void showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) override;
    void showUpdateInFocus() override {}
    void dismissUpdateInstallation() override;
};

} // namespace tovi
