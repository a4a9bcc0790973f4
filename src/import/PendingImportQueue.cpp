/*
 * Keeps waiting imports first in, first out: current() returns a copy of the front item, and
 * advance() removes it or does nothing on an empty queue.
 */
#include "import/PendingImportQueue.h"

namespace tovi {

bool PendingImportQueue::enqueue(const ProfileImportResult &result) {
    if (result.kind != ProfileImportResult::Kind::needsCerts)
        return false;
    m_items.append({result.profile, result.missingFiles});
    return true;
}

std::optional<PendingImportQueue::Pending> PendingImportQueue::current() const {
    if (m_items.isEmpty())
        return std::nullopt;
    return m_items.first();
}

void PendingImportQueue::advance() {
    if (!m_items.isEmpty())
        m_items.removeFirst();
}

} // namespace tovi
