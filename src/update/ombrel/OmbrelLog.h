#pragma once

#include "platform/SystemLog.h"

namespace tovi::ombrel {

// The facade's lines go to the system log only, under its own categories;
// they never reach the in-app log.
inline void logLine(const char *category, LogType type, const QString &text) {
    SystemLog &log = SystemLog::shared();
    const QString cat = QString::fromLatin1(category);
    if (log.isEnabled(cat, type))
        log.write(cat, type, text);
}

} // namespace tovi::ombrel
