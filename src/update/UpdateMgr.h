#pragma once

#include "base/Clock.h"
#include "update/ombrel/Ombrel.h"

#include <QObject>
#include <QString>
#include <QtGlobal>
#include <string_view>

namespace tovi {

namespace detail {
constexpr quint32 packFourChars(std::string_view text) {
    quint32 code = 0;
    for (char c : text)
        code = (code << 8) + quint8(c);
    return code;
}
} // namespace detail

// The mirror of the update facade's status that the About page shows: the
// same seven cases with the same payloads.
using UpdateCheckStatus = Ombrel::Status;

// The application's side of updates: mirrors the facade's status and
// version one event-loop turn later, keeps the "autoCheckUpdates" setting
// and starts a background check every four hours while it is on. Created at
// launch, after the main window. Main thread only.
class UpdateMgr final : public QObject {
    Q_OBJECT
public:
    static constexpr double checkItv = 14400.0;
    static inline const QString autoCheckKey = QStringLiteral("autoCheckUpdates");

    // Packs the bytes of `text`, first byte highest, keeping 32 bits.
    static constexpr quint32 fourCharCode(std::string_view text) { return detail::packFourChars(text); }
    // Codes of the update-quit request that a second instance hands to the running app.
    static constexpr quint32 updateQuitEventClass = detail::packFourChars("tovi");
    static constexpr quint32 updateQuitEventID = detail::packFourChars("Updq");

    static UpdateMgr &shared();
    UpdateMgr();
    ~UpdateMgr() override;

    QString availableVer() const { return m_availableVer; }
    UpdateCheckStatus checkStatus() const { return m_checkStatus; }
    bool autoCheckUpdates() const { return m_autoCheckUpdates; }
    // Stores the value and starts or stops the periodic check (also when unchanged).
    void setAutoCheckUpdates(bool on);
    // Takes over a stored setting changed by cloud sync.
    void reloadAutoCheckSetting();
    bool autoCheckTimerActive() const { return m_autoCheckTimer.isActive(); }

    // Whether this build has an update feed and release key at all.
    static bool hasUpdateService();
    // The text to show for an error status (the time-out payload is translated).
    static QString errorDisplayText(const QString &payload);

Q_SIGNALS:
    void availableVerChanged();
    void checkStatusChanged();
    void autoCheckUpdatesChanged();

private:
    void observeFacade();
    void applyAutoCheck();
    void startAutoCheckTimer();
    void mirrorStatus(const UpdateCheckStatus &status);
    static bool storedAutoCheck();

    QString m_availableVer;
    UpdateCheckStatus m_checkStatus;
    bool m_autoCheckUpdates = true;
    TimerHandle m_autoCheckTimer;
};

} // namespace tovi
