#pragma once

#include "import/ProfileImporter.h"

#include <QList>
#include <optional>

namespace tovi {

// The imports of one batch that wait for certificate files. The picker
// shows one at a time; every file of the batch gets its turn, in the order
// the imports finished, so none is dropped when several need files.
class PendingImportQueue {
public:
    struct Pending {
        VPNProfile profile;
        QList<CertReference> missingFiles;
    };

    // Keeps a needsCerts result; other results are ignored. True when kept.
    bool enqueue(const ProfileImportResult &result);
    std::optional<Pending> current() const;
    // Done with the current import (completed or cancelled); the next one
    // becomes current.
    void advance();
    bool isEmpty() const { return m_items.isEmpty(); }
    qsizetype size() const { return m_items.size(); }
    void clear() { m_items.clear(); }

private:
    QList<Pending> m_items;
};

} // namespace tovi
