/*
 * Follows the desktop's animation settings through the portal's Settings interface and reduces
 * them to one "reduce motion" flag. The constructor subscribes to changes and then reads the GNOME
 * and KDE keys asynchronously. Initial replies and later changes take the same path: interpret()
 * turns a value into a yes, a no or nothing, and setReduceMotion() stores it and tells listeners.
 * Both keys feed the same flag, so the latest usable value wins.
 */
#include "platform/MotionPreference.h"

#include "base/Shared.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace tovi {
namespace {
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsIface = QStringLiteral("org.freedesktop.portal.Settings");
const QString gnomeNs = QStringLiteral("org.gnome.desktop.interface");
const QString gnomeKey = QStringLiteral("enable-animations");
const QString kdeNs = QStringLiteral("org.kde.kdeglobals.KDE");
const QString kdeKey = QStringLiteral("AnimationDurationFactor");

// The portal wraps values in variants, older versions twice.
QVariant unwrap(QVariant v) {
    // Each pass removes one layer, whether Qt has already decoded it or it is still a raw
    // argument. A bool wrapped twice is bare after two passes and the third stops; the limit
    // bounds the work on deeper nesting.
    for (int i = 0; i < 3; ++i) {
        if (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
            v = qvariant_cast<QDBusVariant>(v).variant();
        else if (v.userType() == qMetaTypeId<QDBusArgument>()) {
            const auto arg = qvariant_cast<QDBusArgument>(v);
            // Extracting a variant from an argument of another type would not work, so such a
            // value is returned still packed and interpret() can reject it.
            if (arg.currentType() != QDBusArgument::VariantType)
                break;
            QDBusVariant inner;
            arg >> inner;
            v = inner.variant();
        } else
            break;
    }
    return v;
}
} // namespace

MotionPreference &MotionPreference::shared() {
    return SharedInstances::get<MotionPreference>([] { return std::make_unique<PortalMotionPreference>(); });
}

void MotionPreference::setReduceMotion(bool reduce) {
    // Repeated values stop here, so listeners hear only real changes. The flag is stored before
    // the signal goes out, so a slot that reads it sees the new value.
    if (m_reduce == reduce)
        return;
    m_reduce = reduce;
    Q_EMIT reduceMotionChanged(reduce);
}

PortalMotionPreference::PortalMotionPreference(QDBusConnection bus) : m_bus(std::move(bus)) {
    if (!m_bus.isConnected())
        return;
    // Subscribing before the first reads leaves no gap in which a change could go unnoticed.
    m_bus.connect(portalService, portalPath, settingsIface, QStringLiteral("SettingChanged"), this,
                  SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    read(gnomeNs, gnomeKey);
    read(kdeNs, kdeKey);
}

std::optional<bool> PortalMotionPreference::interpret(const QString &ns, const QString &key, const QVariant &raw) {
    const QVariant value = unwrap(raw);
    // The GNOME key says whether animations are on, the opposite of the flag: false gives
    // "reduce". A value that is not a bool falls through to nullopt.
    if (ns == gnomeNs && key == gnomeKey && value.typeId() == QMetaType::Bool)
        return !value.toBool();
    if (ns == kdeNs && key == kdeKey) {
        bool ok = false;
        const double factor = value.toDouble(&ok);
        // The KDE key is a duration factor, and only exactly zero means no animation: 0 gives
        // true, 0.5 gives false. A value that does not convert to a number gives nullopt, which
        // leaves the flag alone.
        if (ok)
            return factor == 0.0;
    }
    return std::nullopt;
}

// Asks for one setting without blocking. An error other than an unknown method, such as a missing
// portal or key, ends the attempt and keeps the current flag.
void PortalMotionPreference::read(const QString &ns, const QString &key) {
    auto msg = QDBusMessage::createMethodCall(portalService, portalPath, settingsIface, QStringLiteral("ReadOne"));
    msg << ns << key;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(msg), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, ns, key](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        QDBusPendingReply<QDBusVariant> reply = *w;
        if (reply.isError()) {
            // Portals before version 2 only have Read.
            if (reply.error().type() != QDBusError::UnknownMethod)
                return;
            // The older method may wrap its result once more than ReadOne does; unwrap() inside
            // interpret() evens that out, so both replies are handled alike.
            auto legacy = QDBusMessage::createMethodCall(portalService, portalPath, settingsIface, QStringLiteral("Read"));
            legacy << ns << key;
            auto *second = new QDBusPendingCallWatcher(m_bus.asyncCall(legacy), this);
            connect(second, &QDBusPendingCallWatcher::finished, this, [this, ns, key](QDBusPendingCallWatcher *w2) {
                w2->deleteLater();
                QDBusPendingReply<QDBusVariant> r = *w2;
                if (!r.isError())
                    if (auto reduce = interpret(ns, key, r.value().variant()))
                        setReduceMotion(*reduce);
            });
            return;
        }
        if (auto reduce = interpret(ns, key, reply.value().variant()))
            setReduceMotion(*reduce);
    });
}

void PortalMotionPreference::onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value) {
    // The portal announces changes of other settings here too; interpret() answers nullopt for
    // those and they are ignored.
    if (auto reduce = interpret(ns, key, value.variant()))
        setReduceMotion(*reduce);
}

} // namespace tovi
