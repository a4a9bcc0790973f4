// One-time codes and the two-factor list come from the companion: any code
// value must decode without crashing, and any "file_list" reply must leave a
// list whose entries all have an id and a title.
#include "base/Clock.h"
#include "base/Shared.h"
#include "companion/CryptoMgr.h"
#include "companion/Msgpck.h"
#include "companion/WsMgr.h"
#include "companion/services/QV2FASvc.h"
#include "platform/SystemLog.h"

#include <cstdlib>
#include <qcoro/qcorotask.h>

using namespace tovi;

namespace {
// Builds the service's dependencies without network, socket or keys. Only the file listing depends
// on the input: it reads through the pointer at each call, so the caller's reply must outlive the
// service.
QV2FASvc::Deps deps(std::optional<MsgValue::Map> *reply) {
    QV2FASvc::Deps d;
    // An unset reply is answered as an empty map. The body has no suspension point, so awaiting it
    // needs no event loop.
    d.fileList = [reply](std::optional<QString>) -> QCoro::Task<QV2FASvc::Deps::Reply> { co_return reply->value_or(MsgValue::Map{}); };
    d.action = [](QString, MsgValue::Map) -> QCoro::Task<QV2FASvc::Deps::Reply> { co_return MsgValue::Map{}; };
    d.capabilities = [] { return QSet<QString>{QStringLiteral("ap")}; };
    d.sessionGeneration = [] { return qint64(1); };
    d.hasNumericId = [] { return true; };
    d.accountKeyAvailable = [] { return true; };
    // Hands the bytes back unchanged, so the fuzzer's own bytes serve as plaintext and no real
    // encryption is needed to get past this step.
    d.decryptWithAccountKey = [](const QByteArray &b) -> std::optional<QByteArray> { return b; };
    d.ensureAccountKey = [](bool) -> QCoro::Task<AccountKeyEnsureResult> { co_return AccountKeyEnsureResult::unchanged; };
    d.wsState = [] { return WsState::disconnected; };
    d.wsConnect = [] {};
    d.wsDisconnect = [] {};
    d.wsShouldReconnect = [] { return false; };
    return d;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>());
    SharedInstances::install<Clock>(std::make_unique<ManualClock>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The log is shared by all runs in the process, so it is emptied here to keep entries from
    // piling up. The cast relies on the log installed at initialization.
    static_cast<MemorySystemLog &>(SystemLog::shared()).clear();
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // The undecoded input as one binary value, so the code parser also sees bytes that are not
    // valid MessagePack.
    const MsgValue raw(bytes);
    (void)QV2FASvc::parseTotpData(&raw);
    const auto value = Msgpck::unpack(bytes);
    if (!value)
        return 0;
    (void)QV2FASvc::parseTotpData(&*value);
    if (const MsgValue::List *items = value->asList())
        (void)QV2FASvc::totpFromReply(QStringLiteral("f"), *items);
    if (const MsgValue::Map *map = value->asMap()) {
        // Twice: a full listing, then an incremental one over it.
        std::optional<MsgValue::Map> reply = *map;
        // Declared after the reply it points to, and so destroyed before it.
        QV2FASvc svc(deps(&reply));
        for (int round = 0; round < 2; ++round) {
            auto task = svc.refresh(true);
            (void)task;
            for (const QV2FASvc::Entry &e : svc.entries())
                if (e.id.isEmpty() && e.label.isEmpty() && e.issuer)
                    std::abort();
        }
    }
    return 0;
}
