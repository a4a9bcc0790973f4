/*
 * Builds the main window's content: a list page with header, banners, a changing middle area and a
 * footer, over which one cover page or a window-modal sheet can be put. The state lives in
 * ContentViewModel, MainVM, HostedVM and AppState. Clicks here call into those objects, and their
 * change signals run the refresh and sync methods, which read the state again and make the widgets
 * match it. The constructor has to build the list page before it runs the first refreshes, because
 * they use widget pointers that the build methods fill in. Sheets are kept in QPointers, which
 * turn null when a dialog is destroyed.
 */
#include "ui/main/widgets/ContentView.h"

#include "support/about/widgets/AboutV.h"

#include "app/AppState.h"
#include "base/AppInfo.h"
#include "companion/widgets/PairingV.h"
#include "import/widgets/CertPickerSheetV.h"
#include "nodes/manage/HostedVM.h"
#include "ui/main/CopyFeedbackVM.h"
#include "ui/main/widgets/AppIcon.h"
#include "ui/main/widgets/Banners.h"
#include "ui/main/widgets/ConnectionListV.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/LayoutHelpers.h"
#include "ui/detail/widgets/AuthFormV.h"
#include "ui/detail/DeploySheetModel.h"
#include "ui/detail/widgets/DeploySheetV.h"
#include "ui/detail/widgets/ProfileDetailV.h"
#include "ui/detail/widgets/NodeDetailV.h"
#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TabOrder.h"
#include "ui/main/widgets/TextStyles.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tovi {
namespace {

QString tr(const char *text) { return QCoreApplication::translate("ContentView", text); }

// There is no default case, so a compiler that checks enum switches can point out a hue that was
// added but not handled. Gray leaves the switch and shares the last return with a value outside
// the enum.
QColor hueColor(ContentViewModel::StatusHue hue) {
    switch (hue) {
    case ContentViewModel::StatusHue::green:
        return SystemColors::green();
    case ContentViewModel::StatusHue::yellow:
        return SystemColors::yellow();
    case ContentViewModel::StatusHue::red:
        return SystemColors::red();
    case ContentViewModel::StatusHue::gray:
        break;
    }
    return SystemColors::gray();
}

// The pixmap is sized in device pixels but painted in logical ones: at a ratio of 2 it holds 16 by
// 16 pixels while the circle is still drawn as 8 by 8. For that the ratio must be set before the
// painter opens. The transparent fill is needed because a new QPixmap starts with undefined
// content.
QPixmap dot(const QColor &c, qreal dpr) {
    QPixmap pm(QSize(8, 8) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QRectF(0, 0, 8, 8));
    return pm;
}

// Takes just the point size from base; weight and slant come from the system's fixed font. The
// base has to be sized in points, since a font set in pixels reports a point size of -1.
QFont monospaced(const QFont &base) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(base.pointSizeF());
    return f;
}

} // namespace

// The model is made in the initialiser list because buildListPage already uses it: the footer
// reads launchAtLogin from it and the connection list is handed a reference to it.
ContentView::ContentView(HostedVM &hosted, TrafficHistory *history, MainVMDeps deps, QWidget *parent)
    : QWidget(parent), m_model(std::make_unique<ContentViewModel>(std::move(deps), hosted)) {
    setObjectName(QStringLiteral("contentView"));
    setMinimumSize(600, 600);
    // The window opens with the focus here, on no control: no ring until the
    // keyboard is used, and the first Tab goes to the first control.
    setFocusPolicy(Qt::ClickFocus);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_pages = new QStackedWidget(this);
    outer->addWidget(m_pages);
    // The first page added to an empty QStackedWidget becomes the current one, so the list shows
    // without a call to setCurrentWidget.
    m_listPage = buildListPage(history);
    m_pages->addWidget(m_listPage);

    ContentViewModel &m = *m_model;
    MainVM &vm = m.vm();
    // Importing does not block: open() returns at once and done runs later, from filesSelected. If
    // the user cancels, that signal is not sent and done is not called.
    vm.setImportFilePicker([this](std::function<void(QStringList)> done) {
        auto *dialog = new QFileDialog(window(), tr("Import Configuration"));
        dialog->setFileMode(QFileDialog::ExistingFiles);
        dialog->setNameFilter(ProfileImporter::supportedNameFilter());
        // The dialog is a child of the window and a new one is made for each request, so without
        // this closed dialogs would pile up until the window goes.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(dialog, &QFileDialog::filesSelected, this, [done](const QStringList &files) { done(files); });
        dialog->open();
    });
    connect(&m, &ContentViewModel::headerChanged, this, &ContentView::refreshHeader);
    connect(&m, &ContentViewModel::bannersChanged, this, &ContentView::refreshBanners);
    // The progress row shown during an import is part of the banner area, so this flag rebuilds
    // that area too.
    connect(&vm, &MainVM::isImportingChanged, this, &ContentView::refreshBanners);
    connect(&m, &ContentViewModel::contentModeChanged, this, &ContentView::refreshContent);
    connect(&m, &ContentViewModel::pagesChanged, this, &ContentView::refreshPages);
    connect(&m, &ContentViewModel::twoFAChanged, this, &ContentView::refreshTwoFA);
    connect(&vm, &MainVM::showAuthSheetChanged, this, &ContentView::syncAuthSheet);
    connect(&vm, &MainVM::showCertPickerChanged, this, &ContentView::syncCertPicker);
    connect(&hosted, &HostedVM::showDeploySheetChanged, this, &ContentView::syncDeploySheet);
    // A change to the toggle emits toggled, which writes the value back through setLaunchAtLogin.
    // By then toggle and model agree, so the comparison ends the round trip there.
    connect(&m, &ContentViewModel::footerChanged, this, [this] {
        if (m_launchAtLogin->isChecked() != m_model->launchAtLogin())
            m_launchAtLogin->setChecked(m_model->launchAtLogin());
        if (m_model->showQuitConfirm())
            confirmQuit();
    });
    // The signals tell only of later changes, so the present state is read once by hand. The
    // deploy sheet is part of this: if its flag was already set in HostedVM, the sheet opens right
    // away.
    refreshHeader();
    refreshBanners();
    refreshContent();
    refreshTwoFA();
    syncDeploySheet(hosted.showDeploySheet());
}

// The sheets are children of window(), which need not be this view, so they would not go away with
// it. They are closed here, in the destructor body, while m_model still exists.
ContentView::~ContentView() {
    closeSheet(m_authSheet);
    closeSheet(m_certSheet);
    closeSheet(m_deploySheet);
}

// The refresh methods create and drop widgets while the window is open, and Qt puts a new widget
// at the end of the focus chain, not where it appears. The order is therefore worked out again
// just before the focus moves.
bool ContentView::focusNextPrevChild(bool next) {
    setReadingTabOrder(this);
    return QWidget::focusNextPrevChild(next);
}

void ContentView::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    setReadingTabOrder(this);
}

QWidget *ContentView::currentPage() const { return m_pages->currentWidget(); }
QWidget *ContentView::currentContent() const { return m_content->currentWidget(); }

// Returns the first sheet found in the order authentication, certificate, deploy, or null if there
// is none. A sheet that closeSheet has dealt with no longer counts, even though the dialog itself
// is deleted a little later, because its slot is cleared at once.
QDialog *ContentView::openSheet() const {
    for (const QPointer<QDialog> &d : {m_authSheet, m_certSheet, m_deploySheet})
        if (d)
            return d;
    return nullptr;
}

// ---- list page

QWidget *ContentView::buildListPage(TrafficHistory *history) {
    auto *page = new QWidget(this);
    page->setObjectName(QStringLiteral("listPage"));
    auto *col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(buildHeader());
    col->addWidget(hDivider(page));
    auto *banners = new QWidget(page);
    banners->setObjectName(QStringLiteral("banners"));
    // Lets eventFilter see the pointer leave this area, which is the moment to give up the height
    // that refreshBanners may be holding.
    banners->installEventFilter(this);
    m_banners = new QVBoxLayout(banners);
    m_banners->setContentsMargins(16, 0, 16, 0);
    m_banners->setSpacing(8);
    col->addWidget(banners);
    m_content = new QStackedWidget(page);
    m_content->setObjectName(QStringLiteral("contentArea"));
    m_content->setAutoFillBackground(true);
    m_content->setBackgroundRole(QPalette::Base);
    m_account = buildAccountPanel();
    m_content->addWidget(m_account);
    m_loading = new QWidget(page);
    auto *loadingCol = new QVBoxLayout(m_loading);
    auto *bar = new QProgressBar(m_loading);
    // A range from 0 to 0 turns the bar into a busy indicator with no percentage.
    bar->setRange(0, 0);
    bar->setMaximumWidth(160);
    loadingCol->addWidget(bar, 0, Qt::AlignCenter);
    m_content->addWidget(m_loading);
    m_list = new ConnectionListV(*m_model, history, page);
    m_content->addWidget(m_list);
    // Stretch 1 is given to the content area alone, so it takes the spare height while the header,
    // banners and footer stay at the height they need.
    col->addWidget(m_content, 1);
    col->addWidget(hDivider(page));
    col->addWidget(buildFooter());
    return page;
}

// Creates the header's controls once, whatever the login state. Which of them show, and with what
// text, is left to refreshHeader, so a login or logout does not rebuild the bar.
QWidget *ContentView::buildHeader() {
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("headerBar"));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 12, 20, 12);
    row->setSpacing(12);
    auto *icon = new QLabel(bar);
    icon->setObjectName(QStringLiteral("appIcon"));
    icon->setPixmap(appIcon().pixmap(40, 40));
    icon->setFixedSize(40, 40);
    row->addWidget(icon);

    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto *first = new QHBoxLayout;
    first->setSpacing(6);
    auto *title = plainLabel(QStringLiteral("Tovi"), bar);
    QFont tf = title->font();
    // Scaled from the label's own font so that it follows the system's text size: 10 points become
    // 13.5.
    tf.setPointSizeF(tf.pointSizeF() * 1.35);
    tf.setBold(true);
    title->setFont(tf);
    first->addWidget(title);
    auto *version = new HoverButton(HoverStyle::plain, QStringLiteral("v") + AppInfo::shortVersion(), bar);
    version->setObjectName(QStringLiteral("versionButton"));
    version->setLabelFont(TextStyles::caption(font()));
    version->setLabelColor(SystemColors::secondary(palette()));
    connect(version, &QAbstractButton::clicked, this, [this] { m_model->showAboutPage(); });
    first->addWidget(version);
    first->addStretch();
    titles->addLayout(first);
    auto *second = new QHBoxLayout;
    second->setSpacing(4);
    m_statusDot = new QLabel(bar);
    m_statusDot->setFixedSize(8, 8);
    second->addWidget(m_statusDot);
    m_statusText = plainLabel({}, bar, "statusText");
    m_statusText->setFont(TextStyles::caption(font()));
    m_statusText->setForegroundRole(QPalette::PlaceholderText);
    second->addWidget(m_statusText);
    // Hidden until the tunnel service first answers; the title stays put.
    for (QWidget *w : {static_cast<QWidget *>(m_statusDot), static_cast<QWidget *>(m_statusText)}) {
        QSizePolicy keep = w->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        w->setSizePolicy(keep);
    }
    m_ipSep = plainLabel(QStringLiteral("•"), bar);
    m_ipSep->setFont(TextStyles::caption(font()));
    m_ipSep->setForegroundRole(QPalette::PlaceholderText);
    second->addWidget(m_ipSep);
    m_ip = plainLabel({}, bar, "publicIP");
    m_ip->setFont(monospaced(TextStyles::caption(font())));
    m_ip->setForegroundRole(QPalette::PlaceholderText);
    m_ip->setTextInteractionFlags(Qt::TextSelectableByMouse);
    second->addWidget(m_ip);
    second->addStretch();
    titles->addLayout(second);
    row->addLayout(titles);
    row->addStretch();

    m_back = new HoverButton(HoverStyle::plain, tr("Back"), bar);
    m_back->setObjectName(QStringLiteral("headerBack"));
    m_back->setSymbol(QStringLiteral("chevron.left"));
    // Back and the user button write the same flag, one false and the other true. refreshHeader
    // shows at most one of them, so together they act as a switch in one place.
    connect(m_back, &QAbstractButton::clicked, this, [this] { m_model->setShowMyInfo(false); });
    row->addWidget(m_back);
    m_user = new HoverButton(HoverStyle::plain, {}, bar);
    m_user->setObjectName(QStringLiteral("userButton"));
    m_user->setLabelFont(monospaced(TextStyles::caption(font())));
    connect(m_user, &QAbstractButton::clicked, this, [this] { m_model->setShowMyInfo(true); });
    row->addWidget(m_user);
    m_refresh = new HoverButton(HoverStyle::plain, {}, bar);
    m_refresh->setObjectName(QStringLiteral("refreshButton"));
    m_refresh->setSymbol(QStringLiteral("arrow.clockwise"));
    m_refresh->setToolTip(tr("Refresh"));
    connect(m_refresh, &QAbstractButton::clicked, this, [this] { m_model->refreshNodeList(); });
    row->addWidget(m_refresh);
    m_login = new HoverButton(HoverStyle::prominent, tr("Login"), bar);
    m_login->setObjectName(QStringLiteral("loginButton"));
    m_login->setSymbol(QStringLiteral("person.circle"), 14, Qt::white);
    m_login->setLabelFont(TextStyles::caption(font()));
    m_login->setTintColor(SystemColors::accent(palette()));
    connect(m_login, &QAbstractButton::clicked, this, [this] { m_model->setShowLoginSheet(true); });
    row->addWidget(m_login);
    return bar;
}

// Reads its values from AppState and the model on each run and keeps nothing from the last one, so
// it can be called after any change and as often as needed. refreshContent ends with a call to it
// as well.
void ContentView::refreshHeader() {
    const AppState &state = AppState::shared();
    m_statusDot->setPixmap(dot(hueColor(ContentViewModel::statusColor(state)), devicePixelRatioF()));
    const QString text = ContentViewModel::statusText(state);
    if (m_statusText->text() != text)
        m_statusText->setText(text);
    const bool known = ContentViewModel::serviceStateKnown();
    m_statusDot->setVisible(known);
    m_statusText->setVisible(known);
    // The separator goes together with the address, so no stray bullet is left behind. The
    // optional is dereferenced only when it holds a value; otherwise the old text stays in the
    // hidden label.
    const bool hasIP = state.publicIP().has_value();
    m_ipSep->setVisible(hasIP);
    m_ip->setVisible(hasIP);
    if (hasIP)
        m_ip->setText(*state.publicIP());
    // Logged in, the bar shows Refresh plus either Back (while showMyInfo is on) or the user
    // button. Logged out, it shows Login, unless the login sheet is already up.
    const bool loggedIn = state.isLoggedIn();
    m_back->setVisible(loggedIn && m_model->showMyInfo());
    m_user->setVisible(loggedIn && !m_model->showMyInfo());
    // Two spaces join the id and the nickname, and a missing part counts as empty: id 42 with
    // nickname Ann gives "42  Ann", and without a nickname "42  ".
    m_user->setText(state.uid().value_or(QString()) + QStringLiteral("  ") + state.userNickname().value_or(QString()));
    m_refresh->setVisible(loggedIn);
    m_login->setVisible(!loggedIn && !m_model->showLoginSheet());
    // The same reason on both Login buttons; the pairing page says it too.
    const std::optional<QString> signInOff = ContentViewModel::signInOffReason();
    // A present reason both disables the button and becomes its tooltip. With no reason the button
    // is enabled and the tooltip of an earlier refresh is cleared.
    m_login->setEnabled(!signInOff);
    m_login->setToolTip(signInOff.value_or(QString()));
}

// ---- banners

void ContentView::refreshBanners() {
    // While the pointer rests on the banners, their area keeps its height,
    // so the list below never comes up under the pointer; it gives the room
    // back when the pointer leaves it.
    QWidget *area = m_banners->parentWidget();
    // Measured before the old banners are taken out, because hiding them lets the area shrink. The
    // value is applied at the end, once the new banners are in.
    const int keptHeight = area->underMouse() ? area->height() : 0;
    // takeAt hands over the layout item but not the widget in it, so the two are released
    // separately. The trailing stretch of the last run is an item without a widget. The loop ends
    // when takeAt returns null for the empty layout.
    while (QLayoutItem *item = m_banners->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Gone at once, also from the Tab order; deleted when it is safe.
            w->hide();
            // The click that led here may have come from this very banner, whose handler is then
            // still running further up the stack. deleteLater waits until control is back in the
            // event loop.
            w->deleteLater();
        }
        delete item;
    }
    using K = ContentViewModel::Banner::Kind;
    const QList<ContentViewModel::Banner> banners = m_model->banners();
    for (const ContentViewModel::Banner &b : banners) {
        QPointer<ContentViewModel> model(m_model.get());
        // The kind is copied into the closure because b belongs to a local list that is gone by
        // the time the banner is clicked. The QPointer turns null if the model is destroyed first,
        // and the click then does nothing.
        auto act = [model, kind = b.kind] {
            if (model)
                model->bannerAction(kind);
        };
        QWidget *w = nullptr;
        // Each kind needs a case here: w starts as null and is used right after the switch without
        // a check.
        switch (b.kind) {
        case K::mainWarning:
        case K::cloudSync:
        case K::systemExtension:
            w = new WarningBannerV(b.message, b.detail, b.actionLabel, act, this);
            break;
        case K::mainError:
        case K::hostedError:
            w = new ErrorBannerV(b.message, act, this);
            break;
        case K::hostedSuccess:
            w = new SuccessBannerV(b.message, act, this);
            break;
        }
        w->setProperty("bannerKind", int(b.kind));
        m_banners->addWidget(w);
    }
    if (m_model->vm().isImporting()) {
        auto *busy = new QWidget(this);
        busy->setObjectName(QStringLiteral("importProgress"));
        auto *row = new QHBoxLayout(busy);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(plainLabel(tr("Importing..."), busy));
        auto *bar = new QProgressBar(busy);
        bar->setRange(0, 0);
        bar->setMaximumHeight(8);
        bar->setTextVisible(false);
        row->addWidget(bar, 1);
        m_banners->addWidget(busy);
    }
    // With no banner and no progress row the margins drop to 0, so the empty area takes no height.
    // The count has to be read before the stretch is added, since the stretch is an item too and
    // would make it nonzero.
    m_banners->setContentsMargins(16, m_banners->count() ? 8 : 0, 16, m_banners->count() ? 8 : 0);
    // When the area is held taller than its new content, the stretch takes up the rest at the
    // bottom, and the banners stay at the top at their normal height.
    m_banners->addStretch();
    // If the pointer is elsewhere this is 0, which also ends a hold left over from an earlier
    // refresh.
    area->setMinimumHeight(keptHeight);
}

bool ContentView::eventFilter(QObject *watched, QEvent *event) {
    // The event type is tested first because the filter is installed before m_banners is assigned;
    // an event sent in between must not reach the pointer. The event is then passed on as usual,
    // since the filter only needs to notice it.
    if (event->type() == QEvent::Leave && watched == m_banners->parentWidget())
        static_cast<QWidget *>(watched)->setMinimumHeight(0);
    return QWidget::eventFilter(watched, event);
}

// ---- content area

void ContentView::refreshContent() {
    using M = ContentViewModel::ContentMode;
    const M mode = m_model->contentMode();
    // The pairing page exists just while its mode is on; the other three pages are built once and
    // kept. The wish to leave can come from the page's own callback, so it is deleted later, but
    // the pointer is cleared now so that the next visit builds a new page.
    if (mode != M::pairing && m_pairing) {
        m_pairing->deleteLater();
        m_pairing = nullptr;
    }
    switch (mode) {
    case M::pairing:
        if (!m_pairing) {
            // A fresh pairing flow for every visit.
            QPointer<ContentViewModel> model(m_model.get());
            m_pairing = new PairingV([model] {
                if (model)
                    model->setShowLoginSheet(false);
            });
            // PairingV is created without a parent; adding it to the stack gives it one, and with
            // that an owner.
            m_content->addWidget(m_pairing);
        }
        m_content->setCurrentWidget(m_pairing);
        break;
    case M::account:
        m_content->setCurrentWidget(m_account);
        // Runs each time this method finds the account mode, so the call can repeat while the page
        // is showing. The refresh button in the panel makes the same call with true.
        m_model->loadTwoFAEntries(false);
        break;
    case M::loading:
        m_content->setCurrentWidget(m_loading);
        break;
    case M::list:
        m_content->setCurrentWidget(m_list);
        break;
    }
    refreshHeader();
}

// Creates the fixed frame of the account page: identity, cloud sync and two-factor entries. The
// labels and icons that depend on state are kept in members and filled by refreshTwoFA, which the
// constructor runs once after the build.
QWidget *ContentView::buildAccountPanel() {
    auto *scroll = new QScrollArea(this);
    // Tab stops at the controls inside, which scroll into view; the area shows no focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setObjectName(QStringLiteral("accountPanel"));
    // Lets the body follow the width of the view. Without it the body would keep its own size and
    // the groups would not stretch with the window.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto *body = new QWidget;
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(20, 20, 20, 20);
    col->setSpacing(16);
    const QFont caption = TextStyles::caption(font());

    // Account
    auto *account = new QGroupBox(body);
    auto *arow = new QHBoxLayout(account);
    arow->setContentsMargins(8, 8, 8, 8);
    arow->setSpacing(12);
    auto *person = new QLabel(account);
    person->setPixmap(Symbols::pixmap(u"person.circle.fill", 36, SystemColors::blue(), devicePixelRatioF()));
    arow->addWidget(person);
    auto *acol = new QVBoxLayout;
    acol->setSpacing(4);
    auto *idRow = new QHBoxLayout;
    idRow->setSpacing(6);
    auto *veskLabel = plainLabel(QStringLiteral("VeskID"), account);
    veskLabel->setFont(caption);
    veskLabel->setForegroundRole(QPalette::PlaceholderText);
    idRow->addWidget(veskLabel);
    m_vaultId = plainLabel(QStringLiteral("-"), account, "vaultId");
    m_vaultId->setFont(monospaced(font()));
    m_vaultId->setTextInteractionFlags(Qt::TextSelectableByMouse);
    idRow->addWidget(m_vaultId);
    auto *copy = new HoverButton(HoverStyle::plain, {}, account);
    copy->setObjectName(QStringLiteral("copyVaultId"));
    copy->setSymbol(QStringLiteral("doc.on.doc"), 12);
    connect(copy, &QAbstractButton::clicked, this, [this] { m_model->copyVaultId(); });
    idRow->addWidget(copy);
    idRow->addStretch();
    acol->addLayout(idRow);
    m_nickname = plainLabel({}, account, "nickname");
    m_nickname->setForegroundRole(QPalette::PlaceholderText);
    // Reserves one line of text while the nickname is empty, so the group does not grow when the
    // name arrives.
    m_nickname->setMinimumHeight(m_nickname->fontMetrics().height());
    acol->addWidget(m_nickname);
    arow->addLayout(acol, 1);
    auto *logout = new HoverButton(HoverStyle::destructive, tr("Logout"), account);
    logout->setObjectName(QStringLiteral("logoutButton"));
    logout->setSymbol(QStringLiteral("rectangle.portrait.and.arrow.right"));
    connect(logout, &QAbstractButton::clicked, this, [this] { m_model->logout(); });
    arow->addWidget(logout);
    col->addWidget(account);

    // Cloud sync
    auto *cloud = new QGroupBox(body);
    auto *crow = new QHBoxLayout(cloud);
    crow->setContentsMargins(8, 8, 8, 8);
    crow->setSpacing(12);
    m_cloudIcon = new QLabel(cloud);
    crow->addWidget(m_cloudIcon);
    auto *ccol = new QVBoxLayout;
    ccol->setSpacing(3);
    auto *ctitle = plainLabel(tr("Encrypted cloud sync"), cloud);
    QFont hf = ctitle->font();
    hf.setBold(true);
    ctitle->setFont(hf);
    ccol->addWidget(ctitle);
    m_cloudStatus = plainLabel({}, cloud, "cloudStatus");
    m_cloudStatus->setFont(caption);
    m_cloudStatus->setForegroundRole(QPalette::PlaceholderText);
    ccol->addWidget(m_cloudStatus);
    crow->addLayout(ccol, 1);
    m_cloudButton = new HoverButton(HoverStyle::prominent, {}, cloud);
    m_cloudButton->setObjectName(QStringLiteral("cloudButton"));
    m_cloudButton->setTintColor(SystemColors::accent(palette()));
    connect(m_cloudButton, &QAbstractButton::clicked, this, [this] { m_model->manageCloudSync(); });
    crow->addWidget(m_cloudButton);
    col->addWidget(cloud);

    // Two-factor entries
    auto *twoFA = new QGroupBox(body);
    auto *tcol = new QVBoxLayout(twoFA);
    tcol->setContentsMargins(8, 8, 8, 8);
    tcol->setSpacing(10);
    auto *thead = new QHBoxLayout;
    auto *shield = new QLabel(twoFA);
    shield->setPixmap(Symbols::pixmap(u"shield.checkered", 16, SystemColors::label(palette()), devicePixelRatioF()));
    thead->addWidget(shield);
    auto *scope = plainLabel(tr("Scope"), twoFA);
    scope->setFont(hf);
    thead->addWidget(scope);
    auto *badge = plainLabel(QStringLiteral("2FA"), twoFA);
    badge->setFont(caption);
    badge->setContentsMargins(6, 2, 6, 2);
    QColor badgeBg = SystemColors::withAlpha(SystemColors::accent(palette()), 0.15);
    // A style sheet takes text, not a QColor, so the colour is split into its channels. The alpha
    // is passed as a fraction between 0 and 1, unlike the three others, which run from 0 to 255.
    badge->setStyleSheet(QStringLiteral("background: rgba(%1,%2,%3,%4); border-radius: 4px;")
                             .arg(badgeBg.red())
                             .arg(badgeBg.green())
                             .arg(badgeBg.blue())
                             .arg(badgeBg.alphaF()));
    thead->addWidget(badge);
    thead->addStretch();
    m_twoFARefresh = new HoverButton(HoverStyle::bordered, {}, twoFA);
    m_twoFARefresh->setObjectName(QStringLiteral("twoFARefresh"));
    m_twoFARefresh->setSymbol(QStringLiteral("arrow.clockwise"));
    connect(m_twoFARefresh, &QAbstractButton::clicked, this, [this] { m_model->loadTwoFAEntries(true); });
    thead->addWidget(m_twoFARefresh);
    tcol->addLayout(thead);
    tcol->addWidget(hDivider(twoFA));
    // The entries get a container of their own, so refreshTwoFA can empty that layout completely
    // without touching the heading and the divider above it.
    auto *rows = new QWidget(twoFA);
    m_twoFARows = new QVBoxLayout(rows);
    m_twoFARows->setContentsMargins(0, 0, 0, 0);
    tcol->addWidget(rows);
    col->addWidget(twoFA);
    col->addStretch();
    // Comes after the body has its layout, because QScrollArea needs the layout in place when it
    // takes the widget. From here on the scroll area owns the body.
    scroll->setWidget(body);
    // The id and nickname in this panel come from AppState and can change without twoFAChanged, so
    // these signals lead to the same refresh.
    connect(&AppState::shared(), &AppState::uidChanged, this, &ContentView::refreshTwoFA);
    connect(&AppState::shared(), &AppState::userNicknameChanged, this, &ContentView::refreshTwoFA);
    return scroll;
}

// Fills the whole account page, not just the two-factor list: id, nickname and cloud state come
// from AppState, the entries and the loading flag from the model.
void ContentView::refreshTwoFA() {
    const AppState &state = AppState::shared();
    m_vaultId->setText(state.uid().value_or(QStringLiteral("-")));
    m_nickname->setText(state.userNickname().value_or(QString()));
    const bool cloudOn = state.isCloudConnected();
    m_cloudIcon->setPixmap(Symbols::pixmap(u"lock.icloud.fill", 22,
                                           cloudOn ? SystemColors::green() : SystemColors::secondary(palette()),
                                           devicePixelRatioF()));
    m_cloudStatus->setText(cloudOn ? tr("Connected") : tr("Disconnected"));
    m_cloudButton->setText(cloudOn ? tr("Manage") : tr("Connect"));

    const bool loading = m_model->isLoadingFiles();
    // While a load is running the button is disabled and shows a different symbol, so a second
    // load cannot be started from here.
    m_twoFARefresh->setEnabled(!loading);
    m_twoFARefresh->setSymbol(loading ? QStringLiteral("circle.dotted") : QStringLiteral("arrow.clockwise"));
    while (QLayoutItem *item = m_twoFARows->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    const QList<TwoFAEntry> &entries = m_model->twoFAEntries();
    // The "No entries" text waits until loading has ended, so it is not shown before the answer is
    // known. An empty list during a load leaves the area blank, and entries that are already there
    // stay listed while a new load runs.
    if (entries.isEmpty() && !loading) {
        auto *none = plainLabel(tr("No entries"), this, "noEntries");
        none->setForegroundRole(QPalette::PlaceholderText);
        none->setAlignment(Qt::AlignCenter);
        none->setContentsMargins(0, 6, 0, 6);
        m_twoFARows->addWidget(none);
        return;
    }
    for (const TwoFAEntry &e : entries) {
        auto *row = new QWidget(this);
        row->setObjectName(QStringLiteral("twoFAEntry"));
        auto *h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(8);
        auto *key = new QLabel(row);
        key->setPixmap(Symbols::pixmap(u"key.fill", 12, SystemColors::accent(palette()), devicePixelRatioF()));
        h->addWidget(key);
        h->addWidget(plainLabel(e.label, row, "entryLabel"));
        // An issuer called Mail is shown as "(Mail)". A missing or empty one is left out, so no
        // bare "()" appears.
        if (e.issuer && !e.issuer->isEmpty()) {
            auto *issuer = plainLabel(QLatin1Char('(') + *e.issuer + QLatin1Char(')'), row, "entryIssuer");
            issuer->setForegroundRole(QPalette::PlaceholderText);
            h->addWidget(issuer);
        }
        h->addStretch();
        m_twoFARows->addWidget(row);
    }
}

// ---- footer

QWidget *ContentView::buildFooter() {
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("footer"));
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 12, 20, 12);
    m_launchAtLogin = new HoverToggle(HoverToggle::Kind::switchToggle, tr("Launch at Login"), bar);
    m_launchAtLogin->setObjectName(QStringLiteral("launchAtLogin"));
    // Set before the connect below, so that putting in the initial value does not send it back to
    // the model as if the user had flipped the switch.
    m_launchAtLogin->setChecked(m_model->launchAtLogin());
    connect(m_launchAtLogin, &QAbstractButton::toggled, this, [this](bool on) { m_model->setLaunchAtLogin(on); });
    row->addWidget(m_launchAtLogin);
    row->addStretch();
    auto *quit = new HoverButton(HoverStyle::destructive, tr("Fully Quit"), bar);
    quit->setObjectName(QStringLiteral("fullyQuit"));
    quit->setSymbol(QStringLiteral("power"));
    quit->setLabelFont(TextStyles::caption(font()));
    // The click only raises a flag in the model. The box itself is opened by the footerChanged
    // handler in the constructor, which reads the flag and calls confirmQuit.
    connect(quit, &QAbstractButton::clicked, this, [this] { m_model->setShowQuitConfirm(true); });
    row->addWidget(quit);
    return bar;
}

// Asks without blocking: open() returns at once, so the box lives on the heap and deletes itself
// when closed. The answer arrives through finished and goes back to the model.
void ContentView::confirmQuit() {
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Fully Quit"),
                                tr("Are you sure you want to fully quit Tovi? VPN connections will be disconnected."),
                                QMessageBox::NoButton, window());
    box->setObjectName(QStringLiteral("quitConfirm"));
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // This is the one button with the reject role, and QMessageBox takes that button as the answer
    // when Escape is pressed.
    box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    QPushButton *quit = box->addButton(tr("Quit"), QMessageBox::DestructiveRole);
    quit->setObjectName(QStringLiteral("quitConfirmQuit"));
    QPointer<ContentViewModel> model(m_model.get());
    connect(box, &QMessageBox::finished, this, [model, box, quit] {
        if (!model)
            return;
        // The clicked button is compared because the result code means nothing fixed for custom
        // buttons. Cancel and Escape end up in the other branch, which lowers the flag so that the
        // question can be asked again.
        if (box->clickedButton() == quit)
            model->confirmFullQuit();
        else
            model->setShowQuitConfirm(false);
    });
    box->open();
}

// ---- pages

void ContentView::refreshPages() {
    // This will be the page that should cover the list, or null for none. If several flags are
    // set, about wins over profile detail, and that over node detail. The object name and the
    // stored id tell whether the present page already shows the wanted thing; if so it is reused,
    // and what it holds survives the refresh.
    QWidget *want = nullptr;
    ContentViewModel &m = *m_model;
    QPointer<ContentViewModel> model(&m);
    if (m.showAbout()) {
        if (!m_coverPage || m_coverPage->objectName() != QLatin1String("aboutPage"))
        {
            auto *about = new AboutV;
            about->setObjectName(QStringLiteral("aboutPage"));
            // The page does not remove itself. It lowers its flag in the model, and the
            // pagesChanged signal brings control back here, where want then stays null. The two
            // detail pages leave the same way.
            connect(about, &AboutV::dismissed, this, [model] {
                if (model)
                    model->setShowAbout(false);
            });
            want = about;
        }
        else
            want = m_coverPage;
    } else if (m.showProfileDetail()) {
        // Going from one profile to another keeps the name but changes the id, so a new page is
        // built. The flag must not be on without a detailProfile, which is dereferenced here
        // without a check.
        const bool same = m_coverPage && m_coverPage->objectName() == QLatin1String("profileDetail") &&
                          m_coverPage->property("profileId").toUuid() == m.detailProfile()->id;
        if (same) {
            want = m_coverPage;
        } else {
            auto *page = new ProfileDetailV([model] {
                if (model)
                    model->setShowProfileDetail(false);
            }, m.vm(), AppState::shared(), *m.detailProfile());
            page->setProperty("profileId", m.detailProfile()->id);
            // Put up now: fields load from the profile here, not on a window restore.
            page->comeOnScreen();
            want = page;
        }
    } else if (m.showNodeDetail()) {
        // The same test as for profiles, with a number as the id. Here too detailNode must be set
        // whenever the flag is on.
        const bool same = m_coverPage && m_coverPage->objectName() == QLatin1String("nodeDetail") &&
                          m_coverPage->property("nodeId").toLongLong() == m.detailNode()->id;
        if (same) {
            want = m_coverPage;
        } else {
            want = new NodeDetailV([model] {
                if (model)
                    model->setShowNodeDetail(false);
            }, m.hostedVM(), AppState::shared(), *m.detailNode());
            want->setProperty("nodeId", m.detailNode()->id);
        }
    }
    // The order matters: leaveAnimated takes a picture of the page, so it has to run while the
    // page is still visible and in place. removeWidget does not delete, hence the deleteLater; a
    // direct delete could destroy a page whose own callback led here.
    if (m_coverPage && m_coverPage != want) {
        leaveAnimated(m_coverPage);
        m_pages->removeWidget(m_coverPage);
        m_coverPage->deleteLater();
    }
    // Worked out before m_coverPage is overwritten, since it compares the two. A reused page does
    // not count as entering, so a plain refresh does not replay the animation.
    const bool entering = want && want != m_coverPage;
    m_coverPage = want;
    if (want) {
        if (m_pages->indexOf(want) < 0)
            m_pages->addWidget(want);
        // Comes before the animation, which takes the page's current position as the place where
        // the slide ends.
        m_pages->setCurrentWidget(want);
        if (entering)
            enterAnimated(want);
    } else {
        // The list page was kept alive underneath: scroll position and rows stay.
        m_pages->setCurrentWidget(m_listPage);
    }
}

// Pages come in from the trailing edge and fade in, and leave the same way.
void ContentView::enterAnimated(QWidget *page) {
    auto *effect = new QGraphicsOpacityEffect(page);
    // The fade has no start value of its own, so it begins from the opacity set here. This also
    // keeps the page from showing at full strength before the first step.
    effect->setOpacity(0);
    page->setGraphicsEffect(effect);
    // The page is the parent of the group, so if it is closed halfway through the animation goes
    // with it.
    auto *group = new QParallelAnimationGroup(page);
    auto *fade = new QPropertyAnimation(effect, "opacity", group);
    fade->setDuration(pageTransitionMs);
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    auto *slide = new QPropertyAnimation(page, "pos", group);
    slide->setDuration(pageTransitionMs);
    // Starts pageSlidePx to the right of the resting place and ends exactly on it, at the same
    // height throughout.
    slide->setStartValue(QPoint(page->x() + pageSlidePx, page->y()));
    slide->setEndValue(page->pos());
    slide->setEasingCurve(QEasingCurve::InOutQuad);
    QPointer<QWidget> guard(page);
    connect(group, &QAbstractAnimation::finished, page, [guard] {
        // Drawn without the effect from here on: it costs a render pass.
        if (guard)
            guard->setGraphicsEffect(nullptr);
    });
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

// Plays the exit on a snapshot, so the caller can remove and delete the real page right after the
// call. A page that is hidden or has no size gives nothing to picture, and it then goes without an
// animation.
void ContentView::leaveAnimated(QWidget *page) {
    if (!page->isVisible() || page->size().isEmpty())
        return;
    // The page itself goes at once; a picture of it plays the exit.
    auto *ghost = new QLabel(m_pages);
    ghost->setPixmap(page->grab());
    // The page and the ghost are both children of m_pages, so the geometry can be copied over
    // without converting it.
    ghost->setGeometry(page->geometry());
    // Clicks during the exit pass through the picture to the page that is really there.
    ghost->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *effect = new QGraphicsOpacityEffect(ghost);
    ghost->setGraphicsEffect(effect);
    ghost->show();
    ghost->raise();
    auto *group = new QParallelAnimationGroup(ghost);
    auto *fade = new QPropertyAnimation(effect, "opacity", group);
    fade->setDuration(pageTransitionMs);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    auto *slide = new QPropertyAnimation(ghost, "pos", group);
    slide->setDuration(pageTransitionMs);
    slide->setEndValue(QPoint(ghost->x() + pageSlidePx, ghost->y()));
    slide->setEasingCurve(QEasingCurve::InOutQuad);
    // The ghost has no other owner that would clear it soon, so it goes when the animation ends
    // and takes the effect with it.
    connect(group, &QAbstractAnimation::finished, ghost, &QObject::deleteLater);
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

// ---- sheets

void ContentView::showSheet(QPointer<QDialog> &slot, QDialog *dialog) {
    // A slot holds one sheet at a time: a dialog still in it is closed before the new one is
    // stored.
    closeSheet(slot);
    slot = dialog;
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
}

// Closes a sheet from the program's side. The slot is cleared first, so code that runs while the
// dialog is hiding already sees it as gone. hide() is used because, unlike reject(), it does not
// emit rejected; closing the authentication sheet this way therefore does not call
// AuthFormV::cancel. An empty slot is fine and does nothing.
void ContentView::closeSheet(QPointer<QDialog> &slot) {
    if (!slot)
        return;
    QDialog *d = slot;
    slot = nullptr;
    d->disconnect(this);
    d->hide();
    d->deleteLater();
}

void ContentView::syncAuthSheet(bool shown) {
    if (!shown) {
        closeSheet(m_authSheet);
        return;
    }
    // The flag is announced on every write: an open sheet stays as it is.
    if (m_authSheet)
        return;
    auto *dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("authSheet"));
    dialog->setWindowTitle(tr("VPN Authentication"));
    auto *col = new QVBoxLayout(dialog);
    col->setContentsMargins(0, 0, 0, 0);
    // Ties the dialog to the size its form asks for. It grows or shrinks when the form changes,
    // and the user cannot resize it.
    col->setSizeConstraint(QLayout::SetFixedSize);
    auto *form = new AuthFormV(m_model->vm(), dialog);
    col->addWidget(form);
    // Covers the user's own ways out, such as Escape, which reject the dialog. The receiver is the
    // form, so the disconnect in closeSheet, which concerns this view, leaves the connection
    // alone.
    connect(dialog, &QDialog::rejected, form, &AuthFormV::cancel);
    showSheet(m_authSheet, dialog);
}

// Unlike the authentication sheet, an open sheet is replaced when true is announced again, so the
// new one is built from the missing files pending at that time.
void ContentView::syncCertPicker(bool shown) {
    if (!shown) {
        closeSheet(m_certSheet);
        return;
    }
    // The callbacks are held by a sheet that belongs to the window, so they reach the model
    // through a QPointer. certificatePicked runs as a coroutine; its end needs no action here,
    // which is why the continuation is empty.
    QPointer<ContentViewModel> model(m_model.get());
    auto *sheet = new CertPickerSheetV(
        m_model->vm().pendingMissingFiles(),
        [model](const QList<CertSelection> &files, const std::optional<QByteArray> &p12, const QString &password) {
            if (model)
                QCoro::connect(model->vm().certificatePicked(files, p12, password), model.data(), [] {});
        },
        [model] {
            if (model)
                model->vm().cancelCertPicker();
        },
        window());
    showSheet(m_certSheet, sheet);
}

void ContentView::syncDeploySheet(bool shown) {
    if (!shown) {
        closeSheet(m_deploySheet);
        return;
    }
    const QString cmd = DeploySheetModel::setupCommand();
    auto *feedback = new CopyFeedbackVM;
    // Captured as a plain pointer, so HostedVM has to outlive the sheet. The close callback only
    // lowers the flag; the sheet goes when showDeploySheetChanged comes back here with false.
    HostedVM *hosted = &m_model->hostedVM();
    auto *sheet = new DeploySheetV([hosted] { hosted->setShowDeploySheet(false); }, feedback, cmd, window());
    // The sheet's constructor needs the feedback object, so that has to be made first and without
    // a parent. Handing it to the sheet afterwards makes the two go together.
    feedback->setParent(sheet);
    showSheet(m_deploySheet, sheet);
}

} // namespace tovi
