#pragma once

#include <QUuid>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

// A VPN configuration as the preference gate and the clean-ups see it: they
// save and remove it without knowing its concrete type. Main thread only;
// both operations throw the store's Error when they fail.
class NEPreferenceItem {
public:
    virtual ~NEPreferenceItem() = default;
    virtual QCoro::Task<void> saveToPreferences() = 0;
    virtual QCoro::Task<void> removeFromPreferences() = 0;
};

// A saved configuration that can tell which profile it was saved for.
class NEStoredPreference : public NEPreferenceItem {
public:
    // The profile id of the provider configuration ("profileId"); absent when
    // it is missing, not text, or not a UUID.
    virtual std::optional<QUuid> profileID() const = 0;
};

} // namespace tovi
