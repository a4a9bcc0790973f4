// The WireGuard configuration parser sees outside text before a root daemon
// acts on it: it must never crash, and what it accepts must survive a round
// trip through its own output.
#include "platform/tunnel/WireGuardConfig.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto r = tovi::WireGuardConfig::parse(text);
    if (!r.ok())
        return 0;
    const QByteArray setconf = r.config->toWgSetconf();
    // Nothing that reaches `wg` may carry a forbidden key. Keys only: a
    // base64 value may spell one by chance.
    for (const QByteArray &line : setconf.split('\n')) {
        const QString key = QString::fromLatin1(line.left(line.indexOf('='))).trimmed();
        for (const QString &k : tovi::WireGuardConfig::forbiddenKeys())
            if (key.compare(k, Qt::CaseInsensitive) == 0)
                std::abort();
    }
    const auto again = tovi::WireGuardConfig::parse(r.config->toText());
    if (!again.ok() || !(*again.config == *r.config))
        std::abort();
    return 0;
}
