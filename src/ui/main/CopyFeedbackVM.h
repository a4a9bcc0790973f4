#pragma once

#include "base/Clock.h"

#include <QObject>
#include <QString>
#include <optional>

namespace tovi {

// Copies a text and remembers for 1.5 s which item was copied, so the
// copy control of that item can show its "copied" mark. Main thread.
class CopyFeedbackVM : public QObject {
    Q_OBJECT
public:
    static constexpr double markSeconds = 1.5;
    using QObject::QObject;
    ~CopyFeedbackVM() override;

    const std::optional<QString> &copiedID() const { return m_copiedID; }

    // An empty text changes nothing.
    void copy(const QString &text, const QString &id);
    // Shows the mark for `id` and restarts the full 1.5 s.
    void markCopied(const QString &id);
    void resetCopied();

Q_SIGNALS:
    void copiedIDChanged();

private:
    void setCopiedID(std::optional<QString> id);
    std::optional<QString> m_copiedID;
    TimerHandle m_resetTask;
};

} // namespace tovi
