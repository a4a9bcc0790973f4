/*
 * Plays the companion's data file in memory and gives ToviCloudState the callbacks to reach it.
 * The remote calls from deps() end in answer(), which logs the action, prefers a queued reply, and
 * otherwise works on `data` and `ver`. write() and read() use the same fields directly, in the
 * role of another device. Both kinds of write raise `ver`, so a client that still holds the older
 * number is refused. The callbacks capture `this`, so the object must outlive the Deps it returns.
 */
#include "fakes/FakeAppDataFile.h"

#include "companion/Msgpck.h"
#include "storage/VPNProfile.h"

#include <sodium.h>

namespace tovi::test {

FakeAppDataFile::FakeAppDataFile(BoxKeyPair v) : vault(std::move(v)), fileKey(randomBytes(32)), dataNonce(randomBytes(24)) {}

// A status other than "done" is returned alone, with no key. For "done", `devicePk` must be set
// beforehand, because the file key is boxed for it.
MsgValue::Map FakeAppDataFile::keyAnswer(const QString &status, bool asAttachment) const {
    if (status != QStringLiteral("done"))
        return {{QStringLiteral("status"), status}};
    // The 32-byte file key gains a 16-byte tag, so "encFileKey" holds 48 bytes and its nonce
    // travels separately.
    const QByteArray sealed = nonceBox(fileKey, devicePk, vault.sk);
    const QByteArray message = *Msgpck::pack(MsgValue::Map{{QStringLiteral("apEncPk"), vault.pk},
                                                           {QStringLiteral("encFileKey"), sealed.mid(24)},
                                                           {QStringLiteral("nonceForKey"), sealed.left(24)},
                                                           {QStringLiteral("nonceForData"), dataNonce}});
    // As an attachment the packed message is the first element of "raw", and "data_filekey__"
    // holds 0 in place of the bytes.
    if (asAttachment)
        return {{QStringLiteral("status"), status},
                {QStringLiteral("data_filekey__"), 0},
                {QStringLiteral("raw"), MsgValue::List{message}}};
    return {{QStringLiteral("status"), status}, {QStringLiteral("data_filekey"), message}};
}

void FakeAppDataFile::write(const ToviCloudState::Snapshot &snapshot, bool legacyForm) {
    const QByteArray json = ToviCloudState::encodeSnapshot(snapshot);
    if (legacyForm) {
        // The legacy form is the ciphertext and its 16-byte tag with no nonce stored, so a reader
        // must get `dataNonce` from the key answer.
        QByteArray out(json.size() + qsizetype(crypto_secretbox_MACBYTES), Qt::Uninitialized);
        crypto_secretbox_easy(reinterpret_cast<unsigned char *>(out.data()),
                              reinterpret_cast<const unsigned char *>(json.constData()), quint64(json.size()),
                              reinterpret_cast<const unsigned char *>(dataNonce.constData()),
                              reinterpret_cast<const unsigned char *>(fileKey.constData()));
        data = out;
    } else {
        data = *ToviCloudState::encryptSnapshot(json, fileKey);
    }
    ++ver;
}

std::optional<ToviCloudState::Snapshot> FakeAppDataFile::read() const {
    // Passing the key and the fixed nonce together lets either form of the file be opened.
    const auto opened = ToviCloudState::decryptSnapshot(data, {fileKey, dataNonce});
    if (!opened)
        return std::nullopt;
    return ToviCloudState::decodeSnapshot(opened->plaintext);
}

bool FakeAppDataFile::isLegacyForm() const {
    const auto opened = ToviCloudState::decryptSnapshot(data, {fileKey, dataNonce});
    return opened && opened->legacyForm;
}

QVAPI::ActionResult FakeAppDataFile::answer(const QString &action, const MsgValue::Map &params,
                                            const QByteArray &attachment) {
    actions << action;
    // Takes the oldest queued reply; once the queue is empty the caller falls through to the
    // file's own behaviour.
    const auto next = [](QList<QVAPI::ActionResult> &queue) -> std::optional<QVAPI::ActionResult> {
        if (queue.isEmpty())
            return std::nullopt;
        return queue.takeFirst();
    };
    const MsgValue version = verAsInteger ? MsgValue(ver) : MsgValue(QString::number(ver));
    if (action == QStringLiteral("app_req_filekey")) {
        if (auto r = next(keyReplies))
            return *r;
        return keyAnswer();
    }
    if (action == QStringLiteral("app_get_data")) {
        if (auto r = next(getReplies))
            return *r;
        MsgValue::Map body{{QStringLiteral("file_id"), fileId}, {QStringLiteral("ver"), version}};
        if (!data.isEmpty())
            body.insert(QStringLiteral("data_encrypted"), data);
        return body;
    }
    if (action == QStringLiteral("app_set_data")) {
        // The hook is cleared before it runs, so it fires once and may install a successor. If it
        // calls write() while `ver` is 3, `ver` becomes 4 and the client's "3" fails the
        // comparison below.
        if (beforeSet)
            std::exchange(beforeSet, nullptr)();
        // A queued reply returns here without touching `data`, `ver` or `writes`, even if it
        // reports success.
        if (auto r = next(setReplies))
            return *r;
        const MsgValue *sent = MsgValue::find(params, QStringLiteral("ver"));
        // The client's version must be a string, whatever `verAsInteger` says about the replies.
        // With `ver` at 1, "1" is accepted and the reply carries 2.
        if (!sent || !sent->asString() || *sent->asString() != QString::number(ver))
            return QVAPI::APIError{QVAPI::APIError::Kind::server, 0, QStringLiteral("file_ver_conflict")};
        data = attachment;
        ++ver;
        ++writes;
        return MsgValue::Map{{QStringLiteral("ver"), verAsInteger ? MsgValue(ver) : MsgValue(QString::number(ver))}};
    }
    return QVAPI::APIError{QVAPI::APIError::Kind::server, 0, QStringLiteral("unknown_action")};
}

ToviCloudState::Deps FakeAppDataFile::deps() {
    ToviCloudState::Deps d;
    // There is no co_await inside, so answer() and the reply complete without a turn of the event
    // loop.
    d.call = [this](QString action, MsgValue::Map params, CancellationToken) -> QCoro::Task<QVAPI::ActionResult> {
        co_return answer(action, params);
    };
    // The bytes go to answer() as the attachment; of these parameters it reads "ver".
    d.setData = [this](QByteArray bytes, QString v, CancellationToken) -> QCoro::Task<QVAPI::ActionResult> {
        co_return answer(QStringLiteral("app_set_data"),
                         MsgValue::Map{{QStringLiteral("data_enc__"), 0}, {QStringLiteral("ver"), v}}, bytes);
    };
    d.wsConnect = [this] { ++wsConnects; };
    d.wsConnected = [this] { return wsUp; };
    d.cleanupRemovedProfile = [this](VPNProfile p, qint64) -> QCoro::Task<bool> {
        cleanedUp << p.id;
        co_return cleanupSucceeds;
    };
    d.setVpnError = [this](const QString &text) { vpnErrors << text; };
    d.setPeerSyncNeeded = [this](bool needed, qint64 id) {
        // Calls that clear the mark leave no trace in `peerSyncMarked`.
        if (needed)
            peerSyncMarked << id;
    };
    d.reloadAutoCheckSetting = [this] { ++autoCheckReloads; };
    return d;
}

} // namespace tovi::test
