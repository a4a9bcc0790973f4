/*
 * Draws the update status as one indicator plus one button. Both status signals lead to refresh(),
 * which gets a complete description from updateControlsLook(), stores it in m_look and shows or
 * hides widgets built earlier to match. Clicks go the other way: they hand UpdateMgr's current
 * status to the shared action function, and nothing is redrawn here until one of the signals
 * arrives. The automatic-check switch is built separately and has its own two-way link with
 * UpdateMgr.
 */
#include "support/about/widgets/AboutUpdateControlsV.h"

#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/LoadingViews.h"
#include "ui/main/widgets/Symbols.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/TextStyles.h"
#include "update/UpdateMgr.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <cmath>

namespace tovi {

namespace {


// Tint::none leaves the switch and yields a default-constructed, invalid QColor, which stands for
// no tint.
QColor tintColor(UpdateControlsLook::Tint tint) {
    switch (tint) {
    case UpdateControlsLook::Tint::blue: return SystemColors::blue();
    case UpdateControlsLook::Tint::orange: return SystemColors::orange();
    case UpdateControlsLook::Tint::green: return SystemColors::green();
    case UpdateControlsLook::Tint::none: break;
    }
    return {};
}

} // namespace

AboutUpdateControlsV::AboutUpdateControlsV(QWidget *parent) : QWidget(parent) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    m_indicator = new QWidget(this);
    m_indicator->setObjectName(QStringLiteral("updateIndicator"));
    auto *ind = new QHBoxLayout(m_indicator);
    ind->setContentsMargins(0, 0, 0, 0);
    m_symbol = new QLabel(m_indicator);
    m_symbol->setObjectName(QStringLiteral("updateSymbol"));
    ind->addWidget(m_symbol);
    m_progressRow = new QWidget(m_indicator);
    auto *pr = new QHBoxLayout(m_progressRow);
    pr->setContentsMargins(0, 0, 0, 0);
    pr->setSpacing(4);
    m_progress = new QProgressBar(m_progressRow);
    // Counted in thousandths, so the bar can move in finer steps than whole percents.
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(54, 6);
    m_percent = new QLabel(m_progressRow);
    m_percent->setObjectName(QStringLiteral("updatePercent"));
    m_percent->setFont(TextStyles::caption(font()));
    pr->addWidget(m_progress);
    pr->addWidget(m_percent);
    ind->addWidget(m_progressRow);
    m_spinner = new LoadingLissajousV(12, SystemColors::secondary(palette()), 1.4, m_indicator);
    m_spinner->setObjectName(QStringLiteral("updateSpinner"));
    ind->addWidget(m_spinner);
    row->addWidget(m_indicator);

    m_prominent = new HoverButton(HoverStyle::prominent, {}, this);
    m_prominent->setObjectName(QStringLiteral("updateButton"));
    m_prominent->setTintColor(SystemColors::green());
    m_bordered = new HoverButton(HoverStyle::bordered, {}, this);
    m_bordered->setObjectName(QStringLiteral("updateButton"));
    // Each style has its own button, and both are wired alike because refresh() may swap them. The
    // status is read at the click, not when the connection is made, so the action fits the state
    // at that moment.
    for (HoverButton *b : {m_prominent, m_bordered}) {
        connect(b, &QAbstractButton::clicked, this, [] { tovi::performUpdateAction(UpdateMgr::shared().checkStatus()); });
        row->addWidget(b);
    }

    connect(&UpdateMgr::shared(), &UpdateMgr::checkStatusChanged, this, &AboutUpdateControlsV::refresh);
    connect(&UpdateMgr::shared(), &UpdateMgr::availableVerChanged, this, &AboutUpdateControlsV::refresh);
    // The signals report changes only, so the first look has to be drawn by hand; before this call
    // neither button has a title.
    refresh();
}

HoverButton *AboutUpdateControlsV::button() const { return m_look.prominent ? m_prominent : m_bordered; }

void AboutUpdateControlsV::refresh() {
    const UpdateMgr &mgr = UpdateMgr::shared();
    m_look = updateControlsLook(mgr.checkStatus(), mgr.availableVer());
    using Ind = UpdateControlsLook::Indicator;
    // At most one of the three children is visible, and with Ind::none the container is hidden
    // too, so it takes no space in the row.
    m_symbol->setVisible(m_look.indicator == Ind::symbol);
    m_progressRow->setVisible(m_look.indicator == Ind::progress);
    m_spinner->setVisible(m_look.indicator == Ind::spinner);
    m_indicator->setVisible(m_look.indicator != Ind::none);
    if (m_look.indicator == Ind::symbol)
        m_symbol->setPixmap(Symbols::pixmap(m_look.symbol, 16, tintColor(m_look.tint), devicePixelRatioF()));
    if (m_look.indicator == Ind::progress) {
        // NaN and infinity become 0 first, because converting them to int is undefined. After the
        // clamp 0.4567 sets the bar to 456, and 1.2 is held at 1000. The percent text comes
        // ready-made from the look and is not derived from this value.
        const double p = std::isfinite(m_look.progress) ? qBound(0.0, m_look.progress, 1.0) : 0.0;
        m_progress->setValue(int(p * 1000));
        m_percent->setText(m_look.percentText);
    }
    m_indicator->setToolTip(m_look.tooltip);
    m_prominent->setVisible(m_look.prominent);
    m_bordered->setVisible(!m_look.prominent);
    // button() reads m_look, so this has to follow the assignment above. The hidden button keeps
    // its old title and enabled state until it is shown again.
    HoverButton *b = button();
    b->setText(m_look.buttonTitle);
    b->setEnabled(m_look.enabled);
}

// The switch itself is the context object of both connections, so they end when it is destroyed
// and the lambda holding the raw pointer cannot run afterwards. A disabled switch still shows the
// stored value.
HoverToggle *AboutUpdateControlsV::makeAutoSwitch(QWidget *parent) {
    auto *toggle = new HoverToggle(HoverToggle::Kind::switchToggle, tr("Auto Upgrade"), parent);
    toggle->setObjectName(QStringLiteral("autoUpgrade"));
    if (UpdateMgr::hasUpdateService()) {
        toggle->setToolTip(tr("Check for updates automatically"));
    } else {
        // Nothing to check against: the switch would promise what never happens.
        toggle->setEnabled(false);
        toggle->setToolTip(tr("This build of Tovi has no update service."));
    }
    toggle->setChecked(UpdateMgr::shared().autoCheckUpdates());
    // The comparison stops an echo: when setChecked() follows a change made elsewhere, toggled
    // fires with the value already stored and nothing is written.
    QObject::connect(toggle, &QAbstractButton::toggled, toggle, [](bool on) {
        if (UpdateMgr::shared().autoCheckUpdates() != on)
            UpdateMgr::shared().setAutoCheckUpdates(on);
    });
    QObject::connect(&UpdateMgr::shared(), &UpdateMgr::autoCheckUpdatesChanged, toggle,
                     [toggle] { toggle->setChecked(UpdateMgr::shared().autoCheckUpdates()); });
    return toggle;
}

} // namespace tovi
