/*
 * Keeps the banner message, the selected profile and the credential prompt in step while a
 * connection is started. connect() either passes the profile straight on to the injected connect
 * function or opens a prompt under a fresh session identity. Coroutines then load the saved PIN,
 * the 2FA entries and a one-time code, and check after waiting that their session is still the
 * current one before they write anything. submitAuth() uses up that session, has makeCreds() close
 * the prompt and build the credentials, and then takes the same path as a connect without a
 * prompt.
 */
#include "ui/main/MainVM.h"

#include "storage/AppLogger.h"
#include "storage/Keychain.h"
#include "storage/ProfileStorage.h"
#include "platform/UserDefaults.h"
#include "vpn/VPNMgr.h"

#include <QCoreApplication>

namespace tovi {
namespace {

// Reading and writing share this spelling of the id; another case or added braces could leave
// values saved earlier unfound.
QString keyFor(const QString &prefix, const QUuid &id) { return prefix + id.toString(QUuid::WithoutBraces).toUpper(); }

// Starts a task nobody awaits; it runs on even when `context` goes.
void launch(QCoro::Task<void> task, QObject *context) { QCoro::connect(std::move(task), context, [] {}); }

} // namespace

MainVM::MainVM(MainVMDeps deps, QObject *parent) : QObject(parent), m_deps(std::move(deps)) {
    ProfileStorage &store = ProfileStorage::shared();
    m_profiles = store.profiles();
    // The queued slot reads the store when it runs, not when the signal was sent, so after several
    // quick changes the first run already gets the newest list and setProfiles() ignores the
    // repeats.
    QObject::connect(&store, &ProfileStorage::profilesChanged, this,
                     [this] { setProfiles(ProfileStorage::shared().profiles()); }, Qt::QueuedConnection);
    m_loggedIn = m_deps.isLoggedIn ? m_deps.isLoggedIn() : false;
    // Comes last, when profiles and login state are set, since a source may report back during the
    // call.
    if (m_deps.subscribeErrorSources)
        m_deps.subscribeErrorSources(*this);
}

MainVM::~MainVM() {
    // Running coroutines outlive this object. The cancelled tokens tell them to stop, and their
    // QPointer is null when they resume.
    if (m_authLoad)
        m_authLoad->cancel();
    if (m_otpTask)
        m_otpTask->cancel();
}

void MainVM::setProfiles(QList<VPNProfile> profiles) {
    if (profiles == m_profiles)
        return;
    m_profiles = std::move(profiles);
    Q_EMIT profilesChanged();
}

// Has to follow each change of bannerError: this is where m_errorMsg is brought up to date and
// announced.
void MainVM::syncErrorMsg() {
    if (mirrorBannerMessage(bannerError.message, m_errorMsg))
        Q_EMIT errorMsgChanged();
}

void MainVM::dismissError() {
    bannerError.clear();
    syncErrorMsg();
}

void MainVM::recordLocal(const QString &message, LocalFlow flow) {
    bannerError.record(message, MainErrorSource::local);
    // The source alone cannot tell one local flow from another, so the flow is kept for
    // clearLocal() to compare.
    m_localFlow = flow;
    syncErrorMsg();
}

void MainVM::clearLocal(LocalFlow flow) {
    // `local` carries several flows; only the one that succeeded loses its message.
    const qint64 g = bannerError.nextGeneration();
    if (bannerError.source == MainErrorSource::local && m_localFlow == flow)
        bannerError.recordSuccess(MainErrorSource::local, g);
    syncErrorMsg();
}

// A tunnel that came up settles the errors of the three connection sources and of the local
// connect flow. Messages of other local flows stay.
void MainVM::connectionSucceeded() {
    const qint64 g = bannerError.nextGeneration();
    for (MainErrorSource s : {MainErrorSource::wireGuard, MainErrorSource::openVPN, MainErrorSource::vpnMgr})
        bannerError.recordSuccess(s, g);
    clearLocal(LocalFlow::connect);
}

void MainVM::serviceBecameReady() {
    // Only a message about the service itself is outdated by its return; other errors stay on the
    // banner.
    if (!m_errorMsg || !VPNMgr::isServiceProblemText(*m_errorMsg))
        return;
    if (bannerError.source == MainErrorSource::local) {
        clearLocal(LocalFlow::connect);
        return;
    }
    // Connection control's refusal: it may have been overwritten since
    // without a word to us (its errors mirror the managers').
    if (bannerError.source == MainErrorSource::vpnMgr && *m_errorMsg == VPNMgr::serviceNotRespondingText()) {
        bannerError.recordSuccess(MainErrorSource::vpnMgr, bannerError.nextGeneration());
        syncErrorMsg();
    }
}

void MainVM::connectedProfilesChanged(const QSet<QUuid> &connected) {
    // The first report only sets the baseline, so tunnels already up at start do not count as new.
    // Later, going from {A} to {A, B} is a success, while going from {A, B} to {B} is not.
    const bool fresh = m_connected && !(connected - *m_connected).isEmpty();
    m_connected = connected;
    if (fresh)
        connectionSucceeded();
}

void MainVM::handleSourceError(const std::optional<QString> &message, MainErrorSource source) {
    if (message) {
        bannerError.record(*message, source);
    } else {
        // Drawn before the sync, whose signal may run handlers that record a new error. The
        // success below thus carries a number older than anything they add.
        const qint64 g = bannerError.nextGeneration();
        syncErrorMsg();
        bannerError.recordSuccess(source, g);
    }
    syncErrorMsg();
}

void MainVM::loginStateChanged(bool loggedIn) {
    if (loggedIn == m_loggedIn)
        return;
    m_loggedIn = loggedIn;
    // Credentials typed under the previous login state must not be submitted under the new one, so
    // the session ends along with the prompt.
    clearAuthFields();
    setShowAuthSheet(false);
}

// ---- selection and connect

void MainVM::select(const std::optional<VPNProfile> &profile) {
    const std::optional<QUuid> oldId = m_selectedProfile ? std::optional(m_selectedProfile->id) : std::nullopt;
    m_selectedProfile = profile;
    const std::optional<QUuid> newId = profile ? std::optional(profile->id) : std::nullopt;
    // Only a different id resets the prompt. The same profile with edited settings replaces the
    // stored copy and leaves the typed fields alone.
    if (oldId != newId) {
        clearAuthFields();
        setShowAuthSheet(false);
    }
    Q_EMIT selectedProfileChanged();
}

void MainVM::connect() {
    AppLogger::info(QStringLiteral("[MainVM] connect: ") +
                    (m_selectedProfile ? m_selectedProfile->name : QStringLiteral("nil")));
    if (!m_selectedProfile) {
        recordLocal(tr("Please select a profile"), LocalFlow::connect);
        return;
    }
    // A missing extensionReady counts as ready.
    if (m_deps.extensionReady && !m_deps.extensionReady()) {
        recordLocal(VPNMgr::serviceNotRespondingText(), LocalFlow::connect);
        return;
    }
    // A copy, because handlers of the signals emitted below may change the selection.
    const VPNProfile profile = *m_selectedProfile;
    const std::optional<VPNAuthMode> mode = profile.authMode();
    // Only OpenVPN profiles with a known authentication mode need the prompt; the others connect
    // at once without credentials.
    if (profile.protocolType != VPNProtocol::openVPN || !mode) {
        connect(profile, std::nullopt);
        return;
    }
    // Must come before the new identity is stored: clearAuthFields() resets the current session,
    // and the prompt would be left without one.
    clearAuthFields();
    setShowAuthSheet(false);
    // The fresh UUID tells two prompts for the same profile apart, so a late result of the first
    // cannot land in the second.
    const VPNAuthSession::Identity identity{QUuid::createUuid(), profile.id,
                                            m_deps.sessionGeneration ? m_deps.sessionGeneration() : 0};
    m_authSession.current = identity;
    m_authSession.otpRequest.reset();
    launch(prefillAuth(profile, identity), this);
    // Set before the loading starts, as loadAuthContext() fetches the code of this entry and a
    // change of entry cancels a running fetch.
    setSelectedTwoFAId(profile.twoFAFileId);
    // Has to precede loadAuthContext(), whose session checks fail while the prompt is not shown.
    setShowAuthSheet(true);
    if ((*mode == VPNAuthMode::otpPin || *mode == VPNAuthMode::otp) && m_deps.isLoggedIn && m_deps.isLoggedIn()) {
        // Created before the launch because loadAuthContext() takes its token at the start;
        // clearAuthFields() could not cancel it otherwise.
        m_authLoad.emplace();
        launch(loadAuthContext(identity, profile), this);
    }
}

void MainVM::connect(const VPNProfile &profile, const std::optional<VPNCreds> &creds) {
    const bool loggedIn = m_deps.isLoggedIn && m_deps.isLoggedIn();
    // Built-in and hosted profiles need a signed-in user. Without one the request is only logged,
    // and the banner keeps its message.
    if (!loggedIn && (profile.isBuiltIn || profile.hostedNodeId)) {
        AppLogger::warning(QStringLiteral("[MainVM] Not logged in; ignoring profile requiring authorization: ") + profile.name);
        return;
    }
    AppLogger::info(QStringLiteral("Connecting to: ") + profile.name);
    bannerError.clear();
    syncErrorMsg();
    // Hosted profiles take their own route, which gets no credentials and whose result is ignored
    // here.
    if (profile.hostedNodeId) {
        if (m_deps.hostedConnect)
            QCoro::connect(m_deps.hostedConnect(profile), this, [](bool) {});
    } else if (m_deps.vpnConnect) {
        launch(m_deps.vpnConnect(profile, creds), this);
    }
}

// ---- credential prompt

// Every write is announced, an unchanged value included: a host that closes
// on false must close even when the flag was already false.
void MainVM::setShowAuthSheet(bool on) {
    const bool closing = m_showAuthSheet && !on;
    // Stored before the fields are cleared, so handlers of the signals this sends already see the
    // prompt as closed.
    m_showAuthSheet = on;
    if (closing)
        clearAuthFields();
    Q_EMIT showAuthSheetChanged(on);
}

void MainVM::setSelectedTwoFAId(const std::optional<QString> &id) {
    if (id == m_selectedTwoFAId)
        return;
    m_selectedTwoFAId = id;
    // A code belongs to the entry it was fetched for, so a switch drops the filled-in code and
    // stops a running fetch. Setting the same id again returns above and keeps both.
    cancelOTPFetch();
    Q_EMIT selectedTwoFAIdChanged();
}

void MainVM::setFetchingOTP(bool on) {
    if (on == m_isFetchingOTP)
        return;
    m_isFetchingOTP = on;
    Q_EMIT isFetchingOTPChanged();
}

void MainVM::setTwoFAEntries(QList<TwoFAEntry> entries) {
    if (entries == m_twoFAEntries)
        return;
    m_twoFAEntries = std::move(entries);
    Q_EMIT twoFAEntriesChanged();
}

QCoro::Task<void> MainVM::prefillAuth(VPNProfile profile, VPNAuthSession::Identity identity) {
    QPointer<MainVM> self(this);
    const QString pinKey = keyFor(pinKeyPrefix, profile.id);
    // The worker reads the key through this pointer. It stays valid because pinKey lives in the
    // coroutine frame, which lasts through the wait.
    const QString *keyPtr = &pinKey;
    // The keychain may block (a locked collection asks the user): off this thread.
    const std::optional<QByteArray> pin =
        co_await Keychain::onWorker([keyPtr] { return Keychain::shared().data(*keyPtr); });
    // While the keychain was read, the prompt may have closed or reopened for another profile,
    // which must not receive this PIN.
    if (!self || !m_authSession.current || !(*m_authSession.current == identity))
        co_return;
    authPin.clear();
    if (pin) {
        const QString text = QString::fromUtf8(*pin);
        if (text.toUtf8() == *pin) // not valid UTF-8: left empty
            authPin = text;
    }
    UserDefaults &defaults = UserDefaults::shared();
    authUsername = defaults.string(keyFor(usernameKeyPrefix, profile.id)).value_or(QString());
    autoSubmitOtp = defaults.boolValue(keyFor(autoSubmitKeyPrefix, profile.id));
    // makeCreds() saves no password, so there is none to fill in.
    authPswd.clear();
    // A code fetched while the PIN was being read stays.
    Q_EMIT authFieldsChanged();
}

bool MainVM::isAuthSessionCurrent(const VPNAuthSession::Identity &identity) const {
    if (!m_showAuthSheet)
        return false;
    const std::optional<QUuid> selected = m_selectedProfile ? std::optional(m_selectedProfile->id) : std::nullopt;
    if (!m_authSession.matches(identity, selected))
        return false;
    // Without sessionGeneration both sides are 0, so the comparison holds. With it, a change of
    // account makes the session stale even if the same profile is still selected.
    return identity.accountGeneration == (m_deps.sessionGeneration ? m_deps.sessionGeneration() : 0);
}

QCoro::Task<void> MainVM::loadAuthContext(VPNAuthSession::Identity identity, VPNProfile profile) {
    QPointer<MainVM> self(this);
    // The token is kept locally because clearAuthFields() may reset m_authLoad during the waits
    // below; the copy still tells that this load was cancelled.
    const CancellationToken token = m_authLoad ? m_authLoad->token() : CancellationToken();
    if (!co_await loadTwoFAEntries() || !self || token.isCancelled())
        co_return;
    // Without a chosen 2FA entry there is no code to fetch, and the prompt waits for the user.
    if (!isAuthSessionCurrent(identity) || !m_selectedTwoFAId)
        co_return;
    if (!co_await fetchOTP() || !self || token.isCancelled())
        co_return;
    // Checked in full once more, since the user may have closed the prompt or changed the
    // selection during the fetch.
    if (isAuthSessionCurrent(identity) && autoSubmitAllowed && autoSubmitOtp && !authOtp.isEmpty() &&
        m_showAuthSheet && canAutoSubmit(profile))
        co_await submitAuth();
}

QCoro::Task<bool> MainVM::loadTwoFAEntries() {
    QPointer<MainVM> self(this);
    if (!m_authSession.current)
        co_return false;
    const VPNAuthSession::Identity identity = *m_authSession.current;
    const qint64 generation = m_deps.sessionGeneration ? m_deps.sessionGeneration() : 0;
    if (m_deps.refreshTwoFA)
        co_await m_deps.refreshTwoFA(true);
    if (!self)
        co_return false;
    const qint64 now = m_deps.sessionGeneration ? m_deps.sessionGeneration() : 0;
    // The refresh may take a while; entries that arrive after a change of prompt or account are
    // not shown.
    if (!isAuthSessionCurrent(identity) || now != generation)
        co_return false;
    setTwoFAEntries(m_deps.twoFAEntries ? m_deps.twoFAEntries() : QList<TwoFAEntry>{});
    // Asked again because the change signal just sent may have led a handler to close the prompt.
    co_return isAuthSessionCurrent(identity);
}

bool MainVM::canAutoSubmit(const VPNProfile &profile) const {
    const std::optional<VPNAuthMode> mode = profile.authMode();
    if (mode == VPNAuthMode::otp)
        return true;
    if (mode == VPNAuthMode::otpPin)
        return !authPin.isEmpty();
    return false;
}

QCoro::Task<bool> MainVM::fetchOTP() {
    QPointer<MainVM> self(this);
    if (!m_selectedTwoFAId || !m_authSession.current)
        co_return false;
    const QString fileId = *m_selectedTwoFAId;
    const VPNAuthSession::Identity identity = *m_authSession.current;
    if (!isAuthSessionCurrent(identity))
        co_return false;
    // One fetch runs at a time: a repeated call replaces the earlier one and empties its code.
    // That emits signals, so the session and the entry are checked again right after.
    cancelOTPFetch();
    if (!isAuthSessionCurrent(identity) || m_selectedTwoFAId != fileId)
        co_return false;
    const qint64 generation = m_deps.sessionGeneration ? m_deps.sessionGeneration() : 0;
    // Ties the answer to this prompt, entry and account. The new UUID also separates two fetches
    // of the same entry.
    const VPNAuthSession::OTPRequest request{QUuid::createUuid(), identity, fileId, generation};
    m_authSession.otpRequest = request;
    m_otpTask.emplace();
    const CancellationToken token = m_otpTask->token();
    setFetchingOTP(true);
    std::optional<QString> code;
    if (m_deps.fetchCode) {
        // Named, not a temporary: GCC 12 mishandles temporaries that live
        // across a co_await.
        auto fetch = m_deps.fetchCode(fileId, token);
        code = co_await std::move(fetch);
    }
    if (!self)
        co_return false;
    const auto stillCurrent = [&] {
        const std::optional<QUuid> selected = m_selectedProfile ? std::optional(m_selectedProfile->id) : std::nullopt;
        const qint64 nowGen = m_deps.sessionGeneration ? m_deps.sessionGeneration() : 0;
        return m_authSession.matches(request.session, selected) && m_selectedTwoFAId == fileId &&
               nowGen == request.accountGeneration;
    };
    const auto finishRequest = [&] {
        // A request that was replaced must leave the task and the busy flag to its successor, so
        // only the pending one resets them.
        if (m_authSession.isPending(request)) {
            m_otpTask.reset();
            setFetchingOTP(false);
        }
    };
    // A late answer is dropped without a message if the fetch was cancelled or replaced, the
    // prompt closed, or the selection, entry or account changed.
    const bool accepted = !token.isCancelled() && m_showAuthSheet && m_authSession.otpRequest &&
                          *m_authSession.otpRequest == request && stillCurrent();
    if (!accepted) {
        finishRequest();
        co_return false;
    }
    if (code) {
        authOtp = *code;
        AppLogger::info(QStringLiteral("[2FA] OTP filled in"));
        Q_EMIT authFieldsChanged();
        // Evaluated after the signal, whose handlers may have changed the selection; the caller
        // submits automatically only on true.
        const bool answer = stillCurrent();
        finishRequest();
        co_return answer;
    }
    // Reached when no code came, also when fetchCode is not set. Cancelled and outdated requests
    // have already returned.
    recordLocal(tr("Failed to fetch OTP"), LocalFlow::connect);
    finishRequest();
    co_return false;
}

void MainVM::cancelOTPFetch() {
    // The request goes first, so a fetch that resumes after the cancel no longer finds itself
    // current and writes nothing.
    m_authSession.otpRequest.reset();
    if (m_otpTask) {
        m_otpTask->cancel();
        m_otpTask.reset();
    }
    if (!authOtp.isEmpty()) {
        authOtp.clear();
        Q_EMIT authFieldsChanged();
    }
    setFetchingOTP(false);
}

bool MainVM::consumeAuthSession(const VPNProfile &profile) {
    if (!m_authSession.current)
        return false;
    const VPNAuthSession::Identity identity = *m_authSession.current;
    if (!isAuthSessionCurrent(identity) || !m_authSession.matches(identity, profile.id))
        return false;
    // Each prompt can be submitted once: a second submit finds no current session and ends, and a
    // code still being fetched no longer matches.
    m_authSession.current.reset();
    m_authSession.otpRequest.reset();
    return true;
}

QCoro::Task<void> MainVM::submitAuth() {
    QPointer<MainVM> self(this);
    if (!m_selectedProfile)
        co_return;
    // Copied because the selection may change while the credentials are made; the connect must use
    // the profile the user submitted.
    const VPNProfile profile = *m_selectedProfile;
    if (!consumeAuthSession(profile))
        co_return;
    Q_EMIT authSubmitted(profile);
    auto making = makeCreds(profile);
    const VPNCreds creds = co_await std::move(making);
    if (!self)
        co_return;
    connect(profile, creds);
}

QCoro::Task<VPNCreds> MainVM::makeCreds(VPNProfile profile) {
    QPointer<MainVM> self(this);
    // The entry, PIN and code are copied up front, since closing the prompt below clears the
    // members.
    const std::optional<QString> twoFAId = m_selectedTwoFAId;
    const QString pinKey = keyFor(pinKeyPrefix, profile.id);
    const std::optional<VPNAuthMode> mode = profile.authMode();
    VPNCreds creds;
    creds.pin = authPin;
    creds.otp = authOtp;
    const QByteArray pinBytes = authPin.toUtf8();
    const bool pinMode = mode == VPNAuthMode::otpPin || mode == VPNAuthMode::pin;
    // Remembering with an empty PIN neither stores nor removes anything, so a saved PIN survives.
    // Only switching remembering off removes it.
    const bool storePin = pinMode && rememberPin && !authPin.isEmpty();
    const bool removePin = pinMode && !rememberPin;

    // A profile without a mode is treated like one with a password.
    switch (mode.value_or(VPNAuthMode::password)) {
    case VPNAuthMode::password:
        if (rememberUsername && !authUsername.isEmpty())
            UserDefaults::shared().setValue(keyFor(usernameKeyPrefix, profile.id), authUsername);
        creds.username = authUsername;
        creds.pswd = authPswd;
        break;
    case VPNAuthMode::otpPin:
        // The PIN comes first and the code follows without a separator: 1234 and 567890 give
        // 1234567890.
        creds.pswd = authPin + authOtp;
        break;
    case VPNAuthMode::pin:
        creds.pswd = authPin;
        break;
    case VPNAuthMode::otp:
        creds.pswd = authOtp;
        break;
    }
    UserDefaults::shared().setValue(keyFor(autoSubmitKeyPrefix, profile.id), autoSubmitOtp);
    // The prompt closes before the keychain is touched, so a second submit
    // finds nothing to submit.
    setShowAuthSheet(false);
    clearAuthFields();

    if (pinMode) {
        const QString *keyPtr = &pinKey;
        const QByteArray *bytesPtr = &pinBytes;
        const bool changed = co_await Keychain::onWorker([keyPtr, bytesPtr, storePin, removePin] {
            Keychain &k = Keychain::shared();
            const std::optional<QByteArray> before = k.data(*keyPtr);
            if (storePin) {
                k.set(*bytesPtr, *keyPtr);
            } else if (removePin && !k.removeEventually(*keyPtr)) {
                AppLogger::warning(QStringLiteral("[MainVM] Remembered PIN could not be removed yet; retrying later"));
            }
            // Compares what is stored before and after, so saving the same PIN again does not
            // count as a change.
            return k.data(*keyPtr) != before;
        });
        if (changed && m_deps.noteLocalChange)
            m_deps.noteLocalChange();
    }
    if (self)
        saveTwoFASelection(profile, twoFAId);
    co_return creds;
}

void MainVM::saveTwoFASelection(const VPNProfile &profile, const std::optional<QString> &entryId) {
    if (profile.twoFAFileId == entryId)
        return;
    // Change only the entry of the stored profile: edits saved since the
    // prompt opened stay.
    ProfileStorage &store = ProfileStorage::shared();
    std::optional<VPNProfile> stored = store.profile(profile.id);
    if (stored && stored->twoFAFileId == entryId)
        return;
    VPNProfile copy = stored.value_or(profile);
    copy.twoFAFileId = entryId;
    // The selected copy is refreshed from the store only after a successful update, so it does not
    // show an entry that was not saved.
    if (stored && store.update(copy)) {
        if (m_selectedProfile && m_selectedProfile->id == copy.id) {
            m_selectedProfile = store.profile(copy.id).value_or(copy);
            Q_EMIT selectedProfileChanged();
        }
        return;
    }
    // Either the profile is no longer in the store or the update failed. The connect still goes on
    // with the credentials already made.
    recordLocal(store.errorMsg().value_or(tr("Unable to save configuration securely. Please retry.")),
                LocalFlow::connect);
}

void MainVM::clearAuthFields() {
    // The session ends before anything else, so a coroutine that resumes later fails its checks
    // instead of filling the cleared fields. Only the members are emptied here; the saved PIN and
    // username stay.
    m_authSession.current.reset();
    m_authSession.otpRequest.reset();
    if (m_authLoad) {
        m_authLoad->cancel();
        m_authLoad.reset();
    }
    cancelOTPFetch();
    authUsername.clear();
    authPswd.clear();
    authPin.clear();
    authOtp.clear();
    setSelectedTwoFAId(std::nullopt);
    setTwoFAEntries({});
    Q_EMIT authFieldsChanged();
}

} // namespace tovi
