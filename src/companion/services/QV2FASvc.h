#pragma once

#include "companion/MsgValue.h"

#include <QObject>
#include <atomic>
#include <optional>

namespace tovi {

// The companion two-factor service: its session switch and the decoding of
// one-time codes from the companion's replies.
class QV2FASvc : public QObject {
    Q_OBJECT
public:
    static QV2FASvc &shared();

    // Set while a pairing runs, so the service leaves the companion alone.
    std::atomic<bool> _suspended{false};

    void resetSession();

    // One "totp_data" value → the code to use now, or none.
    static std::optional<QString> parseTotpData(const MsgValue *value);
    // The code for `fileId` among the items of a reply body, or none.
    static std::optional<QString> totpFromReply(const QString &fileId, const MsgValue::List &items);
};

} // namespace tovi
