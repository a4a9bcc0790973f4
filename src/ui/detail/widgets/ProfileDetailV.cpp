/*
 * Builds the page for viewing and editing one VPN profile and binds it to a ProfileDetailModel.
 * build creates the widgets once, user actions call the model, and the model's changed signal runs
 * sync, which writes the model's state back into the widgets. While sync runs, m_syncing is set so
 * that the switches and the 2FA list do not report its own writes as user edits. Back and Escape
 * both leave through closeWithSave, while Save and Delete have their own way out. Showing and
 * hiding the page turns the Escape monitor on and off.
 */
#include "ui/detail/widgets/ProfileDetailV.h"

#include "app/AppState.h"
#include "ui/detail/AuthFormModel.h"
#include "ui/detail/widgets/DetailWidgets.h"
#include "ui/main/MainVM.h"
#include "ui/main/widgets/Banners.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/LayoutHelpers.h"
#include "ui/main/widgets/LoadingViews.h"
#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TextStyles.h"

#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tovi {
namespace {

// Puts an icon in front of a toggle and returns the row.
QWidget *switchRow(HoverToggle *toggle, const QString &icon, QWidget *parent) {
    auto *row = new QWidget(parent);
    auto *l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(8);
    l->addWidget(symbolLabel(icon, SystemColors::orange(), row));
    // Callers create the toggle without a parent, and this gives it an owner. The font is then
    // derived from the row, so both follow the same base font.
    toggle->setParent(row);
    toggle->setFont(TextStyles::callout(row->font()));
    l->addWidget(toggle, 1);
    return row;
}

} // namespace

// Only supplies the live dependencies and delegates, so that both constructors run the same setup.
ProfileDetailV::ProfileDetailV(std::function<void()> close, MainVM &vm, AppState &appState, const VPNProfile &profile,
                               QWidget *parent)
    : ProfileDetailV(std::move(close), vm, appState, profile, ProfileDetailModel::Deps::live(), parent) {}

ProfileDetailV::ProfileDetailV(std::function<void()> close, MainVM &vm, AppState &appState, const VPNProfile &profile,
                               ProfileDetailModel::Deps deps, QWidget *parent)
    : QWidget(parent), m_model(profile, vm, appState, std::move(deps), this), m_close(std::move(close)) {
    // Created before the rest of the page because the show and hide handlers and the destructor
    // use it without a null check.
    m_escape = new PageEscapeMonitor(this, [this] { closeWithSave(); });
    setObjectName(QStringLiteral("profileDetail"));
    build();
    connect(&m_model, &ProfileDetailModel::changed, this, &ProfileDetailV::sync);
    // The connection reports only later changes, so the first fill needs a direct call. It must
    // come after build, since sync uses the widgets created there.
    sync();
}

// Switches the monitor off while the page is still whole. Its callback reaches m_model and
// m_close, which are destroyed after this body ends.
ProfileDetailV::~ProfileDetailV() { m_escape->setActive(false); }

// Runs once and decides here which rows exist. The protocol, routing and auth rows take their
// values at this point and sync does not refresh them, so a change to those values while the page
// is open would need extra code.
void ProfileDetailV::build() {
    const bool ovpn = m_model.isOpenVPN();
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    // Header: Back, then the connection control.
    auto *header = new QHBoxLayout;
    header->setContentsMargins(20, 16, 20, 8);
    header->setSpacing(12);
    auto *back = new HoverButton(HoverStyle::plain, tr("Back") + QStringLiteral(" [ESC]"), this);
    back->setObjectName(QStringLiteral("pageBackButton"));
    back->setSymbol(QStringLiteral("chevron.left"));
    back->setLabelColor(SystemColors::accent(palette()));
    // Back takes the same path as Escape, so pending edits are handled alike in both cases.
    connect(back, &QAbstractButton::clicked, this, &ProfileDetailV::closeWithSave);
    header->addWidget(back);
    header->addStretch(1);

    m_control = new QStackedWidget(this);
    m_control->setObjectName(QStringLiteral("detailControl"));
    m_control->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    auto *connectButton = new HoverButton(HoverStyle::prominent, tr("Connect"), m_control);
    connectButton->setObjectName(QStringLiteral("detailConnect"));
    connectButton->setSymbol(QStringLiteral("link"));
    connectButton->setTintColor(SystemColors::accent(palette()));
    connectButton->setContentsMargins(16, 8, 16, 8);
    connect(connectButton, &QAbstractButton::clicked, this, [this] { m_model.connectProfile(); });
    m_connectPage = wrapCentered(connectButton, m_control);
    // Returns the page together with its row layout, so that a caller can append to the row. The
    // connecting page uses this to add Cancel, while the disconnecting page takes only the first
    // half of the pair.
    auto busyPage = [this](const QString &text) {
        auto *page = new QWidget(m_control);
        auto *row = new QHBoxLayout(page);
        row->setContentsMargins(16, 8, 16, 8);
        row->setSpacing(8);
        row->addWidget(new LoadingLissajousV(14, SystemColors::accent(palette()), 1.8, page));
        auto *label = plainLabel(text, page);
        label->setFont(TextStyles::callout(font()));
        setForeground(label, SystemColors::secondary(palette()));
        row->addWidget(label);
        return std::pair{page, row};
    };
    auto [connecting, busy] = busyPage(tr("Connecting..."));
    m_connectingPage = connecting;
    auto *cancel = new HoverButton(HoverStyle::plain, {}, m_connectingPage);
    cancel->setObjectName(QStringLiteral("detailCancel"));
    cancel->setSymbol(QStringLiteral("xmark.circle.fill"), 16, SystemColors::secondary(palette()));
    cancel->setToolTip(tr("Cancel"));
    connect(cancel, &QAbstractButton::clicked, this, [this] { m_model.disconnectProfile(); });
    busy->addWidget(cancel);
    auto *disconnectButton = new HoverButton(HoverStyle::bordered, tr("Disconnect"), m_control);
    disconnectButton->setObjectName(QStringLiteral("detailDisconnect"));
    disconnectButton->setSymbol(QStringLiteral("stop.fill"), 14, SystemColors::orange());
    disconnectButton->setLabelColor(SystemColors::orange());
    connect(disconnectButton, &QAbstractButton::clicked, this, [this] { m_model.disconnectProfile(); });
    m_disconnectPage = wrapCentered(disconnectButton, m_control);
    // Until the tunnel service confirms the stop: no Connect for what still runs.
    m_disconnectingPage = busyPage(tr("Disconnecting...")).first;
    m_control->addWidget(m_connectPage);
    m_control->addWidget(m_connectingPage);
    m_control->addWidget(m_disconnectPage);
    m_control->addWidget(m_disconnectingPage);
    fitStackToCurrentPage(m_control);
    header->addWidget(m_control);
    page->addLayout(header);

    auto *scroll = new QScrollArea(this);
    // Tab stops at the controls inside, which scroll into view; the area shows no focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("profileDetailBody"));
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(20, 0, 20, 20);
    col->setSpacing(16);

    // Dismissing goes through the model instead of hiding the banner directly. sync shows or hides
    // the banner according to saveError, so the model has to be the one that forgets the error.
    m_banner = new ErrorBannerV({}, [this] { m_model.dismissError(); }, body);
    m_banner->setObjectName(QStringLiteral("saveError"));
    col->addWidget(m_banner);

    auto *box = new QFrame(body);
    box->setObjectName(QStringLiteral("detailsBox"));
    box->setFrameShape(QFrame::StyledPanel);
    auto *boxCol = new QVBoxLayout(box);
    boxCol->setContentsMargins(16, 16, 16, 16);
    boxCol->setSpacing(12);

    // Stacks a caption over an input field and appends the pair to the box. It captures locals by
    // reference and is usable only inside build.
    auto fieldBlock = [&](const QString &label, QLineEdit *edit) {
        auto *b = new QVBoxLayout;
        b->setSpacing(4);
        b->addWidget(captionLabel(label, box));
        b->addWidget(edit);
        boxCol->addLayout(b);
    };
    m_name = new QLineEdit(box);
    m_name->setObjectName(QStringLiteral("detailName"));
    m_name->setPlaceholderText(tr("Name"));
    // textEdited fires for typing but not for setText. The texts that sync writes therefore do not
    // come back here, and no m_syncing check is needed.
    connect(m_name, &QLineEdit::textEdited, this, [this](const QString &t) { m_model.setEditName(t); });
    fieldBlock(tr("Name"), m_name);
    boxCol->addWidget(hDivider(box));
    boxCol->addWidget(infoRow(ovpn ? QStringLiteral("lock.shield") : QStringLiteral("bolt.shield"),
                              ovpn ? SystemColors::orange() : SystemColors::blue(), tr("Protocol"),
                              ovpn ? QStringLiteral("OpenVPN") : QStringLiteral("WireGuard"), box, "protocolRow"));
    m_server = new QLineEdit(box);
    m_server->setObjectName(QStringLiteral("detailServer"));
    m_server->setPlaceholderText(tr("Server"));
    m_server->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    connect(m_server, &QLineEdit::textEdited, this, [this](const QString &t) { m_model.setEditServerAddr(t); });
    fieldBlock(tr("Server"), m_server);
    boxCol->addWidget(hDivider(box));
    const bool full = m_model.routingIsFull();
    boxCol->addWidget(infoRow(full ? QStringLiteral("globe") : QStringLiteral("arrow.triangle.branch"),
                              full ? SystemColors::blue() : SystemColors::green(), tr("Routing"),
                              m_model.routingLabel(), box, "routingRow"));
    if (ovpn)
        boxCol->addWidget(infoRow(QStringLiteral("person.badge.key"), SystemColors::orange(), tr("Auth"),
                                  m_model.authModeLabel(), box, "authRow"));
    // The switch exists only if the model asks for it at this point, which is why sync tests the
    // pointer before using it.
    if (m_model.showsCertSwitch()) {
        boxCol->addWidget(hDivider(box));
        m_certSwitch = new HoverToggle(HoverToggle::Kind::switchToggle, tr("Allow Expired Certificates"));
        m_certSwitch->setObjectName(QStringLiteral("allowCertExpired"));
        // toggled is also emitted when sync calls setChecked. The guard keeps that from being
        // stored as an edit by the user.
        connect(m_certSwitch, &QAbstractButton::toggled, this, [this](bool on) {
            if (!m_syncing)
                m_model.setEditAllowCertExpired(on);
        });
        boxCol->addWidget(switchRow(m_certSwitch, QStringLiteral("calendar.badge.exclamationmark"), box));
    }
    if (ovpn) {
        boxCol->addWidget(hDivider(box));
        m_legacySwitch = new HoverToggle(HoverToggle::Kind::switchToggle,
                                         tr("Legacy Server Compatibility (SHA-1/RSA-1024/BF-CBC)"));
        m_legacySwitch->setObjectName(QStringLiteral("allowLegacyCrypto"));
        connect(m_legacySwitch, &QAbstractButton::toggled, this, [this](bool on) {
            if (!m_syncing)
                m_model.setEditAllowLegacyCrypto(on);
        });
        auto *legacy = new QVBoxLayout;
        legacy->setSpacing(4);
        legacy->addWidget(switchRow(m_legacySwitch, QStringLiteral("lock.trianglebadge.exclamationmark"), box));
        auto *note = captionLabel(
            tr("Only enable for old servers. When off, a tls-cert-profile written in the profile is still honored."),
            box);
        note->setWordWrap(true);
        legacy->addWidget(note);
        boxCol->addLayout(legacy);
    }
    // The mode may be absent. An empty optional compares unequal to both values, so such a profile
    // gets no 2FA section and m_twoFASection has to be tested before use.
    const std::optional<VPNAuthMode> mode = m_model.profile().authMode();
    if (ovpn && (mode == VPNAuthMode::otpPin || mode == VPNAuthMode::otp)) {
        m_twoFASection = new QWidget(box);
        m_twoFASection->setObjectName(QStringLiteral("twoFASection"));
        auto *sec = new QVBoxLayout(m_twoFASection);
        sec->setContentsMargins(0, 0, 0, 0);
        sec->setSpacing(8);
        sec->addWidget(hDivider(m_twoFASection));
        auto *head = new QHBoxLayout;
        head->addWidget(symbolLabel(QStringLiteral("key.fill"), SystemColors::label(palette()), m_twoFASection));
        auto *title = plainLabel(tr("2FA"), m_twoFASection);
        title->setFont(TextStyles::subheadline(font()));
        head->addWidget(title);
        head->addStretch(1);
        m_twoFASpinner = new LoadingLissajousV(14, SystemColors::accent(palette()), 1.8, m_twoFASection);
        head->addWidget(m_twoFASpinner);
        m_twoFARefresh = new HoverButton(HoverStyle::plain, {}, m_twoFASection);
        m_twoFARefresh->setObjectName(QStringLiteral("twoFARefresh"));
        m_twoFARefresh->setSymbol(QStringLiteral("arrow.clockwise"), 12);
        connect(m_twoFARefresh, &QAbstractButton::clicked, this, [this] { m_model.loadTwoFAEntries(); });
        head->addWidget(m_twoFARefresh);
        sec->addLayout(head);
        m_twoFA = new WithFocusRing<QComboBox>(m_twoFASection);
        m_twoFA->setObjectName(QStringLiteral("detailTwoFA"));
        // This signal also fires for changes made in code, such as the clear and refill in sync.
        // An index of -1 means that nothing is current, as after a clear, and must not overwrite
        // the stored choice.
        connect(m_twoFA, &QComboBox::currentIndexChanged, this, [this](int i) {
            if (m_syncing || i < 0)
                return;
            // The "None" item is added without data, so its QVariant is invalid and becomes an
            // empty optional. The other items carry the entry id as a string.
            const QVariant id = m_twoFA->itemData(i);
            m_model.setSelectedTwoFAId(id.isValid() ? std::optional(id.toString()) : std::nullopt);
        });
        sec->addWidget(m_twoFA);
        boxCol->addWidget(m_twoFASection);
    }
    col->addWidget(box);

    auto *buttons = new QHBoxLayout;
    m_delete = new HoverButton(HoverStyle::destructive, tr("Delete"), body);
    m_delete->setObjectName(QStringLiteral("detailDelete"));
    m_delete->setSymbol(QStringLiteral("trash"));
    // Closes through m_close directly and not through closeWithSave, so edits still in the fields
    // are not saved for a profile that was just deleted.
    connect(m_delete, &QAbstractButton::clicked, this, [this] {
        m_model.deleteProfile();
        if (m_close)
            m_close();
    });
    buttons->addWidget(m_delete);
    buttons->addStretch(1);
    m_save = new HoverButton(HoverStyle::prominent, tr("Save"), body);
    m_save->setObjectName(QStringLiteral("detailSave"));
    m_save->setSymbol(QStringLiteral("checkmark"));
    m_save->setTintColor(SystemColors::green());
    // save comes first in the condition: if it returns false, m_close is not called and the page
    // stays open with the error banner available.
    connect(m_save, &QAbstractButton::clicked, this, [this] {
        if (m_model.save() && m_close)
            m_close();
    });
    buttons->addWidget(m_save);
    m_saveIdle = new HoverButton(HoverStyle::bordered, tr("Save"), body);
    m_saveIdle->setObjectName(QStringLiteral("detailSaveIdle"));
    m_saveIdle->setSymbol(QStringLiteral("checkmark"));
    m_saveIdle->setEnabled(false);
    buttons->addWidget(m_saveIdle);
    col->addLayout(buttons);
    col->addStretch(1);
    // The body is handed over once its layout is in place, as QScrollArea requires: a layout added
    // after setWidget would leave the body invisible.
    scroll->setWidget(body);
    page->addWidget(scroll, 1);
}

// Copies the model's state into the widgets and writes only what differs. Visibility is compared
// with isVisibleTo because isVisible is false for every child until the page itself is on screen,
// which would make the comparison wrong during the first call.
void ProfileDetailV::sync() {
    m_syncing = true;
    const ProfileDetailModel &m = m_model;
    const std::optional<QString> &err = m.saveError();
    // The text is replaced only when there is an error. Once it is cleared, the banner is hidden
    // and keeps its old text unseen.
    if (err && m_banner->msg() != *err)
        m_banner->setMsg(*err);
    if (m_banner->isVisibleTo(this) != err.has_value())
        m_banner->setVisible(err.has_value());
    // Calling setText moves the cursor to the end and drops the undo history. Without the
    // comparison, typing in the middle of the name would throw the cursor to the end whenever the
    // model changed the text back through here.
    if (m_name->text() != m.editName)
        m_name->setText(m.editName);
    if (m_server->text() != m.editServerAddr)
        m_server->setText(m.editServerAddr);
    if (m_certSwitch && m_certSwitch->isChecked() != m.editAllowCertExpired)
        m_certSwitch->setChecked(m.editAllowCertExpired);
    if (m_legacySwitch && m_legacySwitch->isChecked() != m.editAllowLegacyCrypto)
        m_legacySwitch->setChecked(m.editAllowLegacyCrypto);
    using C = ProfileDetailModel::Control;
    // Connect is the fallback: a control value not named in this chain shows the Connect page.
    QWidget *want = m.control() == C::disconnect      ? m_disconnectPage
                    : m.control() == C::connecting    ? m_connectingPage
                    : m.control() == C::disconnecting ? m_disconnectingPage
                                                      : m_connectPage;
    if (m_control->currentWidget() != want)
        m_control->setCurrentWidget(want);
    if (m_delete->isEnabled() != m.deleteEnabled())
        m_delete->setEnabled(m.deleteEnabled());
    const bool changes = m.hasChanges();
    // Both buttons are switched in one step, using m_save as the indicator for the pair. Changing
    // the visibility of only one elsewhere would put them out of step.
    if (m_save->isVisibleTo(this) != changes) {
        m_save->setVisible(changes);
        m_saveIdle->setVisible(!changes);
    }
    if (m_twoFASection) {
        if (m_twoFASection->isVisibleTo(this) != m.showsTwoFA())
            m_twoFASection->setVisible(m.showsTwoFA());
        // Visibility is asked relative to the section, not the page. With the section hidden,
        // isVisibleTo(this) would be false whatever the spinner's own state. Refresh gives way to
        // the spinner, so it cannot be clicked again during a load.
        if (m_twoFASpinner->isVisibleTo(m_twoFASection) != m.isLoadingTwoFA()) {
            m_twoFASpinner->setVisible(m.isLoadingTwoFA());
            m_twoFARefresh->setVisible(!m.isLoadingTwoFA());
        }
        // An empty box is tested separately because on the first call both lists can be empty and
        // thus equal, and "None" would then never be added. Otherwise the box is refilled only
        // when the entries changed.
        if (m_twoFA->count() == 0 || m.twoFAEntries() != m_entriesShown) {
            // Clearing also removes a nameless item that an earlier pass may have appended for an
            // unlisted id.
            m_twoFA->clear();
            m_twoFA->addItem(tr("None"));
            for (const TwoFAEntry &e : m.twoFAEntries())
                m_twoFA->addItem(twoFADisplayName(e.label, e.issuer), e.id);
            m_entriesShown = m.twoFAEntries();
        }
        // Index 0 is "None" and serves when nothing is selected. With two entries, the id of the
        // second is found at index 2. An unlisted id is appended as a fourth item, and the index
        // becomes 4 - 1 = 3.
        int at = 0;
        if (m.selectedTwoFAId) {
            at = m_twoFA->findData(*m.selectedTwoFAId);
            if (at < 0) {
                // An entry the list does not hold (yet, or any more) stays
                // chosen without a name: its id means nothing to the user.
                m_twoFA->addItem(QString(), *m.selectedTwoFAId);
                at = m_twoFA->count() - 1;
            }
        }
        if (m_twoFA->currentIndex() != at)
            m_twoFA->setCurrentIndex(at);
    }
    // Cleared only after the last setter above. Any write to a switch or to the list added below
    // this line would be taken for a user edit.
    m_syncing = false;
}

// The flag is cleared before the model is called, so a show event arriving during appear does not
// start it a second time.
void ProfileDetailV::comeOnScreen() {
    m_pendingAppear = false;
    m_model.appear();
}

// Leaves the page only if the model agrees. When it returns false the page stays open, so the
// user's input is not lost.
void ProfileDetailV::closeWithSave() {
    if (m_model.closeWithSave() && m_close)
        m_close();
}

// Qt also sends show events when a minimized window is restored. The flag keeps appear from
// running again for those, while the monitor is switched on each time.
void ProfileDetailV::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    if (m_pendingAppear)
        comeOnScreen();
    m_escape->setActive(true);
}

// A hidden page must not react to Escape, as the key would otherwise close a page the user cannot
// see.
void ProfileDetailV::hideEvent(QHideEvent *e) {
    m_escape->setActive(false);
    QWidget::hideEvent(e);
}

bool ProfileDetailV::hasKeyMonitor() const { return m_escape->isActive(); }

} // namespace tovi
