/*
 * Turns the engine's callbacks into closure calls and held replies. An offer is parked in
 * downloadReply until startDownload answers it, or is answered on the spot when autoStartDownload
 * is set; the ready-to-install question waits in installReply for installAndRestart.
 * Acknowledgements are given at once, after the matching closure has run, since no window waits
 * for the user.
 */
#include "update/ombrel/OmbrelUserDriver.h"

#include "update/ombrel/OmbrelLog.h"

namespace tovi {

using namespace ombrel;

namespace {
void log(const QString &text, LogType type = LogType::Info) {
    logLine("UserDriver", type, text);
}
} // namespace

void OmbrelUserDriver::startDownload() {
    log(QStringLiteral("[Ombrel] 開始下載"));
    // The reply is moved out and the member cleared before the call, because the answer may lead
    // the engine to offer again and store a new reply. The explicit nullptr matters: a moved-from
    // std::function has an unspecified state. With nothing held, this only logs.
    UpdateReply reply = std::move(downloadReply);
    downloadReply = nullptr;
    if (reply)
        reply(UpdateChoice::install);
}

void OmbrelUserDriver::installAndRestart() {
    log(QStringLiteral("[Ombrel] 安裝並重啟"));
    UpdateReply reply = std::move(installReply);
    installReply = nullptr;
    if (reply)
        reply(UpdateChoice::install);
}

void OmbrelUserDriver::showUpdatePermissionRequest(std::function<void(bool, bool)> reply) {
    log(QStringLiteral("[Ombrel] 收到權限請求"));
    // Declines both automatic checks and the system profile.
    if (reply)
        reply(false, false);
}

void OmbrelUserDriver::showUserInitiatedUpdateCheck(std::function<void()>) {
    log(QStringLiteral("[Ombrel] 用戶發起檢查"));
}

void OmbrelUserDriver::showUpdateFound(const UpdateItem &item, const UpdateOfferState &, UpdateReply reply) {
    log(QStringLiteral("[Ombrel] 發現更新: %1").arg(item.displayVersionString));
    downloadReply = std::move(reply);
    if (autoStartDownload) {
        // The flag serves one offer; the next one goes to onUpdateFound again unless it is set
        // anew.
        autoStartDownload = false;
        log(QStringLiteral("[Ombrel] 自動開始下載"));
        // Cleared before the call: the answer may start a download that offers again.
        UpdateReply held = std::move(downloadReply);
        downloadReply = nullptr;
        if (held)
            held(UpdateChoice::install);
        // An offer answered here is not announced through onUpdateFound.
        return;
    }
    if (onUpdateFound)
        onUpdateFound(item.displayVersionString, item.versionString);
}

void OmbrelUserDriver::showUpdateNotFound(const Error &, std::function<void()> acknowledgement) {
    log(QStringLiteral("[Ombrel] showUpdateNotFound"), LogType::Debug);
    if (onUpToDate)
        onUpToDate();
    if (acknowledgement)
        acknowledgement();
}

void OmbrelUserDriver::showUpdaterError(const Error &error, std::function<void()> acknowledgement) {
    log(QStringLiteral("[Ombrel] 錯誤: %1").arg(error.message()));
    if (onErr)
        onErr(error);
    if (acknowledgement)
        acknowledgement();
}

void OmbrelUserDriver::showDownloadInitiated(std::function<void()>) {
    log(QStringLiteral("[Ombrel] 下載開始"));
    downloadedLength = 0;
    if (onDownloadProgress)
        onDownloadProgress(0.0);
}

void OmbrelUserDriver::showDownloadDidReceiveExpectedContentLength(quint64 expected) {
    expectedContentLength = expected;
    log(QStringLiteral("[Ombrel] 預期大小: %1 bytes").arg(expected));
}

void OmbrelUserDriver::showDownloadDidReceiveData(quint64 length) {
    // Bytes are counted even while the expected size is unknown, so fractions reported later
    // include them.
    downloadedLength += length;
    if (expectedContentLength == 0)
        return;
    // With 4000 bytes expected, chunks of 1000 and 2000 report 0.25 and then 0.75.
    if (onDownloadProgress)
        onDownloadProgress(double(downloadedLength) / double(expectedContentLength));
}

void OmbrelUserDriver::showDownloadDidStartExtractingUpdate() {
    log(QStringLiteral("[Ombrel] 開始解壓"));
}

void OmbrelUserDriver::showReadyToInstallAndRelaunch(UpdateReply reply) {
    log(QStringLiteral("[Ombrel] 準備安裝"));
    installReply = std::move(reply);
    if (onReadyToInstall)
        onReadyToInstall();
}

void OmbrelUserDriver::showInstallingUpdate(bool, std::function<void()>) {
    log(QStringLiteral("[Ombrel] 正在安裝..."));
}

void OmbrelUserDriver::showUpdateInstalledAndRelaunched(bool, std::function<void()> acknowledgement) {
    log(QStringLiteral("[Ombrel] 安裝完成"));
    if (acknowledgement)
        acknowledgement();
}

void OmbrelUserDriver::dismissUpdateInstallation() {
    // Both replies are dropped without being called, so a later startDownload or installAndRestart
    // does nothing but log.
    downloadReply = nullptr;
    installReply = nullptr;
}

} // namespace tovi
