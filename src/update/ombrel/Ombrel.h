#pragma once

#include "base/Clock.h"
#include "update/ombrel/UpdateEngine.h"

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <memory>
#include <optional>

namespace tovi {

class OmbrelUserDriver;

// The update facade: owns the engine and its user driver, answers the
// engine's delegate callbacks and reduces a check, a download and an
// installation to one status. It knows none of the application's types and
// logs only to the system log. Main thread only.
class Ombrel final : public QObject, public ombrel::UpdateEngineDelegate {
    Q_OBJECT
public:
    struct Status {
        enum class Kind { updateAvailable, downloading, error, idle, checking, upToDate, readyToInstall };
        Kind kind = Kind::idle;
        QString text;           // version of updateAvailable, message of error
        double progress = 0.0;  // fraction of downloading

        static Status updateAvailable(const QString &version) { return {Kind::updateAvailable, version, 0.0}; }
        static Status downloading(double progress) { return {Kind::downloading, {}, progress}; }
        static Status error(const QString &message) { return {Kind::error, message, 0.0}; }
        static Status idle() { return {}; }
        static Status checking() { return {Kind::checking, {}, 0.0}; }
        static Status upToDate() { return {Kind::upToDate, {}, 0.0}; }
        static Status readyToInstall() { return {Kind::readyToInstall, {}, 0.0}; }
        bool operator==(const Status &o) const { return kind == o.kind && text == o.text && progress == o.progress; }
    };

    static constexpr double checkTimeout = 30.0;
    static constexpr qint64 noUpdateErrCode = ombrel::noUpdateErrorCode;
    // The payload of a check that timed out; views translate it for display.
    static const QString checkTimeoutText;

    static Ombrel &shared();
    explicit Ombrel(ombrel::UpdateEngineFactory engineFactory);
    ~Ombrel() override;

    Status status() const { return m_status; }
    std::optional<QString> availableVersion() const { return m_availableVersion; }
    std::optional<QString> availableBuildNumber() const { return m_availableBuildNumber; }
    std::optional<QDateTime> lastUpdateCheckDate() const { return m_lastUpdateCheckDate; }
    OmbrelUserDriver *userDriver() const { return m_userDriver.get(); }
    ombrel::UpdateEngine *updater() const { return m_updater.get(); }

    void check(bool userInitiated);
    void checkInBackground();
    void downloadAndInstall();
    void installAndRelaunch();
    void skipVersion(const QString &version);
    void remindLater();
    void tryInstallOnDeactivate();

    // The feed address with its "?t=" stamp, or none when not configured.
    std::optional<QString> feedURLString() override;

    // Delegate callbacks: each takes effect one turn of the event loop later.
    void didFinishLoadingFeed() override {}
    void didNotFindUpdate(const Error &) override {}
    void didFindValidUpdate(const ombrel::UpdateItem &item) override;
    void updaterDidNotFindUpdate() override;
    void didAbortWithError(const Error &error) override;
    void didFinishUpdateCycle(ombrel::UpdateCheckKind kind, const std::optional<Error> &error) override;

Q_SIGNALS:
    // Emitted on every assignment, also when the value stays the same.
    void statusChanged(const tovi::Ombrel::Status &status);
    // The empty string stands for "none".
    void availableVersionChanged(const QString &version);

private:
    void setStatus(const Status &s);
    void setAvailable(const QString &version, const std::optional<QString> &build);
    void bindUserDriver();
    void startCheckTimeout();
    void stopCheckTimeout();
    void handleCheckTimeout();
    void touchCheckDate();
    bool sessionBusy() const;

    Status m_status;
    std::optional<QString> m_availableVersion;
    std::optional<QString> m_availableBuildNumber;
    std::optional<QDateTime> m_lastUpdateCheckDate;
    std::unique_ptr<OmbrelUserDriver> m_userDriver;
    std::unique_ptr<ombrel::UpdateEngine> m_updater;
    TimerHandle m_checkTimeoutTimer;
};

} // namespace tovi

Q_DECLARE_METATYPE(tovi::Ombrel::Status)
