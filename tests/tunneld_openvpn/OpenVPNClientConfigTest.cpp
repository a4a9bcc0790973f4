/*
 * Checks how a user's profile becomes the configuration handed to openvpn, and how DNS servers,
 * pushed options, certificate dates and routes are read around it. The configuration tests send a
 * profile through build() and look the result up again with named(), which parses the generated
 * text, so they judge what openvpn would read and not how it is laid out. The remaining tests call
 * the helper functions directly with directives, log lines or ip output. No openvpn process,
 * network or stored certificate is needed, because certificates are made in memory relative to the
 * current time.
 */
#include "openvpn/OpenVPNClientConfig.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

using namespace tovi;
using namespace tovi::openvpn;

namespace {

// Interface name and socket path are fixed here because tests compare the generated dev and
// management arguments with these exact strings. The result may hold a failure instead of text, so
// callers check that before they look up directives.
ClientConfig build(const QString &ovpn, bool legacy = false) {
    ClientConfigInput in;
    in.ovpn = ovpn;
    in.ifname = "tovi0";
    in.managementSocket = "/run/tovi-tunneld/0-x/mgmt.sock";
    in.allowLegacyCrypto = legacy;
    return buildClientConfig(in);
}

// Uses parse() and not check(), since the generated text holds management and providers directives
// that check() refuses in a profile. Matches keep their order in the text. On an empty list
// value(0) gives a default directive, so a comparison of arguments fails without reading out of
// bounds.
QList<OpenVPNDirective> named(const ClientConfig &c, const QString &name) {
    QList<OpenVPNDirective> out;
    for (const OpenVPNDirective &d : OpenVPNDirectives::parse(c.text).directives)
        if (d.name == name)
            out.append(d);
    return out;
}

// A self-signed certificate valid from now+`fromDays` to now+`toDays`.
QString makeCert(long fromDays, long toDays) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    // The version field counts from zero, so 2 stands for an X.509 v3 certificate.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // The adjustment is in seconds from now and may be negative: -60 days becomes -5184000 and
    // puts the start in the past.
    X509_gmtime_adj(X509_getm_notBefore(x), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), toDays * 86400);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("test"), -1, -1, 0);
    // Issuer and subject are the same name and the key signs itself. Signing comes last because
    // the signature covers the fields set above; a later change would invalidate it.
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO, so the text is copied before BIO_free releases it.
    QString pem = QString::fromLatin1(data, len);
    BIO_free(bio);
    X509_free(x);
    EVP_PKEY_free(key);
    return pem;
}

} // namespace

TEST(OpenVPNClientConfig, AddsTheDaemonsOwnDirectivesAndDropsTheProfilesVersions) {
    // The interface gets the daemon's name, and the device type from "dev tap" has to survive in
    // dev-type, because openvpn cannot tell tun from tap by a name like tovi0.
    ClientConfig c = build("client\ndev tap\nverb 11\nmute 5\nauth-retry nointeract\nblock-outside-dns\nremote vpn.example 1194\n<ca>\nCA\n</ca>\n");
    ASSERT_FALSE(c.failure) << c.failure->message.toStdString();
    EXPECT_EQ(named(c, "dev").value(0).args, QStringList{"tovi0"});
    EXPECT_EQ(named(c, "dev-type").value(0).args, QStringList{"tap"});
    EXPECT_EQ(named(c, "verb").size(), 1);
    // The profile asked for verb 11, yet a single verb 3 remains.
    EXPECT_EQ(named(c, "verb").value(0).args, QStringList{"3"});
    EXPECT_TRUE(named(c, "mute").isEmpty());
    EXPECT_TRUE(named(c, "block-outside-dns").isEmpty());
    EXPECT_EQ(named(c, "auth-retry").value(0).args, QStringList{"interact"});
    EXPECT_EQ(named(c, "management").value(0).args, (QStringList{"/run/tovi-tunneld/0-x/mgmt.sock", "unix"}));
    for (const char *flag : {"management-client", "management-hold", "management-query-passwords"})
        EXPECT_EQ(named(c, flag).size(), 1) << flag;
    EXPECT_EQ(named(c, "remote").value(0).args, (QStringList{"vpn.example", "1194"}));
    EXPECT_EQ(named(c, "ca").value(0).inlineText(), "CA\n");
    EXPECT_EQ(named(c, "dev-type").size(), 1);
    // A numbered device is reduced to its type: tun3 yields dev-type "tun". The count runs over
    // the raw text, so it also relies on arguments being written in double quotes.
    EXPECT_EQ(build("client\ndev tun3\n").text.count("dev-type \"tun\""), 1);
}

TEST(OpenVPNClientConfig, RefusesWhatThePolicyRefusesWithParseCodes) {
    // A refused directive and a profile of nothing but blanks give different codes, so callers can
    // tell a bad profile from an absent one. After the refusal the text is empty, which leaves
    // nothing that could be started by mistake.
    ClientConfig refused = build("client\nup /bin/sh\n");
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->code, ConfigParseFailed);
    EXPECT_TRUE(refused.failure->message.contains("\"up\""));
    EXPECT_TRUE(refused.text.isEmpty());
    ClientConfig empty = build("  \n");
    ASSERT_TRUE(empty.failure);
    EXPECT_EQ(empty.failure->code, ConfigMissing);
}

TEST(OpenVPNClientConfig, StrictCryptoRefusesLegacyCiphersAndWeakCertificates) {
    // Strict mode thins out a list and removes single choices: of the three data-ciphers only
    // AES-256-GCM stays, while cipher and data-ciphers-fallback vanish entirely. The lower-case
    // bf-cbc shows that the comparison ignores case. The profile's tls-cert-profile is replaced
    // and not merely joined by a second one, hence the size check.
    ClientConfig c = build("client\ncipher BF-CBC\ndata-ciphers AES-256-GCM:BF-CBC:DES-EDE3-CBC\ndata-ciphers-fallback bf-cbc\n"
                           "tls-cert-profile legacy\n");
    ASSERT_FALSE(c.failure);
    EXPECT_TRUE(named(c, "cipher").isEmpty());
    EXPECT_TRUE(named(c, "data-ciphers-fallback").isEmpty());
    EXPECT_EQ(named(c, "data-ciphers").value(0).args, QStringList{"AES-256-GCM"});
    ASSERT_EQ(named(c, "tls-cert-profile").size(), 1);
    EXPECT_EQ(named(c, "tls-cert-profile").value(0).args, QStringList{"preferred"});
    EXPECT_TRUE(named(c, "providers").isEmpty());
}

TEST(OpenVPNClientConfig, LegacyCryptoLoadsTheLegacyProviderAndKeepsTheProfilesChoices) {
    // With legacy crypto allowed, the builder itself adds the providers line that a profile may
    // not contain. The certificate profile falls back to legacy only because this text names none.
    ClientConfig c = build("client\ncipher BF-CBC\ntls-cipher DEFAULT\n", true);
    ASSERT_FALSE(c.failure);
    EXPECT_EQ(named(c, "cipher").value(0).args, QStringList{"BF-CBC"});
    EXPECT_EQ(named(c, "providers").value(0).args, (QStringList{"legacy", "default"}));
    EXPECT_EQ(named(c, "tls-cert-profile").value(0).args, QStringList{"legacy"});
    EXPECT_EQ(named(c, "tls-cipher").size(), 1);
    EXPECT_EQ(named(c, "tls-cipher").value(0).args, QStringList{"DEFAULT"});
    // An explicit choice wins over that fallback, even a stricter one.
    ClientConfig d = build("client\ntls-cert-profile suiteb\n", true);
    EXPECT_EQ(named(d, "tls-cert-profile").value(0).args, QStringList{"suiteb"});
}

TEST(OpenVPNClientConfig, LegacyCipherNames) {
    for (const char *n : {"BF-CBC", "bf-cbc", "DES-CBC", "DES-EDE3-CBC", "CAST5-CBC", "RC2-CBC", "SEED-CBC", "IDEA-CBC", "DESX-CBC"})
        EXPECT_TRUE(isLegacyCipher(n)) << n;
    // BFX guards against matching a bare prefix, and AES-128-CBC against treating CBC mode as such
    // as legacy.
    for (const char *n : {"AES-256-GCM", "CHACHA20-POLY1305", "AES-128-CBC", "BFX"})
        EXPECT_FALSE(isLegacyCipher(n)) << n;
}

TEST(OpenVPNClientConfig, ReadsPushedOptionsFromTheLog) {
    const QString line = "PUSH: Received control message: 'PUSH_REPLY,redirect-gateway def1,dhcp-option DNS 10.8.0.1,"
                         "route-gateway 10.8.0.1,topology subnet,ping 10,ifconfig 10.8.0.2 255.255.255.0,peer-id 0'";
    // The seven entries are what follows PUSH_REPLY, split at commas. The keyword itself and the
    // closing quote must not leak in, which the first and last entries check.
    const QStringList o = pushedOptionsFromLog(line);
    ASSERT_EQ(o.size(), 7);
    EXPECT_EQ(o[0], "redirect-gateway def1");
    EXPECT_EQ(o[1], "dhcp-option DNS 10.8.0.1");
    EXPECT_EQ(o.last(), "peer-id 0");
    EXPECT_TRUE(pushedOptionsFromLog("Initialization Sequence Completed").isEmpty());
}

TEST(OpenVPNClientConfig, CollectsDnsFromOptionsAndDirectives) {
    DnsSettings d = dnsFromOptions({"dhcp-option DNS 10.8.0.1", "dhcp-option DNS6 fd00::53", "dhcp-option DNS 10.8.0.1",
                                    "dhcp-option DOMAIN corp.example", "dhcp-option DOMAIN-SEARCH a.example b.example",
                                    "dns server 0 address 192.0.2.53:53 [2001:db8::53]:53", "dns search-domain lab.test",
                                    "dhcp-option DNS not-an-address", "dhcp-option DOMAIN bad;name", "route 10.0.0.0 255.0.0.0"});
    EXPECT_EQ(d.servers, (QStringList{"10.8.0.1", "fd00::53", "192.0.2.53", "2001:db8::53"}));
    EXPECT_EQ(d.search, (QStringList{"corp.example", "a.example", "b.example", "lab.test"}));
    // The DNS line inside the ca block is block text and must not add 1.1.1.1.
    auto parsed = OpenVPNDirectives::check("client\ndhcp-option DNS 10.9.0.1\n<ca>\ndhcp-option DNS 1.1.1.1\n</ca>\n");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(dnsFromDirectives(parsed.directives).servers, QStringList{"10.9.0.1"});
    EXPECT_TRUE(dnsFromOptions({}).isEmpty());
}

TEST(OpenVPNClientConfig, ExpiredCertificatesRefuseTheStartOnlyWhenTheProfileAllowsThem) {
    const QString valid = makeCert(-1, 30);
    const QString expired = makeCert(-60, -30);
    const QString future = makeCert(10, 40);
    // Wraps the PEM text in an inline block, the form in which certificates reach the date check.
    auto dirs = [](const QString &tag, const QString &pem) {
        return OpenVPNDirectives::check("client\n<" + tag + ">\n" + pem + "</" + tag + ">\n").directives;
    };
    EXPECT_FALSE(checkCertificateDates(dirs("ca", valid), true));
    EXPECT_FALSE(checkCertificateDates(dirs("ca", expired), false)); // openvpn refuses it by itself
    // The valid certificate stands first, so this passes only if the check reads on through the
    // whole block.
    auto e = checkCertificateDates(dirs("ca", valid + expired), true);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, CertificateRefused);
    EXPECT_TRUE(e->message.contains("expired"));
    // Not yet valid counts like expired, and extra-certs is examined as well as ca.
    EXPECT_TRUE(checkCertificateDates(dirs("extra-certs", future), true));
    // The client's own certificate is the server's to judge.
    EXPECT_FALSE(checkCertificateDates(dirs("cert", expired), true));
}

TEST(OpenVPNClientConfig, PullFiltersDecideWhichPushesCount) {
    auto dirs = OpenVPNDirectives::check("client\npull-filter accept \"dhcp-option DNS 10.\"\n"
                                         "pull-filter ignore \"dhcp-option DNS\"\npull-filter reject \"route \"\n").directives;
    const QStringList pushed{"dhcp-option DNS 10.8.0.1", "dhcp-option DNS 192.0.2.1", "route 10.0.0.0 255.0.0.0",
                             "redirect-gateway def1"};
    EXPECT_EQ(acceptedPushes(pushed, dirs), (QStringList{"dhcp-option DNS 10.8.0.1", "redirect-gateway def1"}));
    EXPECT_EQ(acceptedPushes(pushed, {}), pushed);
    EXPECT_TRUE(refusesPushedDns(OpenVPNDirectives::check("client\nroute-nopull\n").directives));
    // Filters that turn away some DNS servers are not a general refusal, as this list still
    // accepts those starting with 10.
    EXPECT_FALSE(refusesPushedDns(dirs));
}

TEST(OpenVPNClientConfig, ReadsRouteDestinationsFromIpOutput) {
    const QByteArray v4 = "0.0.0.0/1 via 198.19.200.1 \n128.0.0.0/1 via 198.19.200.1 \n198.19.200.0/24 proto kernel scope link src 198.19.200.2 \n";
    EXPECT_EQ(routeDestinations(v4), (QStringList{"0.0.0.0/1", "128.0.0.0/1", "198.19.200.0/24"}));
    // Two /1 routes together cover the whole IPv4 space, so they count as a full tunnel without a
    // default route.
    EXPECT_TRUE(fullTunnelFromRoutes(routeDestinations(v4), {}).ipv4);
    // A leading route type such as unicast is skipped, and the blank line adds no entry.
    EXPECT_EQ(routeDestinations("unicast default via fd00::1 metric 1024 pref medium\n\n"), QStringList{"default"});
    EXPECT_TRUE(routeDestinations("").isEmpty());
}

TEST(OpenVPNClientConfig, PassesPeerInfoVariablesThrough) {
    // UV_ variables reach openvpn unchanged, whereas LD_PRELOAD, which would influence the
    // process, fails the build.
    ClientConfig c = build("client\nsetenv UV_ID abc123\npush-peer-info\nremote vpn.example 1194\n<ca>\nCA\n</ca>\n");
    ASSERT_FALSE(c.failure) << c.failure->message.toStdString();
    EXPECT_EQ(named(c, "setenv").value(0).args, (QStringList{"UV_ID", "abc123"}));
    EXPECT_TRUE(build("client\nsetenv LD_PRELOAD /x.so\nremote vpn.example 1194\n").failure);
}

TEST(OpenVPNClientConfig, LeavesOutWhatOpenVPNWouldStumbleOver) {
    // openvpn exits at start when the account of user/group does not exist,
    // and refuses Windows-only options on Linux.
    ClientConfig c = build("client\nremote vpn.example 1194\nuser nobody\ngroup openvpn\nroute-method exe\nmax-routes 200\n"
                           "setenv opt block-outside-dns\nca ca.crt\n<ca>\nCA\n</ca>\n");
    ASSERT_FALSE(c.failure) << c.failure->message.toStdString();
    // The setenv entry is in this list because "setenv opt" is unwrapped to the option behind it,
    // and that option is then left out too.
    for (const char *gone : {"user", "group", "route-method", "max-routes", "block-outside-dns", "setenv"})
        EXPECT_TRUE(named(c, gone).isEmpty()) << gone;
    // The block wins over the ca line naming a file, so exactly one ca remains and it is inline.
    ASSERT_EQ(named(c, "ca").size(), 1);
    EXPECT_TRUE(named(c, "ca")[0].isInline);
}
