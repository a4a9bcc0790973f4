// A self-hosted node's configuration text comes from a server the user set
// up, and what the app renders from it reaches the root daemon. The grammar,
// the scanners and the stats reader must never crash; a text the grammar
// accepts must render, in both route modes, to a text that the grammar and
// the daemon's parser accept again, and it must not lose its values when its
// private key is stripped or its peer block rendered again.
#include "CompanionFuzzApp.h"

#include "companion/CryptoMgr.h"
#include "nodes/HostedClientConfig.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/HostedWGConfig.h"
#include "platform/tunnel/WireGuardConfig.h"
#include "storage/Keychain.h"

#include <cstdio>
#include <cstdlib>

using namespace tovi;

namespace {

// A fixed device key, so that every run renders the same way.
const QString kDeviceKey = QStringLiteral("d1FmB3nXjAP0CTPN5yrQnzGc4Qb6N4ITlH8GrMfWNE4=");
constexpr qint64 kNodeId = 300;

// Names the failed check's line before it aborts, for whoever replays the input.
void check(bool ok, int line = __builtin_LINE()) {
    if (ok)
        return;
    std::fprintf(stderr, "hosted_config: check at line %d failed\n", line);
    std::abort();
}

void renderBothModes(const QString &text) {
    for (const bool sshOnly : {false, true}) {
        QString out;
        try {
            out = hostedClientConfig(text, kNodeId, sshOnly);
        } catch (const Error &) {
            std::abort(); // the text was accepted and the key is there
        }
        check(parseHostedWGConfig(out).has_value());
        check(interfacePrivateKey(out) == kDeviceKey);
        check(WireGuardConfig::parse(out).ok());
        // What the profile stores: the same without the key.
        const QString stored = stripPrivateKeyLines(out);
        check(parseHostedWGConfig(stored) == parseHostedWGConfig(out));
        check(!interfacePrivateKey(stored));
        check(isFullTunnelConfig(out) == !sshOnly);
    }
}

// The shared tunnel's peer block for this record, behind a bare interface.
void renderPeer(const HostedWGConfig &config) {
    const QString text = QStringLiteral("[Interface]\nPrivateKey = ") + kDeviceKey + QStringLiteral("\nAddress = 10.0.0.2/32\n\n[Peer]\n") +
                         renderHostedPeerLines(config).join(QLatin1Char('\n'));
    const auto again = parseHostedWGConfig(text);
    check(again.has_value());
    HostedWGConfig expected = config;
    expected.addresses = {QStringLiteral("10.0.0.2/32")};
    expected.keepalive = config.keepalive.value_or(25);
    check(*again == expected);
    check(WireGuardConfig::parse(text).ok());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::startCompanionFuzzApp();
    CryptoMgr::shared().currVeskId = QStringLiteral("V1");
    Keychain::shared().set(kDeviceKey.toUtf8(), hostedDeviceKeyPrefix + QStringLiteral("V1"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));

    const auto stats = parseWireGuardStats(text);
    for (auto it = stats.cbegin(); it != stats.cend(); ++it)
        check(it.key() == it.key().toLower());
    (void)hasIPv4OnlyDefaultRoute(text);
    const std::optional<QString> key = interfacePrivateKey(text);
    const QString stripped = stripPrivateKeyLines(text);

    const std::optional<HostedWGConfig> parsed = parseHostedWGConfig(text);
    if (!parsed) {
        // Whatever the grammar refuses, the renderer refuses too.
        try {
            (void)hostedClientConfig(text, kNodeId, false);
            std::abort();
        } catch (const Error &) {
        }
        return 0;
    }
    if (key)
        check(parseHostedWGConfig(QStringLiteral("[Interface]\nPrivateKey = ") + *key +
                                  QStringLiteral("\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = ") + *key)
                  .has_value());
    check(parseHostedWGConfig(stripped) == parsed);
    check(!interfacePrivateKey(stripped));
    renderBothModes(text);
    renderPeer(*parsed);
    return 0;
}
