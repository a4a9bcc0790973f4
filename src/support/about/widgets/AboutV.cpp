/*
 * Assembles a page whose header and tab bar are built once, while the widget below the bar is
 * replaced when the tab changes. build() must run before the first selectTab(), which needs the
 * content layout and the tab buttons. Tab clicks, tab keys and waiting ticket replies end in
 * selectTab(), which keeps m_selectedTab, m_content and the bar's colours in step. While the page
 * is shown, eventFilter() passes key presses to handleKeyDown(), where aboutKeyAction() picks the
 * action. Showing the page installs that filter; hiding or destroying it removes it.
 */
#include "support/about/widgets/AboutV.h"

#include "base/AppInfo.h"
#include "nodes/ToviAPI.h"
#include "storage/AppLogger.h"
#include "support/TicketPushMgr.h"
#include "support/about/widgets/AboutLogsTabV.h"
#include "support/about/widgets/AboutTabViews.h"
#include "support/about/widgets/AboutUpdateControlsV.h"
#include "support/debug/DebugLogSender.h"
#include "support/feedback/widgets/FeedbackInlineV.h"
#include "ui/main/widgets/AppIcon.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TextStyles.h"
#include "update/UpdateMgr.h"

#include <QAbstractSpinBox>
#include <algorithm>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

namespace tovi {

namespace {


// A plain-shadow QFrame line is drawn in the WindowText colour, so setting that one role is enough
// to tint it.
QFrame *divider(QWidget *parent, Qt::Orientation o = Qt::Horizontal) {
    auto *line = new QFrame(parent);
    line->setFrameShape(o == Qt::Horizontal ? QFrame::HLine : QFrame::VLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette p = line->palette();
    p.setColor(QPalette::WindowText, SystemColors::withAlpha(SystemColors::gray(), 0.3));
    line->setPalette(p);
    return line;
}

// The tab bar's frame: rounded, outlined in gray.
class TabBarFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(SystemColors::withAlpha(SystemColors::gray(), 0.3), 1));
        p.setBrush(Qt::NoBrush);
        // The half-pixel inset puts the centre of the 1-pixel pen on pixel centres, so the
        // straight edges stay crisp and the outline is not cut off at the widget's border.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
};

// One item of the tab bar: the label padded 12 by 6, the whole area clickable.
class TabButton : public HoverButton {
public:
    TabButton(const QString &text, QWidget *parent) : HoverButton(HoverStyle::plain, text, parent) {}
    // The 24 by 12 added here is the padding of both sides together. It belongs to the button's
    // own size, not to layout spacing, which is why clicks on it count.
    QSize sizeHint() const override { return HoverButton::sizeHint() + QSize(24, 12); }
};

// The orange "DEV" badge.
class DevBadge : public QLabel {
public:
    explicit DevBadge(QWidget *parent) : QLabel(QStringLiteral("DEV"), parent) {
        QFont f = font();
        f.setPixelSize(9);
        f.setWeight(QFont::Medium);
        setFont(f);
        setContentsMargins(4, 1, 4, 1);
        QPalette p = palette();
        p.setColor(QPalette::WindowText, Qt::white);
        setPalette(p);
    }

protected:
    // The background goes down first and the label draws its text over it. The painter has to be
    // ended before QLabel::paintEvent() opens its own, since a widget can have only one active
    // painter at a time.
    void paintEvent(QPaintEvent *e) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(SystemColors::orange());
        p.drawRoundedRect(rect(), 3, 3);
        p.end();
        QLabel::paintEvent(e);
    }
};

} // namespace

// A waiting ticket changes m_selectedTab before the first selectTab(), so the Changelog content is
// not built just to be thrown away. That first call gets past the same-tab check because m_content
// is still null.
AboutV::AboutV(QWidget *parent) : QWidget(parent) {
    build();
    if (TicketPushMgr::shared().pendingTicketUUID())
        m_selectedTab = AboutTab::feedback;
    selectTab(m_selectedTab);
    connect(&ToviAPI::shared(), &ToviAPI::useDevServerChanged, this, &AboutV::refreshDevBadge);
    // A hidden page ignores the signal; showEvent() looks at the pending ticket again and catches
    // up. The signal also fires when the ticket is cleared, hence the second test, which leaves
    // the current tab alone in that case.
    connect(&TicketPushMgr::shared(), &TicketPushMgr::pendingTicketUUIDChanged, this, [this] {
        if (isVisible() && TicketPushMgr::shared().pendingTicketUUID())
            selectTab(AboutTab::feedback);
    });
    refreshDevBadge();
}

// Covers a page destroyed without a hide event; after a normal hide the flag is already false and
// this does nothing.
AboutV::~AboutV() { removeKeyMonitor(); }

QString AboutV::versionText() {
    return QStringLiteral("v") + AppInfo::shortVersion() + QStringLiteral(" (") + AppInfo::buildVersion() + u')';
}

// Creates the fixed parts only. The content layout stays empty until selectTab() fills it, and the
// stretch after it keeps short tabs at the top of the scroll area.
void AboutV::build() {
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto *backRow = new QHBoxLayout;
    backRow->setContentsMargins(12, 12, 12, 8);
    auto *back = new HoverButton(HoverStyle::plain, tr("Back") + QStringLiteral(" [ESC]"), this);
    back->setObjectName(QStringLiteral("back"));
    back->setSymbol(QStringLiteral("chevron.left"), 12);
    back->setLabelColor(SystemColors::accent(palette()));
    connect(back, &QAbstractButton::clicked, this, &AboutV::dismissed);
    backRow->addWidget(back);
    backRow->addStretch(1);
    page->addLayout(backRow);

    auto *scroll = new QScrollArea(this);
    // Tab stops at the controls inside, which scroll into view; the area shows no focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setObjectName(QStringLiteral("aboutScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *body = new QWidget(scroll);
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(12, 0, 12, 12);
    col->setSpacing(16);

    // Header: icon, name and version, update controls, web site.
    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    auto *icon = new QLabel(body);
    icon->setObjectName(QStringLiteral("appIcon"));
    icon->setPixmap(appIcon().pixmap(48, 48));
    icon->setFixedSize(48, 48);
    header->addWidget(icon);
    auto *nameCol = new QVBoxLayout;
    nameCol->setSpacing(2);
    auto *name = new QLabel(QStringLiteral("Tovi"), body);
    QFont title2 = font();
    title2.setPointSizeF(title2.pointSizeF() * 1.5);
    title2.setBold(true);
    name->setFont(title2);
    nameCol->addWidget(name);
    auto *verRow = new QHBoxLayout;
    verRow->setSpacing(6);
    m_versionButton = new HoverButton(HoverStyle::plain, versionText(), body);
    m_versionButton->setObjectName(QStringLiteral("version"));
    m_versionButton->setLabelColor(SystemColors::secondary(palette()));
    // This filter is for the hover colour and stays for the button's whole life, apart from the
    // application-wide one that comes and goes with the page. Both arrive in the same
    // eventFilter().
    m_versionButton->installEventFilter(this);
    connect(m_versionButton, &QAbstractButton::clicked, this, &AboutV::handleVersionTap);
    verRow->addWidget(m_versionButton);
    m_devBadge = new DevBadge(body);
    m_devBadge->setObjectName(QStringLiteral("devBadge"));
    verRow->addWidget(m_devBadge);
    verRow->addStretch(1);
    nameCol->addLayout(verRow);
    header->addLayout(nameCol);
    header->addStretch(1);
    m_updateControls = new AboutUpdateControlsV(body);
    header->addWidget(m_updateControls);
    const QString site = AppInfo::configured(AppInfo::Service::website);
    const QUrl siteURL(site, QUrl::StrictMode);
    auto *siteCol = new QVBoxLayout;
    siteCol->setSpacing(2);
    if (siteURL.isValid() && siteURL.scheme() == QLatin1String("https") && !siteURL.host().isEmpty()) {
        auto *link = new HoverButton(HoverStyle::link, siteURL.host(), body);
        link->setObjectName(QStringLiteral("website"));
        connect(link, &QAbstractButton::clicked, this, [siteURL] { QDesktopServices::openUrl(siteURL); });
        siteCol->addWidget(link, 0, Qt::AlignRight);
    }
    auto *copyright = new QLabel(tr("© Tovi contributors"), body);
    copyright->setFont(TextStyles::caption(font()));
    QPalette cp = copyright->palette();
    cp.setColor(QPalette::WindowText, SystemColors::secondary(palette()));
    copyright->setPalette(cp);
    siteCol->addWidget(copyright, 0, Qt::AlignRight);
    header->addLayout(siteCol);
    col->addLayout(header);
    col->addWidget(divider(body));

    // Tab row: the bar, then the automatic-update switch.
    auto *tabRow = new QHBoxLayout;
    tabRow->setSpacing(12);
    auto *bar = new TabBarFrame(body);
    bar->setObjectName(QStringLiteral("tabBar"));
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(0, 0, 0, 0);
    barRow->setSpacing(0);
    const QList<AboutTab> tabs = AboutTabs::all();
    for (qsizetype i = 0; i < tabs.size(); ++i) {
        if (i > 0)
            barRow->addWidget(divider(bar, Qt::Vertical));
        // The raw value serves as the translation key and, untranslated, as part of the object
        // name below, so renaming one affects both. The number is the index plus one: the first
        // tab ends in " [1]".
        const QString label = QCoreApplication::translate("AboutV", AboutTabs::rawValue(tabs[i]).toUtf8().constData()) +
                              QStringLiteral(" [%1]").arg(i + 1);
        auto *b = new TabButton(label, bar);
        b->setObjectName(QStringLiteral("tab") + AboutTabs::rawValue(tabs[i]));
        // Without this the Window colour that refreshTabBar() puts in the palette would not be
        // painted, and the selected tab would not stand out.
        b->setAutoFillBackground(true);
        // Copied so that the lambda holds its own tab; the loop index and the local list are gone
        // by the time of a click.
        const AboutTab tab = tabs[i];
        connect(b, &QAbstractButton::clicked, this, [this, tab] { selectTab(tab); });
        barRow->addWidget(b);
        m_tabButtons << b;
    }
    tabRow->addWidget(bar);
    tabRow->addStretch(1);
    tabRow->addWidget(AboutUpdateControlsV::makeAutoSwitch(body));
    col->addLayout(tabRow);
    col->addWidget(divider(body));

    m_contentHost = new QVBoxLayout;
    m_contentHost->setContentsMargins(0, 0, 0, 0);
    col->addLayout(m_contentHost);
    col->addStretch(1);
    scroll->setWidget(body);
    page->addWidget(scroll, 1);
}

// Relies on m_tabButtons having the order of AboutTabs::all(). A tab missing from that list gives
// index -1, for which value() returns a null pointer and not an error.
HoverButton *AboutV::tabButton(AboutTab tab) const { return m_tabButtons.value(AboutTabs::all().indexOf(tab)); }

// Choosing the tab already shown does nothing, so its content keeps its state. Otherwise the old
// widget is retired, the new one is created and the bar is recoloured last, once m_selectedTab is
// final.
void AboutV::selectTab(AboutTab tab) {
    if (m_content && tab == m_selectedTab)
        return;
    m_selectedTab = tab;
    // Each showing of a tab starts afresh (the feedback list with a new model).
    // Deleted later: the key or click that chose the tab may come from inside it.
    if (m_content) {
        // deleteLater() leaves the old widget alive until the event loop runs again, so it is
        // hidden and taken out of the layout now; otherwise both tabs would share the space for a
        // moment.
        m_content->hide();
        m_contentHost->removeWidget(m_content);
        m_content->deleteLater();
    }
    QWidget *content = nullptr;
    switch (tab) {
    case AboutTab::changelog: content = new ChangelogV; break;
    case AboutTab::api: content = new AboutAPITabV; break;
    case AboutTab::feedback:
        content = new FeedbackInlineV(TicketPushMgr::shared());
        content->setFixedHeight(280);
        break;
    case AboutTab::logs: content = new AboutLogsTabV; break;
    }
    content->setObjectName(QStringLiteral("tabContent"));
    // The widget was created without a parent; adding it to the layout gives it one, and with that
    // an owner.
    m_contentHost->addWidget(content);
    // m_content is a QPointer, so it turns null by itself if the widget is destroyed by other
    // means, and the next selectTab() then builds a new one even for the same tab.
    m_content = content;
    refreshTabBar();
}

// Matches buttons to tabs by index, so it needs one button for each entry of AboutTabs::all(), in
// the same order. Both colours are set on every button, which also clears the previously selected
// one.
void AboutV::refreshTabBar() {
    const QList<AboutTab> tabs = AboutTabs::all();
    for (qsizetype i = 0; i < tabs.size(); ++i) {
        HoverButton *b = m_tabButtons[i];
        const bool selected = tabs[i] == m_selectedTab;
        QPalette p = b->palette();
        p.setColor(QPalette::Window, selected ? SystemColors::fillUnderWhite(SystemColors::accent(palette()))
                                              : QColor(Qt::transparent));
        b->setPalette(p);
        b->setBackgroundRole(QPalette::Window);
        b->setLabelColor(selected ? QColor(Qt::white) : SystemColors::label(palette()));
    }
}

void AboutV::refreshDevBadge() { m_devBadge->setVisible(ToviAPI::shared().useDevServer()); }

// press() decides from the monotonic time whether the chain is complete; until then a press has no
// effect here. The log line reads the server after the toggle, so it names the new one. The badge
// is not touched here, as it follows useDevServerChanged.
void AboutV::handleVersionTap() {
    if (!m_versionChain.press(Clock::shared().monotonicSeconds()))
        return;
    ToviAPI &api = ToviAPI::shared();
    api.toggleServer();
    AppLogger::info(QStringLiteral("[About] Switched server to ") +
                    (api.useDevServer() ? QStringLiteral("DEV") : QStringLiteral("PROD")));
}

void AboutV::performUpdateAction() { tovi::performUpdateAction(UpdateMgr::shared().checkStatus()); }

// Reads the recent log at each call, so an upload contains what has been logged up to that moment.
QString AboutV::logsText() { return tovi::logsText(AppLogger::shared().recentLogs()); }

void AboutV::sendDebugLogs() { DebugLogSender::shared().send(logsText()); }

// findChildren() searches the whole tree below the page, so a dialog opened by another dialog is
// in the list as well. A visible dialog counts as topmost when no visible dialog is nested in it:
// with a form and its alert both open, the form is skipped and the alert returned. Null means that
// no sheet is open.
QWidget *AboutV::openSheet() const {
    // The topmost: an alert over the new-ticket form closes before the form.
    for (QDialog *d : findChildren<QDialog *>()) {
        if (!d->isVisible())
            continue;
        const QList<QDialog *> above = d->findChildren<QDialog *>();
        if (std::none_of(above.begin(), above.end(), [](QDialog *a) { return a->isVisible(); }))
            return d;
    }
    return nullptr;
}

// Walks up from the focused widget because the focus may sit on an inner part of an editor.
// Read-only text fields count too, since only the type is tested. No focus at all ends the loop at
// once and gives false.
bool AboutV::focusInTextField() {
    for (QWidget *w = QApplication::focusWidget(); w; w = w->parentWidget())
        if (qobject_cast<QLineEdit *>(w) || qobject_cast<QTextEdit *>(w) || qobject_cast<QPlainTextEdit *>(w) ||
            qobject_cast<QAbstractSpinBox *>(w))
            return true;
    return false;
}

// Collects the facts about the press and leaves the decision to aboutKeyAction(). True makes the
// event filter swallow the key; false lets it travel on to the widget it was meant for.
bool AboutV::handleKeyDown(QKeyEvent *event) {
    QWidget *sheet = openSheet();
    AboutKeyPress press;
    press.escape = event->key() == Qt::Key_Escape;
    press.modifiers = event->modifiers();
    press.text = event->text();
    press.sheetOpen = sheet != nullptr;
    press.typingInField = focusInTextField();
    const AboutKeyAction action = aboutKeyAction(press);
    switch (action.kind) {
    case AboutKeyAction::Kind::passThrough: return false;
    case AboutKeyAction::Kind::closeSheet:
        // reject() ends the dialog with the Rejected result, so its opener sees a cancel.
        if (auto *dialog = qobject_cast<QDialog *>(sheet))
            dialog->reject();
        else
            sheet->close();
        return true;
    case AboutKeyAction::Kind::closePage: Q_EMIT dismissed(); return true;
    case AboutKeyAction::Kind::selectTab: selectTab(action.tab); return true;
    case AboutKeyAction::Kind::update: performUpdateAction(); return true;
    }
    return false;
}

// The filter is installed at each showing, to pair with its removal in hideEvent(). If the
// constructor already chose the Feedback tab for a waiting ticket, selectTab() returns early and
// the content is not built twice.
void AboutV::showEvent(QShowEvent *e) {
    QWidget::showEvent(e);
    installKeyMonitor();
    if (TicketPushMgr::shared().pendingTicketUUID())
        selectTab(AboutTab::feedback);
    updateOnPageShown(UpdateMgr::shared());
}

// The hover colour is reset here because the page can be hidden with the pointer still over the
// version text, and would otherwise come back with it highlighted.
void AboutV::hideEvent(QHideEvent *e) {
    removeKeyMonitor();
    m_versionButton->setLabelColor(SystemColors::secondary(palette()));
    QWidget::hideEvent(e);
}

// m_keyMonitor records whether the filter is in place, which makes repeated calls of this and
// removeKeyMonitor() harmless.
void AboutV::installKeyMonitor() {
    if (m_keyMonitor || !qApp)
        return;
    qApp->installEventFilter(this);
    m_keyMonitor = true;
}

void AboutV::removeKeyMonitor() {
    if (!m_keyMonitor)
        return;
    // During shutdown the application object may already be gone; the flag is cleared all the
    // same.
    if (qApp)
        qApp->removeEventFilter(this);
    m_keyMonitor = false;
}

// Serves two installations: the one on the version button and the one on the whole application.
// While the page is shown the button's events arrive through both, which does no harm since
// setting the same colour twice changes nothing. They return false so that the button still
// handles them itself.
bool AboutV::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_versionButton) {
        if (event->type() == QEvent::Enter)
            m_versionButton->setLabelColor(SystemColors::accent(palette()));
        else if (event->type() == QEvent::Leave)
            m_versionButton->setLabelColor(SystemColors::secondary(palette()));
        return false;
    }
    // Widgets only: the window that first receives a key hands it on to one.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType())
        return handleKeyDown(static_cast<QKeyEvent *>(event));
    return QWidget::eventFilter(watched, event);
}

} // namespace tovi
