#include "companion/services/ToviCloudState.h"

#include "base/Shared.h"
#include "app/AppState.h"
#include "companion/CryptoMgr.h"
#include "companion/services/QV2FASvc.h"
#include "companion/services/ToviAppDataAPI.h"
#include "storage/AppLogger.h"

#include <QCoreApplication>
#include <sodium.h>
#include "storage/Keychain.h"
#include "storage/PlainStore.h"
#include "storage/ProfileStorage.h"

namespace tovi {

ToviCloudState &ToviCloudState::shared() {
    return SharedInstances::get<ToviCloudState>([] { return std::make_unique<ToviCloudState>(); });
}

ToviCloudState::~ToviCloudState() {
    m_changeCheck.cancel();
    m_scheduledRun.cancel();
}

void ToviCloudState::start() {
    CryptoMgr &crypto = CryptoMgr::shared();
    if (m_active || !crypto.appCapabilities.contains(QStringLiteral("app_data")) || !crypto.currVeskId
        || crypto.currVeskId->isEmpty())
        return;
    ProfileStorage::shared().assignUnownedProfiles(*crypto.currVeskId);
    m_active = true;
    m_sessionGeneration = crypto.sessionGeneration();
    Q_EMIT activeChanged(true);
}

void ToviCloudState::stop() {
    m_changeCheck.cancel();
    m_scheduledRun.cancel();
    const bool was = m_active;
    m_active = false;
    m_applyingRemote = false;
    m_runInFlight = false;
    m_runAgain = false;
    m_fileKeyAuthorizationDenied = false;
    ++m_scheduleGeneration;
    if (was)
        Q_EMIT activeChanged(false);
}

void ToviCloudState::scheduleSync(bool option, std::optional<double> after) {
    if (!m_active)
        return;
    if (m_runInFlight) {
        m_runAgain = true;
        return;
    }
    m_scheduledRun.cancel();
    const qint64 generation = ++m_scheduleGeneration;
    m_scheduledRun = Clock::shared().after(after.value_or(0), [this, generation, option] {
        if (generation != m_scheduleGeneration || !m_active)
            return;
        runSync(option);
    }, this);
}

QString ToviCloudState::syncScope() const {
    const CryptoMgr &crypto = CryptoMgr::shared();
    const QString vault = crypto.currVeskId && !crypto.currVeskId->isEmpty() ? *crypto.currVeskId : QStringLiteral("unknown");
    const QString app = crypto.currAppId && !crypto.currAppId->isEmpty() ? *crypto.currAppId : QStringLiteral("unknown");
    return vault + u'.' + app;
}

void ToviCloudState::clearScopeState(const QString &scope) {
    Keychain::shared().removeEventually(QStringLiteral("cloud.sync.base.") + scope);
    PlainStore &plain = PlainStore::shared();
    plain.remove(QStringLiteral("cloud.version.") + scope);
    plain.remove(QStringLiteral("cloud.dirty.") + scope);
    plain.remove(QStringLiteral("cloud.materializedProfileIds.") + scope);
}

void ToviCloudState::noteLocalChange() {
    if (!m_active || m_applyingRemote)
        return;
    ++m_acceptedLocalChanges;
    m_changeCheck.cancel();
    m_changeCheck = Clock::shared().after(0, [this] { checkLocalChanges(); }, this);
}

} // namespace tovi

namespace tovi {

KeyMatch constantTimeEquals32(const QByteArray &a, const std::optional<QByteArray> &b) {
    if (!b || b->size() != 32)
        return KeyMatch::missing;
    if (a.size() != 32)
        return KeyMatch::different;
    unsigned char acc = 0;
    for (int i = 0; i < 32; ++i)
        acc |= static_cast<unsigned char>(a[i] ^ (*b)[i]);
    return acc == 0 ? KeyMatch::equal : KeyMatch::different;
}

std::optional<QByteArray> ToviCloudState::openKeyBox(const QByteArray &box, const QByteArray &nonce,
                                                     const QByteArray &senderPk, const QByteArray &recipientSk) {
    if (box.size() < qsizetype(crypto_box_MACBYTES) || nonce.size() != qsizetype(crypto_box_NONCEBYTES) ||
        senderPk.size() != qsizetype(crypto_box_PUBLICKEYBYTES) || recipientSk.size() != qsizetype(crypto_box_SECRETKEYBYTES))
        return std::nullopt;
    QByteArray plain(box.size() - qsizetype(crypto_box_MACBYTES), Qt::Uninitialized);
    const auto u = [](const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); };
    if (crypto_box_open_easy(reinterpret_cast<unsigned char *>(plain.data()), u(box), quint64(box.size()), u(nonce),
                             u(senderPk), u(recipientSk)) != 0)
        return std::nullopt;
    return plain;
}

std::optional<ToviCloudState::FileKeyMaterial> ToviCloudState::openFileKey(const MsgValue::Map &answer) {
    const std::optional<QByteArray> bytes = ToviAppDataAPI::binaryField(QStringLiteral("data_filekey"), answer);
    if (!bytes)
        return std::nullopt;
    const std::optional<MsgValue::Map> message = QV2FASvc::unpackMsgpackMap(*bytes);
    if (!message)
        return std::nullopt;
    const auto field = [&](const char *key) -> std::optional<QByteArray> {
        const MsgValue *v = MsgValue::find(*message, QString::fromLatin1(key));
        return v && v->asBytes() ? std::optional(*v->asBytes()) : std::nullopt;
    };
    const std::optional<QByteArray> sender = field("apEncPk");
    if (!sender)
        return std::nullopt;
    const CryptoMgr::Snapshot keys = CryptoMgr::shared().snapshot();
    if (constantTimeEquals32(*sender, keys.veskEncPk) != KeyMatch::equal) {
        m_fileKeyAuthorizationDenied = true;
        AppLogger::error(QStringLiteral("[ToviCloudState] AppData filekey sender is not the paired Vesk; re-pairing required"));
        AppState::shared().setCloudSyncWarning(QCoreApplication::translate(
            "ToviCloudState", "Vesk identity does not match the paired device. Log out and scan again."));
        m_showedRepairWarning = true;
        return std::nullopt;
    }
    const std::optional<QByteArray> box = field("encFileKey");
    const std::optional<QByteArray> nonce = field("nonceForKey");
    const std::optional<QByteArray> dataNonce = field("nonceForData");
    std::optional<QByteArray> key;
    if (box && nonce && dataNonce && keys.encSk)
        key = openKeyBox(*box, *nonce, *sender, *keys.encSk);
    if (!key || key->size() != qsizetype(crypto_secretbox_KEYBYTES) ||
        dataNonce->size() != qsizetype(crypto_secretbox_NONCEBYTES)) {
        if (key)
            sodium_memzero(key->data(), size_t(key->size()));
        AppLogger::error(QStringLiteral("[ToviCloudState] Failed to open AppData filekey"));
        return std::nullopt;
    }
    return FileKeyMaterial{*key, *dataNonce};
}

} // namespace tovi
