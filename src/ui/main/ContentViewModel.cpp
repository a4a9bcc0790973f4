/*
 * Decides what the main window shows: the open page, the header's status, the banners, the content
 * area's mode and the connection list. Changes in the stores either queue a recomputation of the
 * list or pass on as a signal that tells the view to read a getter again. recomputeList() sorts
 * the rows, updates the model, then the quick-connect card, and last reveals an imported profile.
 * While the pointer holds the list, rows and card keep their places; releaseListHold() ends that
 * and recomputes at once.
 */
#include "ui/main/ContentViewModel.h"

#include "app/AppDelegate.h"
#include "app/AppState.h"
#include "app/SystemExtMgr.h"
#include "base/Clock.h"
#include "companion/CryptoMgr.h"
#include "companion/QVAPI.h"
#include "nodes/HostedListRefresh.h"
#include "nodes/manage/HostedVM.h"
#include "platform/Clipboard.h"
#include "platform/LaunchAtLogin.h"
#include "platform/UserDefaults.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"
#include "vpn/VPNMgr.h"

#include <QCoreApplication>
#include <QHash>
#include <QTimer>

#include <algorithm>

namespace tovi {
namespace {
QString tr(const char *text) { return QCoreApplication::translate("ContentView", text); }
} // namespace

ContentViewModel::ContentViewModel(MainVMDeps deps, HostedVM &hosted, QObject *parent)
    : QObject(parent), m_hosted(hosted), m_vm(std::make_unique<MainVM>(deps)), m_deps(std::move(deps)),
      m_launchAtLogin(LaunchAtLogin::isEnabled()) {
    AppState &state = AppState::shared();
    MainVM *vm = m_vm.get();
    connect(vm, &MainVM::profilesChanged, this, &ContentViewModel::scheduleRecompute);
    // Just the id is kept here, since the new row is not in the model before the recomputation;
    // revealPending() sends the signal once it is. A second import before that replaces the first
    // id.
    connect(vm, &MainVM::profileImported, this, [this](const QUuid &id) {
        m_pendingReveal = ListItem::profileItemId(id);
        scheduleRecompute();
    });
    connect(&hosted, &HostedVM::nodesChanged, this, &ContentViewModel::scheduleRecompute);
    connect(&state, &AppState::connsChanged, this, &ContentViewModel::scheduleRecompute);
    // Being signed in decides which nodes and profiles are listed, so the list is recomputed in
    // both directions, while handleLoginChange() acts on signing out alone.
    connect(&state, &AppState::isLoggedInChanged, this, [this](bool on) {
        handleLoginChange(on);
        scheduleRecompute();
        Q_EMIT headerChanged();
    });
    // A braced list gives all its elements one type, so these signals must share one signature;
    // one with other arguments needs its own connect().
    for (auto sig : {&AppState::publicIPChanged, &AppState::uidChanged, &AppState::userNicknameChanged})
        connect(&state, sig, this, &ContentViewModel::headerChanged);
    connect(&state, &AppState::connsChanged, this, &ContentViewModel::headerChanged);
    connect(&state, &AppState::cloudSyncWarningChanged, this, &ContentViewModel::bannersChanged);
    connect(&state, &AppState::isCloudConnectedChanged, this, [this] {
        Q_EMIT bannersChanged();
        Q_EMIT twoFAChanged();
    });
    connect(vm, &MainVM::errorMsgChanged, this, &ContentViewModel::bannersChanged);
    connect(&hosted, &HostedVM::errorMsgChanged, this, &ContentViewModel::bannersChanged);
    connect(&hosted, &HostedVM::successMsgChanged, this, &ContentViewModel::bannersChanged);
    connect(&SystemExtMgr::shared(), &SystemExtMgr::isActivatedChanged, this, &ContentViewModel::bannersChanged);
    connect(&SystemExtMgr::shared(), &SystemExtMgr::serviceStartOutcomeChanged, this,
            &ContentViewModel::bannersChanged);
    connect(&hosted, &HostedVM::isLoadingChanged, this, &ContentViewModel::contentModeChanged);
    // The list that then shows is computed first, not a turn later: a
    // pointer resting there would hold a stale one.
    connect(&VpnPreferences::shared(), &VpnPreferences::serviceStateKnown, this, [this] {
        recomputeList();
        Q_EMIT headerChanged();
        Q_EMIT contentModeChanged();
        Q_EMIT bannersChanged();
    });
    if (m_deps.watchTunnelsRead)
        m_deps.watchTunnelsRead(this, [this] {
            recomputeList();
            Q_EMIT contentModeChanged();
        });
    connect(this, &ContentViewModel::quickConnectChanged, this, &ContentViewModel::contentModeChanged);
    recomputeList();
}

ContentViewModel::~ContentViewModel() = default;

// ---- pages

void ContentViewModel::showAboutPage() {
    // About replaces the detail and account pages, so their data is dropped along with their flags
    // and closing About does not bring them back. The account flag also takes part in
    // contentMode(), hence the second signal.
    m_showProfileDetail = false;
    m_detailProfile.reset();
    m_showNodeDetail = false;
    m_detailNode.reset();
    m_showMyInfo = false;
    m_showAbout = true;
    Q_EMIT pagesChanged();
    Q_EMIT contentModeChanged();
}

void ContentViewModel::setShowAbout(bool on) {
    if (on)
        return showAboutPage();
    if (!m_showAbout)
        return;
    m_showAbout = false;
    Q_EMIT pagesChanged();
}

void ContentViewModel::handleShowAbout(const QUuid &requestID) {
    // A request with the same id as the last one handled is dropped, so a repeated delivery does
    // not reopen a page closed in between. A null id cannot be compared and opens the page each
    // time.
    if (!requestID.isNull()) {
        if (m_lastAboutRequestID == requestID)
            return;
        m_lastAboutRequestID = requestID;
    }
    showAboutPage();
}

void ContentViewModel::handleLoginChange(bool loggedIn) {
    if (loggedIn)
        return;
    m_showMyInfo = false;
    m_showNodeDetail = false;
    m_detailNode.reset();
    // The same test that hides profiles from the signed-out list: a built-in or hosted profile
    // loses its page, while the page of any other profile stays open.
    if (m_detailProfile && (m_detailProfile->isBuiltIn || m_detailProfile->hostedNodeId)) {
        m_showProfileDetail = false;
        m_detailProfile.reset();
    }
    Q_EMIT pagesChanged();
    Q_EMIT contentModeChanged();
}

void ContentViewModel::setShowMyInfo(bool on) {
    if (on == m_showMyInfo)
        return;
    m_showMyInfo = on;
    Q_EMIT contentModeChanged();
    Q_EMIT headerChanged();
}

void ContentViewModel::setShowLoginSheet(bool on) {
    if (on == m_showLoginSheet)
        return;
    m_showLoginSheet = on;
    Q_EMIT contentModeChanged();
    Q_EMIT headerChanged();
}

void ContentViewModel::openProfileDetail(const VPNProfile &profile) {
    m_detailProfile = profile;
    m_showProfileDetail = true;
    Q_EMIT pagesChanged();
}

void ContentViewModel::setShowProfileDetail(bool on) {
    // Passing true leaves the stored profile as it is, so a page for a given profile is opened
    // through openProfileDetail(), which sets both.
    m_showProfileDetail = on;
    if (!on)
        m_detailProfile.reset();
    Q_EMIT pagesChanged();
}

void ContentViewModel::openNodeDetail(const HostedNode &node) {
    m_detailNode = node;
    m_showNodeDetail = true;
    Q_EMIT pagesChanged();
}

void ContentViewModel::setShowNodeDetail(bool on) {
    m_showNodeDetail = on;
    if (!on)
        m_detailNode.reset();
    Q_EMIT pagesChanged();
}

// ---- header

ContentViewModel::StatusHue ContentViewModel::statusColor(const AppState &state) {
    if (state.connectedCount() > 0)
        return StatusHue::green;
    // Looked at per connection and ahead of the overall status: with one tunnel failed and another
    // connecting the hue is yellow, whatever overallStatus() answers.
    bool transitioning = false;
    for (const VPNConn &c : state.conns())
        transitioning |= c.status.is(VPNStatus::Kind::connecting) || c.status.is(VPNStatus::Kind::disconnecting);
    if (transitioning)
        return StatusHue::yellow;
    switch (state.overallStatus().kind()) {
    case VPNStatus::Kind::connected:
        return StatusHue::green;
    case VPNStatus::Kind::error:
        return StatusHue::red;
    case VPNStatus::Kind::connecting:
    case VPNStatus::Kind::disconnecting:
        return StatusHue::yellow;
    case VPNStatus::Kind::disconnected:
        break;
    }
    return StatusHue::gray;
}

bool ContentViewModel::serviceStateKnown() { return VpnPreferences::shared().isServiceStateKnown(); }

// Without the hook there is nothing to wait for, so the tunnels count as read.
bool ContentViewModel::tunnelsRead() const { return !m_deps.tunnelsRead || m_deps.tunnelsRead(); }

QString ContentViewModel::statusText(const AppState &state) {
    // A tunnel whose server never answered is up, but not what "Connected"
    // promises.
    int answered = 0;
    for (const VPNConn &c : state.conns())
        answered += c.status.is(VPNStatus::Kind::connected) && !c.noReply;
    // Three connected tunnels of which one has no reply give "2 Connected"; two of which one has
    // no reply give plain "Connected", without a number.
    if (answered >= 2)
        return QString::number(answered) + QLatin1Char(' ') + tr("Connected");
    if (answered == 1)
        return tr("Connected");
    // Here no connected tunnel has answered, so any that is up gets the no-reply text instead of
    // "Connected".
    if (state.connectedCount() > 0)
        return VPNConn::noReplyText();
    const VPNStatus status = state.overallStatus();
    switch (status.kind()) {
    case VPNStatus::Kind::connected:
        return tr("Connected");
    case VPNStatus::Kind::error:
        return tr("Error: %1").arg(status.errorMessage());
    case VPNStatus::Kind::connecting:
        return tr("Connecting...");
    case VPNStatus::Kind::disconnecting:
        return tr("Disconnecting...");
    case VPNStatus::Kind::disconnected:
        break;
    }
    return tr("Disconnected");
}

void ContentViewModel::refreshNodeList() {
    m_hosted.listRefresh().refresh(true);
}

// ---- banners

QList<ContentViewModel::Banner> ContentViewModel::banners() const {
    using K = Banner::Kind;
    // Several banners can be listed at once, in the order they are appended below.
    QList<Banner> out;
    const std::optional<QString> &mainError = m_vm->errorMsg();
    const SystemExtMgr &sys = SystemExtMgr::shared();
    // What "Start Tunnel Service" did, once it was pressed; before, what to do.
    const QString serviceDetail = sys.serviceStartOutcome().value_or(sys.approvalGuidance());
    // The kind is chosen by comparing the message text, so an error has to equal
    // serviceNotRespondingText() exactly to get the start button. Other service problems become a
    // warning without a button, and the rest a plain error.
    if (mainError) {
        if (*mainError == VPNMgr::serviceNotRespondingText())
            out.append({K::mainWarning, *mainError, serviceDetail, tr("Start Tunnel Service")});
        else if (VPNMgr::isServiceProblemText(*mainError))
            out.append({K::mainWarning, *mainError, std::nullopt, {}});
        else
            out.append({K::mainError, *mainError, std::nullopt, {}});
    }
    if (m_hosted.errorMsg())
        out.append({K::hostedError, *m_hosted.errorMsg(), std::nullopt, {}});
    if (m_hosted.successMsg())
        out.append({K::hostedSuccess, *m_hosted.successMsg(), std::nullopt, {}});
    const AppState &state = AppState::shared();
    if (state.cloudSyncWarning())
        out.append({K::cloudSync, *state.cloudSyncWarning(), std::nullopt,
                    state.isCloudConnected() ? tr("Connect") : tr("Logout")});
    // A service not heard from yet is no missing one: its banner waits for
    // the service time-out, which brings the main one.
    if (sys.isDMGMode() && !sys.isActivated() && !mainError && serviceStateKnown())
        out.append({K::systemExtension, VPNMgr::serviceNotRespondingText(), serviceDetail,
                    tr("Start Tunnel Service")});
    return out;
}

void ContentViewModel::bannerAction(Banner::Kind kind) {
    using K = Banner::Kind;
    switch (kind) {
    case K::mainWarning:
        // The error itself is not dismissed in this branch, unlike for mainError below.
        SystemExtMgr::shared().openExtensionSettings();
        break;
    case K::mainError:
        m_vm->dismissError();
        break;
    case K::hostedError:
        // Cleared before syncErrorMsg(), which would otherwise run with the old bannerError still
        // set.
        m_hosted.bannerError.clear();
        m_hosted.syncErrorMsg();
        break;
    case K::hostedSuccess:
        m_hosted.setSuccessMsg(std::nullopt);
        break;
    case K::cloudSync: {
        AppState &state = AppState::shared();
        // Follows the button text from banners(): without a cloud connection it reads "Logout" and
        // does just that, otherwise it reads "Connect" and leads to the login sheet.
        if (!state.isCloudConnected()) {
            state.logout();
            break;
        }
        // With this capability present the user is signed out before the sheet opens; without it
        // the sheet opens over the current sign-in. handleLoginChange() leaves the sheet's flag
        // alone, so signing out does not close it.
        if (CryptoMgr::shared().snapshot().appCapabilities.contains(QStringLiteral("app_data")))
            state.logout();
        setShowLoginSheet(true);
        break;
    }
    case K::systemExtension: {
        SystemExtMgr &sys = SystemExtMgr::shared();
        // Activation is requested in DMG mode alone, but the settings open in either case.
        if (sys.isDMGMode()) {
            AppLogger::info(QStringLiteral("[SystemExtMgr] DMG mode; submitting activation requests..."));
            sys.requestActivation(SystemExtMgr::wireGuardId);
            sys.requestActivation(SystemExtMgr::openVPNId);
        }
        sys.openExtensionSettings();
        break;
    }
    }
}

// ---- content area

ContentViewModel::ContentMode ContentViewModel::contentMode() const {
    // The first match wins: the login sheet goes before the account page, and both go before
    // loading, so they can be used while the service has not been heard from.
    if (m_showLoginSheet)
        return ContentMode::pairing;
    if (m_showMyInfo)
        return ContentMode::account;
    if (!serviceStateKnown() || !tunnelsRead())
        return ContentMode::loading;
    // A refresh with something already there keeps the list on screen. Profiles are counted before
    // the signed-out filter, so one hidden built-in profile is enough to leave the loading mode.
    if (m_hosted.isLoading() && m_hosted.nodes().isEmpty() && m_vm->profiles().isEmpty())
        return ContentMode::loading;
    return ContentMode::list;
}

// ---- list

void ContentViewModel::scheduleRecompute() {
    // Several stores publish for one change (profiles, then connections):
    // one recomputation after they have all spoken.
    if (m_recomputePending)
        return;
    m_recomputePending = true;
    // A zero timeout fires once control is back in the event loop, after the signals now being
    // delivered. With `this` as context it does not fire on a destroyed object.
    QTimer::singleShot(0, this, [this] {
        // Reset before the work, so that a change arriving during recomputeList() queues another
        // pass instead of being swallowed.
        m_recomputePending = false;
        recomputeList();
    });
}

void ContentViewModel::recomputeList() {
    const AppState &state = AppState::shared();
    const UserDefaults &defaults = UserDefaults::shared();
    const QList<ListRow> next = m_sorter.sortedRows(m_hosted.nodes(), m_vm->profiles(), state.isLoggedIn(),
                                                    [&](const ListItem &item) {
                                                        return ConnectionListSorter::facts(item, state, defaults);
                                                    });
    // Read before the model and the card are updated, to tell below whether this pass went from
    // empty to filled or back.
    const bool wasEmpty = listIsEmpty();
    m_listModel.update(m_listHeld ? inHeldOrder(next) : next);
    updateQuickConnect();
    if (wasEmpty != listIsEmpty())
        Q_EMIT contentModeChanged();
    // Comes last, so that the row is in the model when the view is asked to bring it up.
    revealPending();
}

QList<ListRow> ContentViewModel::inHeldOrder(const QList<ListRow> &next) const {
    // A traffic tick while held: the same rows, nothing to place.
    if (m_listModel.sameOrder(next))
        return next;
    // The rows shown keep their places with their new data; the ones gone
    // are dropped, so nothing false stays; new ones join at the end, where
    // they push nothing under the pointer. Looked up by node id or profile
    // UUID: this runs on every change while held.
    QHash<qint64, qsizetype> nodeAt;
    QHash<QUuid, qsizetype> profileAt;
    for (qsizetype i = 0; i < next.size(); ++i) {
        const ListItem &item = next[i].item;
        if (item.isNode())
            nodeAt.insert(item.node().id, i);
        else
            profileAt.insert(item.profile().id, i);
    }
    // Shown A, B, C and next D, C, A give A, C, D: B is dropped, A and C keep their order, D joins
    // at the end.
    QList<ListRow> out;
    out.reserve(next.size());
    // Marks the entries of `next` already placed, so the last loop adds each remaining one once,
    // in sorted order.
    QList<bool> taken(next.size(), false);
    for (const ListRow &row : m_listModel.rows()) {
        const qsizetype at = row.item.isNode() ? nodeAt.value(row.item.node().id, -1)
                                               : profileAt.value(row.item.profile().id, -1);
        if (at < 0)
            continue;
        out.append(next[at]);
        taken[at] = true;
    }
    for (qsizetype i = 0; i < next.size(); ++i)
        if (!taken[i])
            out.append(next[i]);
    return out;
}

void ContentViewModel::revealPending() {
    // The id stays pending while its profile is not listed, and each later recomputation tries
    // again.
    if (m_pendingReveal.isEmpty())
        return;
    const QList<ListRow> &rows = m_listModel.rows();
    const bool listed = std::any_of(rows.cbegin(), rows.cend(),
                                    [&](const ListRow &r) { return r.item.id() == m_pendingReveal; });
    // std::exchange empties the pending id before the signal goes out, so a slot that leads back
    // here does not reveal the same row twice.
    if (listed)
        Q_EMIT revealItem(std::exchange(m_pendingReveal, QString()));
}

void ContentViewModel::updateQuickConnect() {
    const AppState &state = AppState::shared();
    // Before both are in, a running tunnel might not show in the state yet, so no card is offered.
    const bool known = serviceStateKnown() && tunnelsRead();
    std::optional<VPNProfile> p = !known || state.hasActiveConnection() ? std::nullopt : state.lastUsedProfile();
    const std::optional<QUuid> wanted = p ? std::optional(p->id) : std::nullopt;
    const std::optional<QUuid> shown = m_quickConnect ? std::optional(m_quickConnect->id) : std::nullopt;
    if (m_listHeld) {
        // The card keeps its place, shown or not; one that no longer
        // offers what it says is not drawn there.
        const bool inert = shown && wanted != shown;
        // m_quickConnect is not touched while held. With a card for A, a change of the wanted
        // profile to none or to B makes the card inert; if A is wanted again before the release,
        // it comes back to life. Where no card was shown, none appears until the release.
        if (std::exchange(m_quickConnectInert, inert) != inert)
            Q_EMIT quickConnectChanged();
        return;
    }
    // An inert card counts as changed even when the same profile is wanted, because it has to be
    // drawn as usable again.
    const bool changed = wanted != shown || m_quickConnectInert;
    m_quickConnect = std::move(p);
    m_quickConnectInert = false;
    if (changed)
        Q_EMIT quickConnectChanged();
}

std::optional<VPNProfile> ContentViewModel::quickConnectProfile() const { return m_quickConnect; }

void ContentViewModel::listPointerActive() {
    if (m_listHeld)
        return;
    m_listHeld = true;
    Q_EMIT listHeldChanged(true);
}

void ContentViewModel::listPointerLeft() { releaseListHold(); }

void ContentViewModel::releaseListHold() {
    if (!m_listHeld)
        return;
    // Cleared before recomputeList(), which reads it: otherwise the rows would be put in the held
    // order once more. The call is direct, not scheduled, so the sorted order and the card catch
    // up at once.
    m_listHeld = false;
    Q_EMIT listHeldChanged(false);
    recomputeList();
}

void ContentViewModel::quickConnect(const VPNProfile &profile) {
    if (!profile.hostedNodeId) {
        // Selected first, because connect() is given no profile. A hosted profile goes through the
        // hostedConnect hook instead; where that is not set, nothing happens, and its result is
        // not used.
        m_vm->select(profile);
        m_vm->connect();
        return;
    }
    if (m_deps.hostedConnect)
        QCoro::connect(m_deps.hostedConnect(profile), this, [](bool) {});
}

void ContentViewModel::tapItem(const ListItem &item) {
    if (item.isNode())
        openNodeDetail(item.node());
    else
        openProfileDetail(item.profile());
}

// ---- account blocks

void ContentViewModel::loadTwoFAEntries(bool force) {
    m_isLoadingFiles = true;
    Q_EMIT twoFAChanged();
    QPointer<ContentViewModel> self(this);
    // The lambda captures nothing and takes its values as parameters: those live in the
    // coroutine's frame, while captures would go with the lambda object when this method returns.
    // The copied deps also keep the hooks usable if the view model is destroyed during the wait.
    auto task = [](QPointer<ContentViewModel> self, MainVMDeps deps, bool force) -> QCoro::Task<void> {
        if (deps.refreshTwoFA)
            co_await deps.refreshTwoFA(force);
        // The object may have been destroyed during the wait; the QPointer is then null and no
        // member may be touched.
        if (!self)
            co_return;
        self->m_twoFAEntries = deps.twoFAEntries ? deps.twoFAEntries() : QList<TwoFAEntry>{};
        self->m_isLoadingFiles = false;
        Q_EMIT self->twoFAChanged();
    };
    QCoro::connect(task(self, m_deps, force), this, [] {});
}

// An empty result means that sign-in is available; otherwise it is the text that says why not.
std::optional<QString> ContentViewModel::signInOffReason() {
    if (QVAPI::hasService())
        return std::nullopt;
    return QVAPI::noServiceText();
}

void ContentViewModel::copyVaultId() { Clipboard::shared().setText(AppState::shared().uid().value_or(QString())); }

void ContentViewModel::logout() {
    AppState::shared().logout();
    // Does nothing if the logout has already signalled the change, since handleLoginChange() then
    // cleared the flag.
    setShowMyInfo(false);
}

void ContentViewModel::manageCloudSync() {
    // The sheet would cover the account page anyway; clearing its flag means that closing the
    // sheet leads to the list and not back to the account.
    setShowMyInfo(false);
    setShowLoginSheet(true);
}

// ---- footer

void ContentViewModel::setLaunchAtLogin(bool on) {
    if (on == m_launchAtLogin)
        return;
    m_launchAtLogin = on;
    // Not moved back on failure: the system's state is read again when the
    // window is next built.
    LaunchAtLogin::setEnabled(on);
    Q_EMIT footerChanged();
}

void ContentViewModel::setShowQuitConfirm(bool on) {
    if (on == m_showQuitConfirm)
        return;
    m_showQuitConfirm = on;
    Q_EMIT footerChanged();
}

void ContentViewModel::confirmFullQuit() {
    // The confirmation is closed and the flag set before fullQuit() runs, so code reached from
    // there already finds a full quit requested. Without a callback, setting the flag is all that
    // happens.
    setShowQuitConfirm(false);
    QuitFlags::shared().fullQuitRequested = true;
    if (fullQuit)
        fullQuit();
}

} // namespace tovi
