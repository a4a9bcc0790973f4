#pragma once

#include "base/Cancellation.h"
#include "import/PendingImportQueue.h"
#include "import/ProfileImporter.h"
#include "storage/VPNProfile.h"
#include "ui/main/MainErrorSource.h"
#include "ui/main/SourcedBannerError.h"
#include "vpn/VPNCreds.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

class NEPreferenceGate;
class NEPreferenceStore;

// One two-factor entry of the companion (id, label, optional issuer).
struct TwoFAEntry {
    QString id;
    QString label;
    std::optional<QString> issuer;
    bool operator==(const TwoFAEntry &) const = default;
};

// What the main view model calls outside itself. live() binds the shared
// managers; tests bind fakes.
struct MainVMDeps {
    // Connection control's connect; failures surface through the error sources.
    std::function<QCoro::Task<void>(VPNProfile, std::optional<VPNCreds>)> vpnConnect;
    std::function<QCoro::Task<bool>(VPNProfile)> hostedConnect;
    std::function<bool()> isLoggedIn;
    // The tunnel service is usable: it answers, and in bundle mode it is
    // activated.
    std::function<bool()> extensionReady;
    std::function<qint64()> sessionGeneration;
    std::function<QCoro::Task<void>(bool force)> refreshTwoFA;
    std::function<QList<TwoFAEntry>()> twoFAEntries;
    std::function<QCoro::Task<std::optional<QString>>(QString fileId, CancellationToken)> fetchCode;
    std::function<void()> noteLocalChange;
    // Subscribes the view model to the tunnel managers' and connection
    // control's error messages (through handleSourceError).
    std::function<void(class MainVM &)> subscribeErrorSources;
    // Opens the file dialog for an import; answers through the callback
    // with the chosen paths (nothing on cancel).
    std::function<void(std::function<void(QStringList)>)> pickImportFiles;
    // What the tunnel service runs has been read by the tunnel managers, or
    // the service is away: before, a tunnel may be up that no record shows.
    // Unset: read.
    std::function<bool()> tunnelsRead;
    // Calls `changed` while `context` lives whenever tunnelsRead may have turned.
    std::function<void(QObject *context, std::function<void()> changed)> watchTunnelsRead;

    static MainVMDeps live();
};

// The view model of the main window's profile list and of the credential
// prompt: the stored profiles, the selection, the connect flow, the prompt's
// state, the import flow and profile deletion, and the one error banner fed
// by all of them. Main thread only; tasks it starts hold it weakly.
class MainVM : public QObject {
    Q_OBJECT
public:
    static inline const QString usernameKeyPrefix = QStringLiteral("vpn_username_");
    static inline const QString autoSubmitKeyPrefix = QStringLiteral("vpn_auto_submit_");
    static inline const QString pinKeyPrefix = QStringLiteral("vpn_pin_");

    explicit MainVM(MainVMDeps deps = MainVMDeps::live(), QObject *parent = nullptr);
    ~MainVM() override;

    // ---- published state
    const QList<VPNProfile> &profiles() const { return m_profiles; }
    const std::optional<VPNProfile> &selectedProfile() const { return m_selectedProfile; }
    bool isImporting() const { return m_isImporting; }
    const std::optional<QString> &errorMsg() const { return m_errorMsg; }
    SourcedBannerError<MainErrorSource> bannerError;
    void syncErrorMsg();
    // The banner's close: hides the message, keeps the generations.
    void dismissError();

    // ---- selection and connect
    void select(const std::optional<VPNProfile> &profile);
    void connect();
    void connect(const VPNProfile &profile, const std::optional<VPNCreds> &creds);
    // One error source's news: a message, or none when it reports no error.
    void handleSourceError(const std::optional<QString> &message, MainErrorSource source);
    // A tunnel came up, whoever started it: the banner's connect failures
    // (of the tunnel managers, connection control and the connect flow)
    // are over; an import or deletion failure stays.
    void connectionSucceeded();
    // The profiles whose tunnel is up now; one that was not up before is a
    // connect success. The first call only learns the set.
    void connectedProfilesChanged(const QSet<QUuid> &connected);
    // The tunnel service answers (and is activated) again: a connect refused
    // for its absence, here or by connection control, no longer stands in
    // the banner.
    void serviceBecameReady();
    // A change of the sign-in state closes an open prompt.
    void loginStateChanged(bool loggedIn);

    // ---- credential prompt
    bool showAuthSheet() const { return m_showAuthSheet; }
    void setShowAuthSheet(bool on);
    QString authUsername, authPswd, authPin, authOtp; // the prompt's fields
    bool rememberUsername = true;
    bool rememberPin = true;
    bool autoSubmitOtp = false;
    // Off: the prompt never submits by itself, whatever autoSubmitOtp says
    // (a panel reopened after a refusal waits for the user).
    bool autoSubmitAllowed = true;
    const QList<TwoFAEntry> &twoFAEntries() const { return m_twoFAEntries; }
    const std::optional<QString> &selectedTwoFAId() const { return m_selectedTwoFAId; }
    void setSelectedTwoFAId(const std::optional<QString> &id);
    bool isFetchingOTP() const { return m_isFetchingOTP; }
    const VPNAuthSession &authSession() const { return m_authSession; }

    QCoro::Task<void> prefillAuth(VPNProfile profile, VPNAuthSession::Identity identity);
    QCoro::Task<void> loadAuthContext(VPNAuthSession::Identity identity, VPNProfile profile);
    QCoro::Task<bool> loadTwoFAEntries();
    QCoro::Task<bool> fetchOTP();
    void cancelOTPFetch();
    // Builds the credentials and connects; a second submit of one prompt
    // does nothing.
    QCoro::Task<void> submitAuth();
    QCoro::Task<VPNCreds> makeCreds(VPNProfile profile);
    void clearAuthFields();
    bool isAuthSessionCurrent(const VPNAuthSession::Identity &identity) const;
    bool canAutoSubmit(const VPNProfile &profile) const;
    bool consumeAuthSession(const VPNProfile &profile);
    void saveTwoFASelection(const VPNProfile &profile, const std::optional<QString> &entryId);
    // Bumped by every change of the prompt's fields, for views to re-read.
    void notifyAuthFieldsChanged() { Q_EMIT authFieldsChanged(); }

    // ---- import
    // The view layer's file dialog (see MainVMDeps::pickImportFiles).
    void setImportFilePicker(std::function<void(std::function<void(QStringList)>)> picker) {
        m_deps.pickImportFiles = std::move(picker);
    }
    void importConfig();
    QCoro::Task<void> importURLs(QStringList paths);
    bool showCertPicker() const { return m_showCertPicker; }
    std::optional<VPNProfile> pendingCertProfile() const;
    QList<CertReference> pendingMissingFiles() const;
    QCoro::Task<void> certificatePicked(QList<CertSelection> files, std::optional<QByteArray> p12, QString password);
    void cancelCertPicker();

    // ---- deletion
    void deleteProfile(const VPNProfile &profile);
    // Disconnects the deleted profile and removes its saved configurations
    // (or its member of the shared hosted tunnel). True when nothing of it
    // is left or the deletion is no longer current; false when something
    // could not be removed. Needs no view model: cloud sync calls it too.
    static QCoro::Task<bool> cleanupRemovedProfile(VPNProfile profile, qint64 generation,
                                                   NEPreferenceStore *store = nullptr);
    static QCoro::Task<void> disconnectIfActive(VPNProfile profile);
    // The parts of the clean-up that reach the tunnel managers; tests
    // replace them.
    struct CleanupHooks {
        std::function<QCoro::Task<void>(VPNProfile)> disconnectIfActive;
        // Removes a hosted profile's member from the shared tunnel; throws on failure.
        std::function<QCoro::Task<void>(VPNProfile, qint64 generation)> removeHostedMember;
        // Drops what the tunnel managers still hold of a removed profile.
        std::function<void(const VPNProfile &)> forgetProfile;
        // The store a deletion's clean-up reads; none: the system's.
        NEPreferenceStore *preferenceStore = nullptr;
    };
    static CleanupHooks &cleanupHooks();

Q_SIGNALS:
    void profilesChanged();
    void selectedProfileChanged();
    void isImportingChanged();
    void errorMsgChanged();
    // Every write of the flag, an unchanged value included.
    void showAuthSheetChanged(bool shown);
    // A prompt's credentials were accepted and its connect is starting.
    void authSubmitted(const tovi::VPNProfile &profile);
    void authFieldsChanged();
    void twoFAEntriesChanged();
    void selectedTwoFAIdChanged();
    void isFetchingOTPChanged();
    void showCertPickerChanged(bool shown);
    // The user's import stored this profile (it may reach `profiles()` later).
    void profileImported(const QUuid &id);

private:
    void setProfiles(QList<VPNProfile> profiles);
    void setImporting(bool on);
    void setFetchingOTP(bool on);
    void setShowCertPicker(bool on);
    void setTwoFAEntries(QList<TwoFAEntry> entries);
    // Which of the view model's own flows put the `local` message there:
    // a later success of the same flow takes it away.
    enum class LocalFlow { connect, import, other };
    void recordLocal(const QString &message, LocalFlow flow = LocalFlow::other);
    // Clears the banner when it shows a message of `flow` recorded before now.
    void clearLocal(LocalFlow flow);
    void finishCertImport(const VPNProfile &pending, const QString &rawConfig);
    void showNextPendingImport();
    void selectStoredCopy(const VPNProfile &p);

    MainVMDeps m_deps;
    ProfileImporter m_importer;
    QList<VPNProfile> m_profiles;
    std::optional<VPNProfile> m_selectedProfile;
    bool m_isImporting = false;
    std::optional<QString> m_errorMsg;
    LocalFlow m_localFlow = LocalFlow::other; // flow of the `local` message shown
    std::optional<QSet<QUuid>> m_connected;   // absent until first told
    bool m_showCertPicker = false;
    PendingImportQueue m_pendingImports;
    bool m_showAuthSheet = false;
    QList<TwoFAEntry> m_twoFAEntries;
    std::optional<QString> m_selectedTwoFAId;
    bool m_isFetchingOTP = false;
    VPNAuthSession m_authSession;
    std::optional<CancellationSource> m_authLoad; // authLoadTask
    std::optional<CancellationSource> m_otpTask;
    bool m_loggedIn = false;
};

} // namespace tovi
