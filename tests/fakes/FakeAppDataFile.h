#pragma once

#include "companion/MsgValue.h"
#include "companion/QVAPI.h"
#include "companion/services/ToviCloudState.h"
#include "fakes/CompanionServerKeys.h"

#include <QList>
#include <QStringList>
#include <functional>
#include <optional>

namespace tovi::test {

// The companion's per-app data file and the vault behind it, in memory:
// "app_req_filekey" (the vault releases the file key sealed for the device),
// "app_get_data" and "app_set_data" as a compare-and-swap on "ver". Tests
// play another device by writing the file between the app's read and write.
class FakeAppDataFile {
public:
    explicit FakeAppDataFile(BoxKeyPair vault);

    BoxKeyPair vault;
    QByteArray fileKey;   // 32 bytes
    QByteArray dataNonce; // the legacy fixed nonce
    QString fileId = QStringLiteral("F1");
    qint64 ver = 1;
    QByteArray data; // empty: the file holds nothing yet
    bool verAsInteger = false;

    // Next answers, consumed in order; when empty, the file answers itself.
    QList<QVAPI::ActionResult> getReplies;
    QList<QVAPI::ActionResult> setReplies;
    QList<QVAPI::ActionResult> keyReplies;
    // Runs when a write arrives, before the version is compared.
    std::function<void()> beforeSet;
    QStringList actions; // every action received, in order
    int writes = 0;      // writes that landed

    // The device's public key, for sealing the file key.
    QByteArray devicePk;
    MsgValue::Map keyAnswer(const QString &status = QStringLiteral("done"), bool asAttachment = false) const;

    // Another device writes a snapshot (in the legacy form when asked).
    void write(const ToviCloudState::Snapshot &snapshot, bool legacyForm = false);
    std::optional<ToviCloudState::Snapshot> read() const;
    bool isLegacyForm() const;

    // The engine's remote calls against this file; the socket is "up".
    ToviCloudState::Deps deps();
    bool wsUp = true;
    int wsConnects = 0;
    QList<QUuid> cleanedUp;
    bool cleanupSucceeds = true;
    QStringList vpnErrors;
    int autoCheckReloads = 0;
    QList<qint64> peerSyncMarked;

    QVAPI::ActionResult answer(const QString &action, const MsgValue::Map &params, const QByteArray &attachment = {});
};

} // namespace tovi::test
