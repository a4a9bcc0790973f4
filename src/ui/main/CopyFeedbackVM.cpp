/*
 * Copying replaces the clipboard's contents and marks the given id, and one restartable timer
 * takes the mark away again.
 */
#include "ui/main/CopyFeedbackVM.h"

#include "platform/Clipboard.h"

namespace tovi {

CopyFeedbackVM::~CopyFeedbackVM() { m_resetTask.cancel(); }

void CopyFeedbackVM::copy(const QString &text, const QString &id) {
    if (text.isEmpty())
        return;
    Clipboard &board = Clipboard::shared();
    board.clear();
    board.setText(text);
    markCopied(id);
}

void CopyFeedbackVM::markCopied(const QString &id) {
    setCopiedID(id);
    // Without this, the timer of an earlier copy would still fire and cut the new mark short.
    m_resetTask.cancel();
    m_resetTask = Clock::shared().after(markSeconds, [this] { setCopiedID(std::nullopt); }, this);
}

void CopyFeedbackVM::resetCopied() {
    m_resetTask.cancel();
    // The empty handle drops the finished timer.
    m_resetTask = {};
    setCopiedID(std::nullopt);
}

void CopyFeedbackVM::setCopiedID(std::optional<QString> id) {
    if (m_copiedID == id)
        return;
    m_copiedID = std::move(id);
    Q_EMIT copiedIDChanged();
}

} // namespace tovi
