#pragma once

#include <QUuid>

namespace tovi {

// The ticket of one connect attempt: the preference gate's generations when
// the attempt was admitted. A save or start whose lease no longer holds is
// abandoned. Generations are compared for equality only and wrap around.
struct ConnectLease {
    quint64 sessionGen = 0;
    QUuid profileId;
    quint64 profileGen = 0;

    bool operator==(const ConnectLease &) const = default;
};

} // namespace tovi
