/*
 * Decides what the About page shows and does, mostly as plain functions from values to values,
 * without touching widgets. Key presses become actions, an update status becomes a description of
 * the controls, and log entries become text. performUpdateAction() takes its action from the same
 * description that the button is drawn from, so the two cannot disagree. Only it and
 * updateOnPageShown() act on the shared updater.
 */
#include "support/about/AboutPage.h"

#include "app/AppDelegate.h"
#include "update/ombrel/Ombrel.h"

#include <QCoreApplication>
#include <QTimeZone>
#include <cmath>

namespace tovi {

namespace {
// The context is part of the lookup key: translations for these strings must be filed under
// "AboutV".
QString tr(const char *text) { return QCoreApplication::translate("AboutV", text); }
} // namespace

QList<AboutTab> AboutTabs::all() { return {AboutTab::changelog, AboutTab::api, AboutTab::feedback, AboutTab::logs}; }

QString AboutTabs::rawValue(AboutTab tab) {
    switch (tab) {
    case AboutTab::changelog: return QStringLiteral("Changelog");
    case AboutTab::api: return QStringLiteral("API");
    case AboutTab::feedback: return QStringLiteral("Feedback");
    case AboutTab::logs: return QStringLiteral("Logs");
    }
    return {};
}

std::optional<AboutTab> AboutTabs::fromRawValue(const QString &raw) {
    // Matching is exact and case-sensitive, so "logs" finds no tab.
    for (AboutTab tab : all())
        if (rawValue(tab) == raw)
            return tab;
    return std::nullopt;
}

bool VersionTapChain::press(double now) {
    // The gap is measured from the previous press, not from the start of the chain: presses at 0,
    // 1.5, 3, 4.5 and 6 s complete one. A gap of exactly maxGap still continues it.
    if (!m_last || now - *m_last > maxGap)
        m_count = 1;
    else
        ++m_count;
    m_last = now;
    if (m_count < pressesPerSwitch)
        return false;
    // m_last is kept, so a quick sixth press finds the count at 0 and becomes the first of the
    // next five.
    m_count = 0;
    return true;
}

AboutKeyAction aboutKeyAction(const AboutKeyPress &press) {
    using Kind = AboutKeyAction::Kind;
    // Tested before everything else: while a sheet is open, digits and "u" must not act on the
    // page behind it.
    if (press.sheetOpen)
        return {press.escape ? Kind::closeSheet : Kind::passThrough};
    if (press.escape)
        return {Kind::closePage};
    // Shift is not in this list, so "U" works like "u" once lowered.
    if (press.modifiers & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier))
        return {};
    const QString typed = press.text.toLower();
    // Keys such as the arrows may carry no text, and front() below needs at least one character.
    if (typed.isEmpty() || press.typingInField)
        return {};
    const QChar c = typed.front();
    // The digit is an index into all(): "3" gives 2, the feedback tab. The range must match the
    // length of that list, or at() would run past its end.
    if (c >= u'1' && c <= u'4')
        return {Kind::selectTab, AboutTabs::all().at(c.unicode() - u'1')};
    if (c == u'u')
        return {Kind::update};
    return {};
}

QString downloadPercentText(double progress) {
    const double hundredfold = progress * 100.0;
    // Checked before the cast, because converting NaN or a value outside qint64 is undefined; the
    // limit lies just under 2^63. A progress of 0.999 gives 99.9 and so "99%": 100 does not appear
    // early.
    if (!std::isfinite(hundredfold) || hundredfold >= 9.2e18 || hundredfold <= -9.2e18)
        return {};
    return QString::number(static_cast<qint64>(std::trunc(hundredfold))) + u'%';
}

UpdateControlsLook updateControlsLook(const UpdateCheckStatus &status, const QString &availableVer) {
    using Kind = UpdateCheckStatus::Kind;
    using L = UpdateControlsLook;
    // Starts with no indicator, an enabled button and no action; each case sets only what differs.
    L look;
    const QString check = tr("Check Updates");
    const auto symbol = [&look](const char *name, L::Tint tint, const QString &tooltip) {
        look.indicator = L::Indicator::symbol;
        look.symbol = QString::fromLatin1(name);
        look.tint = tint;
        look.tooltip = tooltip;
    };
    switch (status.kind) {
    case Kind::updateAvailable:
        symbol("arrow.down.circle.fill", L::Tint::blue, tr("New version: %1").arg(status.text));
        look.buttonTitle = tr("Download & Install");
        look.prominent = true;
        look.action = L::Action::downloadAndInstall;
        break;
    case Kind::downloading:
        look.indicator = L::Indicator::progress;
        look.progress = status.progress;
        look.percentText = downloadPercentText(status.progress);
        look.buttonTitle = tr("Downloading...");
        look.prominent = true;
        look.enabled = false;
        break;
    case Kind::error:
        symbol("exclamationmark.triangle.fill", L::Tint::orange, UpdateMgr::errorDisplayText(status.text));
        look.buttonTitle = check;
        // The button checks again after an error, but stays prominent if a new version is already
        // known.
        look.prominent = !availableVer.isEmpty();
        look.action = L::Action::check;
        break;
    case Kind::idle:
    case Kind::upToDate:
        // Both states offer the same check; only a completed one earns the green mark.
        if (status.kind == Kind::upToDate)
            symbol("checkmark.circle.fill", L::Tint::green, tr("Up to date"));
        look.buttonTitle = check;
        look.action = L::Action::check;
        break;
    case Kind::checking:
        look.indicator = L::Indicator::spinner;
        look.tooltip = tr("Checking...");
        look.buttonTitle = tr("Checking...");
        look.enabled = false;
        break;
    case Kind::readyToInstall:
        symbol("arrow.triangle.2.circlepath.circle.fill", L::Tint::green, tr("Ready to restart"));
        look.buttonTitle = tr("Restart Now");
        look.prominent = true;
        look.action = L::Action::installAndRelaunch;
        break;
    }
    return look;
}

void performUpdateAction(const UpdateCheckStatus &status) {
    // The version may be left empty here because it affects only prominence, not the action.
    switch (updateControlsLook(status, {}).action) {
    case UpdateControlsLook::Action::none: return;
    case UpdateControlsLook::Action::downloadAndInstall: Ombrel::shared().downloadAndInstall(); return;
    case UpdateControlsLook::Action::check: Ombrel::shared().check(true); return;
    case UpdateControlsLook::Action::installAndRelaunch:
        QuitFlags::shared().quitForUpdate = true;
        Ombrel::shared().installAndRelaunch();
        return;
    }
}

void updateOnPageShown(const UpdateMgr &mgr) {
    // Any status but idle stops this, so showing the page again does not repeat a finished check
    // or disturb a running download.
    if (mgr.autoCheckUpdates() && mgr.checkStatus().kind == UpdateCheckStatus::Kind::idle)
        Ombrel::shared().check(true);
}

QString logLevelIcon(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return QStringLiteral(u"\U0001F50D");
    case LogLevel::info: return QStringLiteral(u"\u2139\uFE0F");
    case LogLevel::warning: return QStringLiteral(u"\u26A0\uFE0F");
    case LogLevel::error: return QStringLiteral(u"\u274C");
    case LogLevel::success: return QStringLiteral(u"\u2705");
    }
    return {};
}

QString logsText(const QList<LogEntry> &entries) {
    QStringList lines;
    lines.reserve(entries.size());
    // Walked backwards because the list holds the oldest entry first.
    for (auto it = entries.crbegin(); it != entries.crend(); ++it)
        lines << logLevelIcon(it->level) + u' ' + it->timestamp.toLocalTime().toString(QStringLiteral("HH:mm:ss")) +
                     u' ' + AppLogger::legacyEnglish(it->msg);
    return lines.join(u'\n');
}

} // namespace tovi
