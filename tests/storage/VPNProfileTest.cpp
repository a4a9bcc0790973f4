/*
 * Pins down how a VPN profile is read from and written to JSON, and what is worked out from its
 * raw config text. Codec tests start from baseObject(), change a few keys and pass the result to
 * fromJson(), often sending toJson() output through it again. Tests of derived values skip
 * decoding and build a profile with openVPN() or wireGuard(). The legacy-crypto tests follow a
 * pair of fields, the setting and whether it was explicit, through decoding, preserving and
 * merging. Table rows carry their input or a label into the failure message, so a broken row can
 * be found.
 */
#include "storage/VPNProfile.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace tovi;

namespace {

// Upper case matters here: uuidText() and toJson() are compared with this text after lower-case
// input, so a lower-case constant would fail those checks.
const QString kId = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");

// Leaves out allowLegacyCrypto, allowCertExpired, hostedNodeId and twoFAFileId on purpose: the
// defaults test needs them absent, so adding one here would change what it checks.
QJsonObject baseObject(const QString &proto = QStringLiteral("OpenVPN")) {
    return QJsonObject{{"id", kId},           {"name", "Office"},     {"serverAddress", "vpn.example.com"},
                       {"protocolType", proto}, {"isBuiltIn", false}, {"rawConfig", "client\n"}};
}

VPNProfile openVPN(const QString &raw) {
    VPNProfile p;
    // parseUUID() returns an optional that is dereferenced unchecked, so kId has to stay in the
    // strict form.
    p.id = *parseUUID(kId);
    p.protocolType = VPNProtocol::openVPN;
    p.rawConfig = raw;
    return p;
}

// Goes through openVPN() so that both builders share one id and differ in protocol alone.
VPNProfile wireGuard(const QString &raw) {
    VPNProfile p = openVPN(raw);
    p.protocolType = VPNProtocol::wireGuard;
    return p;
}

} // namespace

// Accepts the 36-character hyphenated form in either letter case. The row with '+' has the right
// length but a wrong separator, so a length check alone would not do. The all-zero UUID parses
// successfully, which means a null QUuid cannot serve as the sign of failure; the empty optional
// does.
TEST(UUIDText, StrictFormsOnly) {
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {"6F9619FF-8B86-D011-B42D-00C04FC964FF", true},
        {"6f9619ff-8b86-d011-b42d-00c04fc964ff", true},
        {"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", false},
        {"6F9619FF8B86D011B42D00C04FC964FF", false},
        {"6F9619FF-8B86-D011-B42D-00C04FC964F", false},
        {"6F9619FF-8B86-D011-B42D-00C04FC964FG", false},
        {"6F9619FF+8B86-D011-B42D-00C04FC964FF", false},
        {"00000000-0000-0000-0000-000000000000", true},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseUUID(QString::fromLatin1(c.text)).has_value(), c.ok) << c.text;
    EXPECT_EQ(uuidText(*parseUUID(QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff"))), kId);
}

// The default of allowLegacyCrypto depends on the protocol: true for OpenVPN, false for WireGuard.
// hasExplicitLegacyCrypto records whether the key was present, not what its value was.
TEST(VPNProfileCodec, DefaultsWhenOptionalKeysAbsent) {
    struct Case {
        const char *proto;
        bool legacy;
    } cases[] = {{"OpenVPN", true}, {"WireGuard", false}};
    for (const auto &c : cases) {
        const auto p = VPNProfile::fromJson(baseObject(QString::fromLatin1(c.proto)));
        ASSERT_TRUE(p) << c.proto;
        EXPECT_EQ(p->allowLegacyCrypto, c.legacy);
        EXPECT_FALSE(p->hasExplicitLegacyCrypto);
        EXPECT_FALSE(p->allowCertExpired);
        EXPECT_FALSE(p->hostedNodeId);
        EXPECT_FALSE(p->twoFAFileId);

        // Both Bools are written even when they hold defaults, while absent optional ids are left
        // out rather than written as null.
        const QJsonObject out = p->toJson();
        EXPECT_TRUE(out.contains("allowLegacyCrypto"));
        EXPECT_TRUE(out.contains("allowCertExpired"));
        EXPECT_FALSE(out.contains("hostedNodeId"));
        EXPECT_FALSE(out.contains("twoFAFileId"));
        // Writing the default made the key present, so the second read reports it as explicit
        // although the value is unchanged.
        const auto again = VPNProfile::fromJson(out);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->hasExplicitLegacyCrypto);
        EXPECT_EQ(again->allowLegacyCrypto, c.legacy);
    }
}

// Null takes the same path as a missing key instead of failing the type check; a number in
// allowCertExpired, by contrast, rejects the whole record.
TEST(VPNProfileCodec, NullMeansAbsentForOptionalKeys) {
    QJsonObject o = baseObject();
    o.insert("hostedNodeId", QJsonValue::Null);
    o.insert("twoFAFileId", QJsonValue::Null);
    o.insert("allowCertExpired", QJsonValue::Null);
    const auto p = VPNProfile::fromJson(o);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->hostedNodeId);
    EXPECT_FALSE(p->twoFAFileId);
    EXPECT_FALSE(p->allowCertExpired);
}

TEST(VPNProfileCodec, RoundTripKeepsEveryField) {
    QJsonObject o = baseObject(QStringLiteral("WireGuard"));
    o.insert("id", kId.toLower());
    // This is 2^53 + 1, which a double cannot hold: it would come back as 9007199254740992. The
    // check therefore fails if the id passes through a double anywhere.
    o.insert("hostedNodeId", QJsonValue(qint64(9007199254740993LL)));
    o.insert("twoFAFileId", "file-7");
    o.insert("allowCertExpired", true);
    o.insert("allowLegacyCrypto", true);
    o.insert("somethingElse", 5);
    // Serialising to text and parsing again covers the path of a stored document, where the large
    // integer must survive the parser too.
    const auto p = VPNProfile::fromJson(QJsonDocument::fromJson(QJsonDocument(o).toJson()).object());
    ASSERT_TRUE(p);
    EXPECT_EQ(*p->hostedNodeId, 9007199254740993LL);
    const QJsonObject out = p->toJson();
    EXPECT_EQ(out.value("id").toString(), kId);
    EXPECT_EQ(out.value("twoFAFileId").toString(), "file-7");
    // Unknown keys are tolerated on reading but not carried along, so a read followed by a write
    // loses them.
    EXPECT_FALSE(out.contains("somethingElse"));
    EXPECT_EQ(*VPNProfile::fromJson(out), *p);
}

// Each row spoils one key of an otherwise good record, so a rejection can be blamed on that key.
// Types are not coerced: the text "false" is no Bool, 1 is not true, and 1.5 or "12" is no node
// id. An optional key may be absent, but a wrong type in it still rejects the record.
TEST(VPNProfileCodec, RejectsBadRecords) {
    struct Case {
        const char *what;
        const char *key;
        QJsonValue value; // Undefined removes the key
    } cases[] = {
        {"missing isBuiltIn", "isBuiltIn", QJsonValue::Undefined},
        {"missing rawConfig", "rawConfig", QJsonValue::Undefined},
        {"lower-case protocol", "protocolType", "wireguard"},
        {"unknown protocol", "protocolType", "IPsec"},
        {"braced id", "id", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
        {"numeric name", "name", 3},
        {"string Bool", "isBuiltIn", "false"},
        {"number Bool", "allowCertExpired", 1},
        {"fractional node id", "hostedNodeId", 1.5},
        {"string node id", "hostedNodeId", "12"},
        {"numeric 2FA id", "twoFAFileId", 12},
    };
    for (const auto &c : cases) {
        QJsonObject o = baseObject();
        if (c.value.isUndefined())
            o.remove(c.key);
        else
            o.insert(c.key, c.value);
        // Declared inside the loop so that a reason left by an earlier row cannot satisfy the
        // check for this one.
        QString why;
        EXPECT_FALSE(VPNProfile::fromJson(o, &why)) << c.what;
        EXPECT_FALSE(why.isEmpty()) << c.what;
    }
    // A value that is not an object is refused as well, and the reason argument may be omitted.
    EXPECT_FALSE(VPNProfile::fromJson(QJsonValue("text")));
}

TEST(VPNProfileEquality, CodedFieldsOnlyAndHashOverId) {
    VPNProfile a = *VPNProfile::fromJson(baseObject());
    VPNProfile b = a;
    // This flag is not a JSON key of its own but follows from the presence of another, so equality
    // ignores it.
    b.hasExplicitLegacyCrypto = !a.hasExplicitLegacyCrypto;
    EXPECT_EQ(a, b);
    b.name = "Other";
    EXPECT_NE(a, b);
    // Profiles that differ in name may share a hash; what must hold is that equal profiles never
    // have different ones.
    EXPECT_EQ(qHash(a), qHash(b));
    // Restores the name first, so the next inequality can come from twoFAFileId alone.
    b = a;
    b.twoFAFileId = "";
    EXPECT_NE(a, b); // empty and absent differ
}

// No mode means there is nothing to ask for. Once auth-user-pass occurs, even in a comment, the
// mode is password unless a header names another. The header must start at '#' in the leading run
// of comments and blank lines; the first directive ends the search. The value loses its colons and
// outer blanks, so " ot:p " becomes "otp", but its letter case must match. A blank before the
// colon after the key also leaves the mode at password.
TEST(VPNProfileAuthMode, HeaderTable) {
    struct Case {
        const char *what;
        VPNProtocol proto;
        const char *raw;
        std::optional<VPNAuthMode> mode;
    } cases[] = {
        {"WireGuard never asks", VPNProtocol::wireGuard, "auth-user-pass\n", std::nullopt},
        {"no auth-user-pass", VPNProtocol::openVPN, "client\nremote a 1\n", std::nullopt},
        {"commented auth-user-pass counts", VPNProtocol::openVPN, "# auth-user-pass\n", VPNAuthMode::password},
        {"no header", VPNProtocol::openVPN, "client\nauth-user-pass\n", VPNAuthMode::password},
        {"otp header", VPNProtocol::openVPN, "#{\"password_mode\": \"otp\"}\nclient\nauth-user-pass\n",
         VPNAuthMode::otp},
        {"otp_pin header", VPNProtocol::openVPN, "#{\"password_mode\":\"otp_pin\"}\nauth-user-pass\n",
         VPNAuthMode::otpPin},
        {"pin after other comments and blank lines", VPNProtocol::openVPN,
         "# generated\n\n#{\"x\":1, \"password_mode\": \"pin\"}\nauth-user-pass\n", VPNAuthMode::pin},
        {"colons deleted and blanks trimmed", VPNProtocol::openVPN,
         "#{\"password_mode\": \" ot:p \"}\nauth-user-pass\n", VPNAuthMode::otp},
        {"header after first directive", VPNProtocol::openVPN,
         "client\n#{\"password_mode\": \"otp\"}\nauth-user-pass\n", VPNAuthMode::password},
        {"capitals", VPNProtocol::openVPN, "#{\"password_mode\": \"OTP\"}\nauth-user-pass\n",
         VPNAuthMode::password},
        {"blank before colon", VPNProtocol::openVPN, "#{\"password_mode\" : \"otp\"}\nauth-user-pass\n",
         VPNAuthMode::password},
        {"blank before hash", VPNProtocol::openVPN, " #{\"password_mode\": \"otp\"}\nauth-user-pass\n",
         VPNAuthMode::password},
        {"empty value", VPNProtocol::openVPN, "#{\"password_mode\": \"\"}\nauth-user-pass\n",
         VPNAuthMode::password},
        {"CR LF lines", VPNProtocol::openVPN, "#{\"password_mode\": \"pin\"}\r\nauth-user-pass\r\n",
         VPNAuthMode::pin},
    };
    for (const auto &c : cases) {
        VPNProfile p = openVPN(QString::fromUtf8(c.raw));
        // Replaces the protocol set by the builder, so the WireGuard row can carry OpenVPN text
        // and show that the protocol is decisive.
        p.protocolType = c.proto;
        EXPECT_EQ(p.authMode(), c.mode) << c.what;
    }
}

TEST(VPNProfileTunnelMode, WireGuardTable) {
    struct Case {
        const char *raw;
        TunnelMode mode;
        const char *label;
    } cases[] = {
        {"[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0\n", TunnelMode::full(), "Full Tunnel"},
        {"[Peer]\nAllowedIPs = 0.0.0.0/0\n", TunnelMode::fullIPv4Only(), "Full Tunnel (IPv4 only)"},
        {"AllowedIPs = 0.0.0.0/1, 128.0.0.0/1, ::/1, 8000::/1\n", TunnelMode::full(), "Full Tunnel"},
        {"AllowedIPs = ::/0\n", TunnelMode::split({"::/0"}), "Split Tunnel (1)"},
        {"[Peer]\nAllowedIPs = 0.0.0.0/0\n[Peer]\nAllowedIPs = ::/0\n", TunnelMode::full(), "Full Tunnel"},
        {"[Interface]\nAddress = 10.0.0.2/32\n", TunnelMode::split({}), "Split Tunnel"},
        {"allowedips=10.0.0.0/8,,192.168.0.0/16\n", TunnelMode::split({"10.0.0.0/8", "192.168.0.0/16"}),
         "Split Tunnel (2)"},
        {"ALLOWEDIPS = 10.0.0.0/8 , 10.0.0.0/8\n", TunnelMode::split({"10.0.0.0/8", "10.0.0.0/8"}),
         "Split Tunnel (2)"},
        {"# AllowedIPs = 0.0.0.0/0\n", TunnelMode::split({}), "Split Tunnel"},
    };
    for (const auto &c : cases) {
        const VPNProfile p = wireGuard(QString::fromUtf8(c.raw));
        EXPECT_EQ(p.tunnelMode(), c.mode) << c.raw;
        // The label shows the count in brackets, and leaves it out when the split list is empty.
        EXPECT_EQ(p.tunnelModeLabel(), QString::fromUtf8(c.label)) << c.raw;
    }
}

// redirect-gateway wins over any route lines, also inside an indented push. Unlike auth-user-pass,
// it does not count when commented out. A route without a usable mask is skipped rather than
// guessed, and route-ipv6 adds nothing to the list.
TEST(VPNProfileTunnelMode, OpenVPNTable) {
    struct Case {
        const char *raw;
        TunnelMode mode;
    } cases[] = {
        {"client\nroute 10.0.0.0 255.0.0.0\nredirect-gateway def1\n", TunnelMode::full()},
        {"  push \"redirect-gateway def1\"\n", TunnelMode::full()},
        {"# redirect-gateway def1\n", TunnelMode::split({})},
        {"route 10.0.0.0 255.0.0.0\nroute 192.168.1.0 255.255.255.0 10.8.0.1\n",
         TunnelMode::split({"10.0.0.0/8", "192.168.1.0/24"})},
        {"route 10.0.0.0\nroute 10.1.0.0 255.255.0\nroute-ipv6 2001:db8::/32\n", TunnelMode::split({})},
        {"client\nremote a 1194\n", TunnelMode::split({})},
    };
    for (const auto &c : cases)
        EXPECT_EQ(openVPN(QString::fromUtf8(c.raw)).tunnelMode(), c.mode) << c.raw;
}

TEST(VPNProfileTunnelMode, RoutePrefix) {
    struct Case {
        const char *mask;
        std::optional<QString> out;
    } cases[] = {
        {"255.0.0.0", "10.0.0.0/8"},     {"255.255.255.128", "10.0.0.0/25"}, {"255.0.255.0", "10.0.0.0/16"},
        {"255.255.0", std::nullopt},     {"255..0.0", std::nullopt},          {"256.0.0.0", std::nullopt},
        {"255.0.0.x", std::nullopt},     {"0.0.0.0", "10.0.0.0/0"},
        {"0255.255.0.000", "10.0.0.0/16"}, {"255.255.255.00000000128", "10.0.0.0/25"},
        {"0256.0.0.0", std::nullopt},    {"255.+1.0.0", std::nullopt},        {"255.255.99999999999.0", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(VPNProfile::routePrefix("10.0.0.0", QString::fromLatin1(c.mask)), c.out) << c.mask;
}

TEST(VPNProfileLegacyCrypto, PreservingAndMerge) {
    VPNProfile incoming = openVPN("x");
    incoming.allowLegacyCrypto = true; // protocol default, not explicit
    VPNProfile explicitLocal = incoming;
    explicitLocal.allowLegacyCrypto = false;
    explicitLocal.hasExplicitLegacyCrypto = true;

    // The empty entry is skipped and the local profile with the same id supplies its explicit
    // false, replacing the incoming default of true.
    auto out = VPNProfile::preservingLegacyCrypto(incoming, {std::nullopt, explicitLocal});
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->allowLegacyCrypto);
    EXPECT_TRUE(out->hasExplicitLegacyCrypto);

    VPNProfile other = explicitLocal;
    other.id = QUuid::createUuid();
    EXPECT_TRUE(VPNProfile::preservingLegacyCrypto(incoming, {other})->allowLegacyCrypto);
    EXPECT_FALSE(VPNProfile::preservingLegacyCrypto(std::nullopt, {explicitLocal}));

    // An explicit incoming value is kept, so the local false does not override it.
    VPNProfile explicitIncoming = incoming;
    explicitIncoming.hasExplicitLegacyCrypto = true;
    EXPECT_TRUE(VPNProfile::preservingLegacyCrypto(explicitIncoming, {explicitLocal})->allowLegacyCrypto);

    // The remote list decides which profiles exist: one known only locally is not added.
    EXPECT_TRUE(VPNProfile::mergeRemote({}, {explicitLocal}).isEmpty());
    VPNProfile stranger = incoming;
    stranger.id = QUuid::createUuid();
    VPNProfile dupLocal = explicitLocal;
    dupLocal.allowLegacyCrypto = true; // second occurrence of the id: ignored
    const auto merged = VPNProfile::mergeRemote({stranger, incoming}, {explicitLocal, dupLocal});
    ASSERT_EQ(merged.size(), 2);
    EXPECT_EQ(merged[0].id, stranger.id);
    EXPECT_FALSE(merged[0].hasExplicitLegacyCrypto);
    // False shows that the first local entry was used; dupLocal would have given true.
    EXPECT_FALSE(merged[1].allowLegacyCrypto);
    EXPECT_TRUE(merged[1].hasExplicitLegacyCrypto);
}

TEST(VPNProfileLegacyCrypto, ProviderConfigHelpers) {
    EXPECT_FALSE(withAllowLegacyCrypto({{"allowLegacyCrypto", true}}, true));
    // The text "false" converts to false, yet it still counts as a change because a real Bool is
    // wanted. That is why the stored type is checked as well as the value.
    auto changed = withAllowLegacyCrypto({{"allowLegacyCrypto", "false"}, {"k", 1}}, false);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->value("allowLegacyCrypto").typeId(), QMetaType::Bool);
    EXPECT_FALSE(changed->value("allowLegacyCrypto").toBool());
    EXPECT_EQ(changed->value("k").toInt(), 1);
    EXPECT_TRUE(withAllowLegacyCrypto({}, false)->contains("allowLegacyCrypto"));

    EXPECT_FALSE(needsLegacyCryptoDefault(std::nullopt, true));
    // With false as the second argument, nothing but a stored Bool false is enough; a missing
    // config, a missing key, true, or the text "false" all return true.
    EXPECT_TRUE(needsLegacyCryptoDefault(std::nullopt, false));
    EXPECT_TRUE(needsLegacyCryptoDefault(QVariantMap{}, false));
    EXPECT_TRUE(needsLegacyCryptoDefault(QVariantMap{{"allowLegacyCrypto", true}}, false));
    EXPECT_TRUE(needsLegacyCryptoDefault(QVariantMap{{"allowLegacyCrypto", "false"}}, false));
    EXPECT_FALSE(needsLegacyCryptoDefault(QVariantMap{{"allowLegacyCrypto", false}}, false));
}
