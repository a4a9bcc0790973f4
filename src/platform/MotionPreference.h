#pragma once

#include <QDBusConnection>
#include <QObject>

class QDBusVariant;

namespace tovi {

// The desktop's "reduce motion" wish. Without an answer, motion is on.
class MotionPreference : public QObject {
    Q_OBJECT
public:
    static MotionPreference &shared();
    bool reduceMotion() const { return m_reduce; }

Q_SIGNALS:
    void reduceMotionChanged(bool reduce);

protected:
    void setReduceMotion(bool reduce);

private:
    bool m_reduce = false;
};

// The XDG settings portal on the session bus: GNOME's "enable-animations"
// (false reduces motion) and KDE's "AnimationDurationFactor" (0 reduces
// motion), followed through SettingChanged. Nothing here blocks on the bus.
class PortalMotionPreference : public MotionPreference {
    Q_OBJECT
public:
    explicit PortalMotionPreference(QDBusConnection bus = QDBusConnection::sessionBus());

    // The reduce-motion answer of one portal setting; nullopt for settings
    // that do not speak about motion.
    static std::optional<bool> interpret(const QString &ns, const QString &key, const QVariant &value);

private Q_SLOTS:
    void onSettingChanged(const QString &ns, const QString &key, const QDBusVariant &value);

private:
    void read(const QString &ns, const QString &key);
    QDBusConnection m_bus;
};

class FakeMotionPreference : public MotionPreference {
    Q_OBJECT
public:
    void set(bool reduce) { setReduceMotion(reduce); }
};

} // namespace tovi
