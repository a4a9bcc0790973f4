/*
 * Shows the page on which the user grants permissions, pairs by QR code and, once paired, can
 * disconnect or reset. The widgets are built once; afterwards each change signal from PairingVM
 * runs render(), which reads the view model and CryptoMgr's capabilities and lets PairingPage
 * decide what to show. User input takes the other way: switches and buttons call the view model,
 * which signals back. The resets first pass through a confirmation box. The stacked pages must
 * keep the order of PairingPage::content(), and hiding the page cancels a pairing.
 */
#include "companion/widgets/PairingV.h"

#include "base/AppInfo.h"
#include "companion/CryptoMgr.h"
#include "companion/PairingPage.h"
#include "companion/QVAPI.h"
#include "platform/widgets/QRImage.h"
#include "ui/main/widgets/SystemColors.h"

#include <QCheckBox>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace tovi {

namespace {

// The page's symbols as freedesktop icon names, first one the theme has wins.
enum class Symbol { back, qrcode, external, key, cloud, check, lockWarning };
// The enum value is the row index, so the rows must stay in the order of Symbol: Symbol::key is 3
// and picks the fourth row. A null slot is skipped, and an empty icon comes back when the theme
// has none of the names.
QIcon symbol(Symbol s) {
    static const char *const names[][3] = {
        {"go-previous-symbolic", "go-previous", nullptr},
        {"view-barcode-qr-symbolic", "view-grid-symbolic", "camera-photo-symbolic"},
        {"adw-external-link-symbolic", "send-to-symbolic", "go-jump"},
        {"dialog-password-symbolic", "dialog-password", "channel-secure-symbolic"},
        {"weather-overcast-symbolic", "folder-remote-symbolic", "network-server-symbolic"},
        {"emblem-ok-symbolic", "object-select-symbolic", "emblem-default"},
        {"changes-prevent-symbolic", "dialog-warning-symbolic", "dialog-warning"},
    };
    // Desktops without an icon theme (a bare X server) still get Adwaita's.
    static const bool fallback = [] {
        // Runs once, on the first call, through the static initialiser. A fallback theme that is
        // already set to something other than hicolor is kept.
        if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QLatin1String("hicolor"))
            QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
        return true;
    }();
    Q_UNUSED(fallback);
    for (const char *name : names[int(s)])
        if (name && QIcon::hasThemeIcon(QString::fromLatin1(name)))
            return QIcon::fromTheme(QString::fromLatin1(name));
    return {};
}

QString tr(const char *text) { return QCoreApplication::translate("PairingV", text); }

// Sizes are relative to the base font, so 10 points with a factor of 1.25 give 12.5. The weight is
// always set: without an argument the result is Normal even if the base is bold.
QFont scaled(const QFont &base, double factor, QFont::Weight weight = QFont::Normal) {
    QFont f = base;
    f.setPointSizeF(base.pointSizeF() * factor);
    f.setWeight(weight);
    return f;
}

QColor secondaryColor(const QPalette &p) { return SystemColors::secondary(p); }

// Plain text format keeps markup in a message from being interpreted. The label starts without a
// parent and gets one when its layout is installed on a widget.
QLabel *plainLabel(const QString &text = {}) {
    auto *l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    return l;
}

// The colour is derived from the label's own palette at the time of the call and then stored in
// that label.
void setSecondary(QLabel *label) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, secondaryColor(label->palette()));
    label->setPalette(p);
}

// Labels draw their text with WindowText and push buttons with ButtonText, so both roles are set
// and the helper works for either.
void setColor(QWidget *w, const QColor &c) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::ButtonText, c);
    w->setPalette(p);
}

// SourceIn keeps the icon's alpha and replaces its colour, so soft edges stay soft. A null pixmap
// is returned as it is, since a painter cannot open on it.
QPixmap tinted(const QIcon &icon, int size, const QColor &color) {
    QPixmap pm = icon.pixmap(size, size);
    if (pm.isNull())
        return pm;
    QPainter p(&pm);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(pm.rect(), color);
    return pm;
}

// The colours are shared across the page: granted also tints the success mark, and pending the
// title icon.
const QColor granted(0x34, 0xA8, 0x53);
const QColor pending(0x0A, 0x84, 0xFF);
const QColor failure(0xE5, 0x39, 0x35);
const QColor warning(0xF5, 0x9E, 0x0B);

} // namespace

// One permission: symbol, title over subtitle, and a switch or "Connected".
class PermissionRow : public QWidget {
public:
    // Child object names are built from the row's own: "twoFARow" gives "twoFARowTitle",
    // "twoFARowConnected" and "twoFARowSwitch". The connected label and the switch both sit at the
    // row's end, and set() shows one of them at a time.
    PermissionRow(Symbol icon, const QString &title, const QString &subtitle, const QString &objectName)
        : m_symbol(icon) {
        setObjectName(objectName);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(12);
        m_icon = new QLabel;
        m_icon->setFixedWidth(26);
        m_icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
        row->addWidget(m_icon, 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(3);
        m_title = plainLabel(title);
        m_title->setObjectName(objectName + QStringLiteral("Title"));
        m_subtitle = plainLabel(subtitle);
        setSecondary(m_subtitle);
        texts->addWidget(m_title);
        texts->addWidget(m_subtitle);
        row->addLayout(texts, 1);
        m_connected = new QLabel;
        m_connected->setObjectName(objectName + QStringLiteral("Connected"));
        m_connected->setTextFormat(Qt::PlainText);
        setColor(m_connected, granted);
        row->addWidget(m_connected, 0, Qt::AlignTop);
        m_switch = new QCheckBox;
        m_switch->setObjectName(objectName + QStringLiteral("Switch"));
        m_switch->setAccessibleName(title);
        m_switch->setCursor(Qt::PointingHandCursor);
        row->addWidget(m_switch, 0, Qt::AlignTop);
    }
    // Gives the page access to the switch, so that it can connect the toggled signal and disable
    // the switch when there is no service.
    QCheckBox *toggle() const { return m_switch; }
    // The base font comes from PairingV::applyFonts, so the row scales together with the page.
    void applyFonts(const QFont &base) {
        m_title->setFont(scaled(base, 1.0, QFont::DemiBold));
        m_subtitle->setFont(scaled(base, 0.88));
        m_connected->setFont(scaled(base, 0.82));
    }
    // Granted shows the label, otherwise the switch. The switch state is updated even while
    // hidden, so it is right when the switch comes back.
    void set(bool isGranted, bool on) {
        m_icon->setPixmap(tinted(symbol(m_symbol), 20, isGranted ? granted : pending));
        m_connected->setVisible(isGranted);
        m_connected->setText(QStringLiteral("✓ ") + tr("Connected"));
        m_switch->setVisible(!isGranted);
        // The toggled signal is connected to the view model. Without the blocker, a redraw would
        // be reported back as if the user had flipped the switch.
        QSignalBlocker block(m_switch);
        m_switch->setChecked(on);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor bg = secondaryColor(palette());
        // At 7 percent opacity the secondary colour gives a faint card that follows the palette in
        // light and dark themes.
        bg.setAlphaF(0.07f);
        p.setPen(Qt::NoPen);
        p.setBrush(bg);
        p.drawRoundedRect(QRectF(rect()), 10, 10);
    }

private:
    Symbol m_symbol;
    QLabel *m_icon = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QLabel *m_connected = nullptr;
    QCheckBox *m_switch = nullptr;
};

// render() does not go through here: it calls PairingPage directly and also passes whether a
// service is configured. A change to the page's subtitle therefore belongs in PairingPage.
QString PairingV::headerSubtitle(const PairingStatus &status, bool readsTwoFA, bool syncsAppData,
                                 const QSet<QString> &capabilities) {
    return PairingPage::headerSubtitle(status, PairingPage::isPaired(capabilities),
                                       needsAuthorization(readsTwoFA, syncsAppData, capabilities));
}

bool PairingV::needsAuthorization(bool readsTwoFA, bool syncsAppData, const QSet<QString> &capabilities) {
    return PairingPage::needsAuthorization(readsTwoFA, syncsAppData, capabilities);
}

// The order matters: build() creates the widgets that render() dereferences. The explicit first
// render() is needed because no change signal has arrived yet to fill them in.
PairingV::PairingV(std::function<void()> onComplete, QWidget *parent)
    : QWidget(parent), m_vm(new PairingVM(this)), m_onComplete(std::move(onComplete)) {
    setObjectName(QStringLiteral("PairingV"));
    build();
    connect(m_vm, &PairingVM::changed, this, &PairingV::render);
    render();
}

PairingV::~PairingV() = default;

// Creates the widgets once and wires them up. Texts, visibility and enabled states that depend on
// pairing are left to render(), so a new state-dependent widget needs a member and a line there.
void PairingV::build() {
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(24, 24, 24, 24);
    root->setSpacing(20);

    // Header: back.
    auto *header = new QHBoxLayout;
    auto *back = new QPushButton(QIcon(tinted(symbol(Symbol::back), 16, palette().color(QPalette::Highlight))),
                                 tr("Back") + QStringLiteral(" [ESC]"));
    back->setObjectName(QStringLiteral("backButton"));
    back->setFlat(true);
    back->setCursor(Qt::PointingHandCursor);
    setColor(back, palette().color(QPalette::Highlight));
    connect(back, &QPushButton::clicked, this, [this] {
        if (m_onComplete)
            m_onComplete();
    });
    // The shortcut works only while the focus is on this page or one of its children. It clicks
    // the back button instead of calling the callback, so both ways out share one path.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, back, &QPushButton::click);
    header->addWidget(back);
    header->addStretch();
    root->addLayout(header);

    // Title block.
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(12);
    m_titleIcon = new QLabel;
    m_titleIcon->setPixmap(tinted(symbol(Symbol::qrcode), 36, pending));
    titleRow->addWidget(m_titleIcon, 0, Qt::AlignTop);
    auto *titleTexts = new QVBoxLayout;
    titleTexts->setSpacing(4);
    m_title = plainLabel(tr("Login with Tessaron"));
    m_title->setObjectName(QStringLiteral("title"));
    m_subtitle = plainLabel();
    m_subtitle->setObjectName(QStringLiteral("subtitle"));
    setSecondary(m_subtitle);
    titleTexts->addWidget(m_title);
    titleTexts->addWidget(m_subtitle);
    // The link appears only for a valid https address with a host; any other configured value
    // leaves the label hidden.
    const QUrl site(AppInfo::configured(AppInfo::Service::companionWebsite));
    m_link = new QLabel;
    m_link->setObjectName(QStringLiteral("websiteLink"));
    if (site.isValid() && site.scheme() == QLatin1String("https") && !site.host().isEmpty()) {
        m_link->setTextFormat(Qt::RichText);
        // This label is rich text, so both inserted parts are HTML-escaped. An & in the address
        // becomes &amp;amp; and cannot break the markup.
        m_link->setText(QStringLiteral("<a href=\"%1\">↗ %2</a>")
                            .arg(site.toString(QUrl::FullyEncoded).toHtmlEscaped(), site.host().toHtmlEscaped()));
        m_link->setOpenExternalLinks(true);
        m_link->setCursor(Qt::PointingHandCursor);
    } else {
        m_link->hide(); // this build names no web site
    }
    titleTexts->addWidget(m_link);
    titleRow->addLayout(titleTexts, 1);
    root->addLayout(titleRow);

    // Pages are chosen by index, and render() casts PairingPage::content() to int. The addWidget
    // order below is therefore fixed: form 0, connecting 1, QR code 2, success 3. A page inserted
    // in between would shift those after it.
    m_content = new QStackedWidget;
    root->addWidget(m_content, 1);

    // Permission form.
    auto *formPage = new QWidget;
    formPage->setObjectName(QStringLiteral("permissionForm"));
    auto *formOuter = new QHBoxLayout(formPage);
    formOuter->setContentsMargins(0, 0, 0, 0);
    auto *form = new QWidget;
    form->setMaximumWidth(420);
    auto *column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    m_twoFARow = new PermissionRow(Symbol::key, tr("Allow Tovi to read 2FA codes"),
                                   tr("Creates an AP authorization limited to 2FA."), QStringLiteral("twoFARow"));
    m_cloudRow = new PermissionRow(Symbol::cloud, tr("Sync VPN settings to encrypted cloud data"),
                                   tr("Encrypted cloud sync"), QStringLiteral("cloudRow"));
    // The switches report straight to the view model. What a row then displays comes back through
    // render() and PermissionRow::set().
    connect(m_twoFARow->toggle(), &QCheckBox::toggled, m_vm, &PairingVM::setReadsTwoFA);
    connect(m_cloudRow->toggle(), &QCheckBox::toggled, m_vm, &PairingVM::setSyncsAppData);
    column->addWidget(m_twoFARow);
    column->addWidget(m_cloudRow);
    m_disconnectHint = plainLabel(tr("Disconnect signs out on this Mac. Remove access in Tessaron."));
    m_disconnectHint->setObjectName(QStringLiteral("disconnectHint"));
    setSecondary(m_disconnectHint);
    column->addWidget(m_disconnectHint);

    // Wrapped in a widget of its own so that render() can show or hide the icon and both texts
    // with one call.
    m_damagedNotice = new QWidget;
    m_damagedNotice->setObjectName(QStringLiteral("damagedNotice"));
    auto *damaged = new QHBoxLayout(m_damagedNotice);
    damaged->setContentsMargins(0, 0, 0, 0);
    auto *damagedIcon = new QLabel;
    damagedIcon->setPixmap(tinted(symbol(Symbol::lockWarning), 18, warning));
    damaged->addWidget(damagedIcon, 0, Qt::AlignTop);
    auto *damagedTexts = new QVBoxLayout;
    damagedTexts->setSpacing(2);
    auto *damagedTitle = plainLabel(tr("Secure storage is damaged"));
    damagedTitle->setObjectName(QStringLiteral("damagedTitle"));
    damagedTitle->setFont(scaled(font(), 1.0, QFont::DemiBold));
    auto *damagedDetail = plainLabel(tr("Reset secure storage, then pair again."));
    setSecondary(damagedDetail);
    damagedTexts->addWidget(damagedTitle);
    damagedTexts->addWidget(damagedDetail);
    damaged->addLayout(damagedTexts, 1);
    column->addWidget(m_damagedNotice);

    // Both labels start empty. render() fills the title from the status message and the detail
    // from the view model's error text, and shows them only in the failed state.
    m_failureTitle = plainLabel();
    m_failureTitle->setObjectName(QStringLiteral("failureTitle"));
    setColor(m_failureTitle, failure);
    m_failureDetail = plainLabel();
    m_failureDetail->setObjectName(QStringLiteral("failureDetail"));
    setSecondary(m_failureDetail);
    column->addWidget(m_failureTitle);
    column->addWidget(m_failureDetail);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // Has no caption yet: render() gives it the text and icon for disconnecting or one of the
    // resets, and onLeading() picks the matching action.
    m_leading = new QPushButton;
    m_leading->setObjectName(QStringLiteral("leadingButton"));
    m_leading->setCursor(Qt::PointingHandCursor);
    connect(m_leading, &QPushButton::clicked, this, &PairingV::onLeading);
    m_trailing = new QPushButton;
    m_trailing->setObjectName(QStringLiteral("trailingButton"));
    m_trailing->setDefault(true);
    m_trailing->setCursor(Qt::PointingHandCursor);
    // Connect and Retry are this one button with the same slot; render() only swaps the caption.
    connect(m_trailing, &QPushButton::clicked, m_vm, &PairingVM::startPairing);
    buttons->addWidget(m_leading);
    buttons->addStretch();
    buttons->addWidget(m_trailing);
    column->addLayout(buttons);
    column->addStretch();
    // The stretches on both sides keep the form, limited to a width of 420, in the middle of a
    // wide page.
    formOuter->addStretch();
    formOuter->addWidget(form, 1);
    formOuter->addStretch();
    m_content->addWidget(formPage);

    // Connecting.
    auto *connecting = new QWidget;
    connecting->setObjectName(QStringLiteral("connectingContent"));
    connecting->setFixedHeight(200);
    auto *connectingColumn = new QVBoxLayout(connecting);
    connectingColumn->addStretch();
    auto *spinner = new QProgressBar;
    // A range from 0 to 0 turns QProgressBar into a busy indicator, since the time to connect is
    // not known.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(200);
    connectingColumn->addWidget(spinner, 0, Qt::AlignHCenter);
    auto *connectingLabel = plainLabel(tr("Connecting..."));
    connectingLabel->setAlignment(Qt::AlignHCenter);
    connectingColumn->addWidget(connectingLabel);
    connectingColumn->addStretch();
    m_content->addWidget(connecting);

    // QR code.
    auto *qrPage = new QWidget;
    qrPage->setObjectName(QStringLiteral("qrContent"));
    auto *qrColumn = new QVBoxLayout(qrPage);
    qrColumn->setSpacing(12);
    auto *authorizeRow = new QHBoxLayout;
    authorizeRow->setSpacing(6);
    m_authorizeIcon = new QLabel;
    m_authorizeTitle = plainLabel();
    m_authorizeTitle->setObjectName(QStringLiteral("authorizeTitle"));
    // plainLabel() turns wrapping on. It is switched off here so that the title stays on one line
    // beside its icon.
    m_authorizeTitle->setWordWrap(false);
    authorizeRow->addStretch();
    authorizeRow->addWidget(m_authorizeIcon);
    authorizeRow->addWidget(m_authorizeTitle);
    authorizeRow->addStretch();
    qrColumn->addLayout(authorizeRow);
    m_qr = new QLabel;
    m_qr->setObjectName(QStringLiteral("qrImage"));
    // This must match the 200 by 200 logical size at which render() draws the code.
    m_qr->setFixedSize(200, 200);
    qrColumn->addWidget(m_qr, 0, Qt::AlignHCenter);
    m_countdown = plainLabel();
    m_countdown->setObjectName(QStringLiteral("countdown"));
    m_countdown->setAlignment(Qt::AlignHCenter);
    setSecondary(m_countdown);
    qrColumn->addWidget(m_countdown);
    auto *cancel = new QPushButton(tr("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setCursor(Qt::PointingHandCursor);
    // Cancelling goes through the same view model call as hiding the page.
    connect(cancel, &QPushButton::clicked, m_vm, &PairingVM::cancelPairing);
    qrColumn->addWidget(cancel, 0, Qt::AlignHCenter);
    qrColumn->addStretch();
    m_content->addWidget(qrPage);

    // Success.
    auto *success = new QWidget;
    success->setObjectName(QStringLiteral("successContent"));
    success->setFixedHeight(200);
    auto *successColumn = new QVBoxLayout(success);
    successColumn->setSpacing(12);
    successColumn->addStretch();
    auto *check = new QLabel;
    check->setPixmap(tinted(symbol(Symbol::check), 48, granted));
    successColumn->addWidget(check, 0, Qt::AlignHCenter);
    auto *connected = plainLabel(tr("Connected"));
    connected->setObjectName(QStringLiteral("successTitle"));
    connected->setAlignment(Qt::AlignHCenter);
    connected->setFont(scaled(font(), 1.05, QFont::Bold));
    successColumn->addWidget(connected);
    auto *close = new QPushButton(tr("Close"));
    close->setObjectName(QStringLiteral("closeButton"));
    close->setDefault(true);
    close->setCursor(Qt::PointingHandCursor);
    // Closing after success runs the same completion callback as the back button; the callback may
    // be empty, hence the check.
    connect(close, &QPushButton::clicked, this, [this] {
        if (m_onComplete)
            m_onComplete();
    });
    successColumn->addWidget(close, 0, Qt::AlignHCenter);
    successColumn->addStretch();
    m_content->addWidget(success);

    // Comes last because applyFonts() dereferences labels from several of the pages built above.
    applyFonts();
}

// Derives the sizes anew from the page's font. Labels with a size of their own no longer follow a
// change of the parent font, so this has to run again after each one.
void PairingV::applyFonts() {
    const QFont base = font();
    m_title->setFont(scaled(base, 1.25, QFont::Bold));
    m_subtitle->setFont(scaled(base, 0.88));
    m_link->setFont(scaled(base, 0.82));
    m_disconnectHint->setFont(scaled(base, 0.82));
    m_failureTitle->setFont(scaled(base, 0.88));
    m_failureDetail->setFont(scaled(base, 0.82));
    m_authorizeTitle->setFont(scaled(base, 1.05, QFont::Bold));
    // Digits of equal width, so the countdown does not jitter.
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The fixed-width font gets its size from the page font, not from the system setting: a base
    // of 11 points gives 9.68.
    digits.setPointSizeF(base.pointSizeF() * 0.88);
    m_countdown->setFont(digits);
    m_twoFARow->applyFonts(base);
    m_cloudRow->applyFonts(base);
}

// Setting fonts on the children does not change the page's own font, so applyFonts() does not lead
// back here.
void PairingV::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        applyFonts();
}

// Redraws the page from the present state and keeps nothing from the previous call, so it can run
// at any time and repeatedly. Widgets on stacked pages that are not visible are updated too.
void PairingV::render() {
    const PairingVM &vm = *m_vm;
    const QSet<QString> &caps = CryptoMgr::shared().appCapabilities;
    const bool paired = PairingPage::isPaired(caps);
    const bool needsAuth = needsAuthorization(vm.readsTwoFA(), vm.syncsAppData(), caps);
    const PairingStatus &status = vm.status();
    // Read once per redraw and used for the subtitle, the switches and the trailing button, so
    // that these agree with each other.
    const bool hasService = QVAPI::hasService();
    m_subtitle->setText(PairingPage::headerSubtitle(status, paired, needsAuth, hasService));
    m_content->setCurrentIndex(int(PairingPage::content(status)));

    // A permission counts as granted when its capability is present: "ap" for the 2FA row,
    // "app_data" for the cloud row. The view model's flags only say what the user has chosen.
    m_twoFARow->set(caps.contains(QStringLiteral("ap")), vm.readsTwoFA());
    m_cloudRow->set(caps.contains(QStringLiteral("app_data")), vm.syncsAppData());
    // Nothing to grant without a service to grant it through.
    m_twoFARow->toggle()->setEnabled(hasService);
    m_cloudRow->toggle()->setEnabled(hasService);
    m_disconnectHint->setVisible(paired);
    m_damagedNotice->setVisible(vm.secureStorageDamaged());
    const bool failed = status.kind == PairingStatus::Kind::failed;
    m_failureTitle->setVisible(failed);
    m_failureTitle->setText(status.message);
    // The detail needs both a failed status and an error text, so a failure without a text shows
    // the title alone.
    m_failureDetail->setVisible(failed && vm.errorMsg());
    m_failureDetail->setText(vm.errorMsg().value_or(QString()));

    using L = PairingPage::LeadingButton;
    // The button is reused between states, so each visible case sets its text and icon and shows
    // it. Without clearing the icon, the warning symbol from a storage reset would stay on the
    // disconnect button.
    switch (PairingPage::leadingButton(vm.secureStorageState(), paired)) {
    case L::none: m_leading->hide(); break;
    case L::resetSecureStorage:
        m_leading->setText(tr("Reset secure storage"));
        m_leading->setIcon(symbol(Symbol::lockWarning));
        m_leading->show();
        break;
    case L::disconnect:
        m_leading->setText(tr("Disconnect"));
        m_leading->setIcon({});
        m_leading->show();
        break;
    case L::resetPairingIdentity:
        m_leading->setText(tr("Reset pairing identity"));
        m_leading->setIcon({});
        m_leading->show();
        break;
    }
    using T = PairingPage::TrailingButton::Kind;
    const PairingPage::TrailingButton trailing =
        PairingPage::trailingButton(status, paired, needsAuth, vm.readsTwoFA(), vm.syncsAppData(), hasService);
    m_trailing->setVisible(trailing.kind != T::none);
    // Only retry has its own caption. The text is set to Connect even when the kind is none, which
    // does no harm because the button is hidden then.
    m_trailing->setText(trailing.kind == T::retry ? tr("Retry") : tr("Connect"));
    m_trailing->setEnabled(trailing.enabled);

    m_authorizeTitle->setText(PairingPage::authorizeTitle(vm.readsTwoFA(), vm.syncsAppData()));
    // When both permissions are chosen the key symbol wins; the cloud appears only if 2FA is not
    // chosen.
    m_authorizeIcon->setPixmap(tinted(symbol(vm.readsTwoFA() ? Symbol::key : Symbol::cloud), 18,
                                      palette().color(QPalette::WindowText)));
    if (vm.qrCode()) {
        // Nearest-neighbour modules on white, corners rounded.
        const qreal dpr = devicePixelRatioF();
        const QImage modules = QRImage::render(*vm.qrCode(), 200, dpr);
        // The pixmap is allocated in device pixels but painted in logical ones: a ratio of 2 gives
        // 400 by 400 pixels, while the coordinates below still run from 0 to 200. That keeps the
        // code sharp on dense screens.
        QPixmap pm(QSize(200, 200) * dpr);
        pm.setDevicePixelRatio(dpr);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(0, 0, 200, 200), 8, 8);
        // The clip is set before the white fill, so the corners outside the rounded shape stay
        // transparent.
        p.setClipPath(clip);
        p.fillRect(QRectF(0, 0, 200, 200), Qt::white);
        // Smoothing would blur the edges between modules and make the code harder to scan.
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        p.drawImage(QRectF(0, 0, 200, 200), modules);
        // Painting has to be finished before the pixmap is handed to the label.
        p.end();
        m_qr->setPixmap(pm);
        m_qr->show();
    } else {
        // An old code is cleared as well as hidden, so it cannot reappear once the view model has
        // dropped it.
        m_qr->clear();
        m_qr->hide();
    }
    m_countdown->setText(PairingPage::countdownText(vm.remainingSec()));
}

// Asks PairingPage again at the moment of the click, with the same inputs as render(), instead of
// remembering which caption was shown. Disconnecting happens at once, while both resets wait for
// the user's confirmation.
void PairingV::onLeading() {
    const QSet<QString> &caps = CryptoMgr::shared().appCapabilities;
    using L = PairingPage::LeadingButton;
    switch (PairingPage::leadingButton(m_vm->secureStorageState(), PairingPage::isPaired(caps))) {
    case L::none: return;
    case L::disconnect: m_vm->disconnect(); return;
    case L::resetSecureStorage:
        // Raised before the box opens and lowered in confirm() when one of its buttons is clicked.
        m_showingStorageReset = true;
        confirm(tr("Reset secure storage"),
                tr("Remove the old Tovi authorization in Tessaron first. This deletes Tovi's pairing keys and every "
                   "VPN profile secret on this Mac (passwords, private keys, certificates). After pairing again, "
                   "profiles synced to encrypted cloud data are restored; re-import other profiles from their "
                   "original files."),
                tr("Reset secure storage"), [this] { m_vm->resetSecureStorage(); });
        return;
    case L::resetPairingIdentity:
        m_showingIdentityReset = true;
        confirm(tr("Reset pairing identity"),
                tr("Remove the old Tovi authorization in Tessaron before resetting. Imported VPN profiles remain on "
                   "this Mac."),
                tr("Reset pairing identity"), [this] { m_vm->resetPairingIdentity(); });
        return;
    }
}

// Opens the box and returns at once; the action runs later, from buttonClicked, and only for the
// destructive button. Code placed after a call to confirm() therefore runs before the user has
// answered.
void PairingV::confirm(const QString &title, const QString &message, const QString &destructive,
                       std::function<void()> action) {
    auto *box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("confirmation"));
    box->setTextFormat(Qt::PlainText);
    // The box deletes itself after closing, and the destroyed handler below then clears
    // m_confirmation so that it does not dangle.
    box->setAttribute(Qt::WA_DeleteOnClose);
    QAbstractButton *go = box->addButton(destructive, QMessageBox::DestructiveRole);
    go->setObjectName(QStringLiteral("destructiveButton"));
    // As the only button with the reject role it also answers the Escape key.
    QAbstractButton *cancel = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelConfirmation"));
    // Enter falls on Cancel, so a reset needs a deliberate choice.
    box->setDefaultButton(qobject_cast<QPushButton *>(cancel));
    // The action is captured by value because confirm() has returned by the time a button is
    // clicked. Both flags are lowered whichever button it was, and before the action runs.
    connect(box, &QMessageBox::buttonClicked, this, [this, go, action](QAbstractButton *clicked) {
        m_showingIdentityReset = m_showingStorageReset = false;
        if (clicked == go)
            action();
    });
    connect(box, &QObject::destroyed, this, [this] { m_confirmation = nullptr; });
    m_confirmation = box;
    box->open();
}

// Leaving the page ends a pairing that is under way. The event also comes when a parent is hidden
// or when no pairing is running, so cancelPairing() has to accept being called in any state.
void PairingV::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    m_vm->cancelPairing();
}

} // namespace tovi
