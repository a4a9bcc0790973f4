// What the companion WebSocket does with a frame's bytes: the attachment
// list, the file-list push and the dispatch of an opened envelope. Frames
// come from the network; nothing here may crash whatever they hold.
#include "base/Clock.h"
#include "base/Shared.h"
#include "companion/Msgpck.h"
#include "companion/WsMgr.h"
#include "platform/SystemLog.h"

#include <QCoreApplication>
#include <qcoro/qcorotask.h>

using namespace tovi;

namespace {
WsMgr *manager = nullptr;
}

// Outside the extern "C" function: GCC gives the coroutine lambda's parts
// one name twice there ("symbol ... is already defined").
static WsMgr::Link fuzzLink() {
    WsMgr::Link link;
    link.token = [] { return std::optional<QString>(QStringLiteral("tmp.1")); };
    link.sessionGeneration = [] { return qint64(0); };
    link.signingKeys = [] { return std::optional<std::pair<QByteArray, QByteArray>>(); };
    link.seal = [](const QString &, const QString &, const MsgValue::Map &body) { return Msgpck::pack(body); };
    link.open = [](QByteArray) -> QCoro::Task<std::optional<WsMgr::Opened>> { co_return std::nullopt; };
    link.decryptWithAccountKey = [](const QByteArray &b) -> std::optional<QByteArray> {
        if (b.startsWith('k'))
            return b.mid(1);
        return std::nullopt;
    };
    link.wsBaseURL = [] { return QString(); };
    link.logout = [] {};
    return link;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static QCoreApplication app(*argc, *argv);
    SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>());
    SharedInstances::install<Clock>(std::make_unique<ManualClock>());
    manager = &SharedInstances::install<WsMgr>(std::make_unique<WsMgr>(fuzzLink()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto &log = static_cast<MemorySystemLog &>(SystemLog::shared());
    log.clear();
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<QByteArray> raw = WsMgr::decodeRawList(bytes);

    // An opened envelope is a header and a body: take them from the input's
    // first map ("h", "b"), or the whole map as both.
    const auto top = Msgpck::unpackAs(bytes, Msgpck::Container::map);
    if (top) {
        const MsgValue::Map &m = *top->asMap();
        const MsgValue *h = top->find(QStringLiteral("h"));
        const MsgValue *b = top->find(QStringLiteral("b"));
        const MsgValue::Map header = h && h->asMap() ? *h->asMap() : m;
        const MsgValue::Map body = b && b->asMap() ? *b->asMap() : m;
        WsMgr::parseFileList(body);
        challengeEcho(body, QStringLiteral("tmp.1"));
        manager->dispatch(header, body, raw);
    }
    QCoreApplication::processEvents();
    static_cast<ManualClock &>(Clock::shared()).advance(1);
    return 0;
}
