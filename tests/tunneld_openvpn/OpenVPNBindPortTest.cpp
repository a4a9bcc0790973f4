// openvpn runs as root: a configuration must not make it bind a privileged
// local port.
#include "openvpn/OpenVPNProvider.h"

#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::tunneld;

namespace {

// The directives under test follow a two-line preamble that makes the text a client configuration
// with a remote, so a refusal points at those directives. An empty result means the configuration
// was accepted.
std::optional<Error> validate(const QString &directives) {
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = QString::fromLatin1(kOpenVPNProviderId);
    p.providerConfiguration = {{"ovpn", "client\nremote vpn.example.net\n" + directives}};
    return OpenVPNProvider(DaemonOptions{}).validate(p);
}

TEST(OpenVPNBindPort, PrivilegedLocalPortsAreRefused) {
    struct Case {
        const char *directives;
        bool ok;
    };
    // An explicit lport outranks port for the local side, so lport 5353 with port 443 passes while
    // port 443 alone does not. Leading zeros leave a number decimal: 080 is 80 and is refused,
    // 05353 is 5353 and passes.
    const Case cases[] = {
        {"nobind\n", true},
        {"nobind\nport 443\n", true},
        {"", true},                    // binds 1194
        {"port 443\n", false},         // binds 443 too
        {"lport 53\n", false},
        {"lport 5353\nport 443\n", true},
        {"port 443\nbind\n", false},
        {"nobind\nlport 22\n", false}, // refused whatever comes after
        {"<connection>\nremote a.example.net\nlport 80\n</connection>\n", false},
        {"lport 080\n", false},
        {"port 53\n", false},
        // Only decimal numbers: a service name or another base could name any port.
        {"lport domain\n", false},
        {"lport 0x50\n", false},
        {"nobind\nport https\n", false},
        {"nobind\nrport 0x1bb\n", false},
        {"lport 70000\n", false},
        {"lport +5353\n", false},
        {"<connection>\nremote a.example.net\nlport ssh\n</connection>\n", false},
        {"nobind\nrport 443\n", true},
        {"lport 05353\n", true},
    };
    for (const Case &c : cases) {
        const auto e = validate(QString::fromLatin1(c.directives));
        EXPECT_EQ(!e.has_value(), c.ok) << c.directives << (e ? e->message().toStdString() : "");
        // A refusal has to speak of a port, otherwise a case could succeed because something
        // unrelated was refused.
        if (e)
            EXPECT_TRUE(e->message().contains("port")) << e->message().toStdString();
    }
}

TEST(OpenVPNBindPort, ClaimsTheDefaultRouteAndResolver) {
    // The protocol is empty here, so the claim has to come out the same without any configuration
    // to read.
    const auto claim = OpenVPNProvider(DaemonOptions{}).claim(TunnelProviderProtocol{});
    EXPECT_TRUE(claim.defaultRoute);
    EXPECT_TRUE(claim.resolver);
}

} // namespace
