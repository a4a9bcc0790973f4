/*
 * Checks the pairing handshake from the device name and request body to the parsed authorization
 * result and the paired identity. A QVPairingSelection drives both directions: it decides which
 * keys the request carries, and the parser accepts a grant only if it matches that same selection.
 * Result payloads start from donePayload() and are then varied, so a refused case differs from a
 * valid one in a known place.
 */
#include "companion/Msgpck.h"
#include "companion/QVAppAuthRequest.h"
#include "companion/QVAppAuthResult.h"

#include "support/ToviTest.h"

using namespace tovi;

namespace {

using Map = MsgValue::Map;
using List = MsgValue::List;

// n counts repetitions, not bytes: a two-byte character repeated 128 times takes 256 bytes.
QString repeat(const char *utf8, int n) { return QString::fromUtf8(utf8).repeated(n); }

// Leaves out ap_access, so cases that ask for two-factor access have to add it.
Map donePayload(const List &caps) {
    return Map{{"status", "done"}, {"app_id", "42"}, {"vesk_id", "v-7"}, {"user_nickname", "Ann"}, {"capabilities", caps}};
}

// The shape the parser accepts: full_access is false and "2fa" is the only scope.
Map twoFAAccess() { return Map{{"full_access", false}, {"scopes", List{"2fa"}}}; }

} // namespace

// ---------------------------------------------------------------------------
// Device name

TEST(PairingDeviceName, TrimsAndClampsAtCharacterBoundaries) {
    const QString flag = QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"); // one 8-byte character
    // Three 4-byte emoji held together by two 3-byte joiners: 18 bytes that count as one
    // character.
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
    struct Case {
        const char *name;
        QString in;
        QString out;
    };
    // The limit is 255 bytes of UTF-8, cut between whole characters. 250 letters plus the 8-byte
    // flag make 258, so the flag goes, and the "b" after it is dropped too although it would fit.
    // 247 plus 8 is exactly 255 and stays. 240 plus the 18-byte family is 258, which leaves 240.
    // An "e" with 301 combining marks is a single character of 603 bytes, so nothing is left and
    // the name falls back to "Tovi", as it does for blank input.
    const Case cases[] = {
        {"trimmed", "  Tovi mybox \n", "Tovi mybox"},
        {"tabs and line breaks", "\t\r\nTovi x\u2028", "Tovi x"},
        {"empty", "", "Tovi"},
        {"only white space", " \n\t ", "Tovi"},
        {"255 bytes whole", repeat("a", 255), repeat("a", 255)},
        {"256 bytes loses the last", repeat("a", 256), repeat("a", 255)},
        {"flag across the limit", repeat("a", 250) + flag + "b", repeat("a", 250)},
        {"flag just fits", repeat("a", 247) + flag + "b", repeat("a", 247) + flag},
        {"no shorter character after the cut", repeat("a", 250) + flag + "b", repeat("a", 250)},
        {"two-byte characters", repeat("\xC3\xA9", 128), repeat("\xC3\xA9", 127)},
        {"first character alone too long", repeat("e\xCC\x81", 1) + QString(300, QChar(0x301)), "Tovi"},
        {"joined emoji stays whole", repeat("a", 240) + family, repeat("a", 240)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString got = pairingDeviceName(c.in);
        EXPECT_EQ(got, c.out);
        // Measured in UTF-8, since QString's own size counts UTF-16 units and would hide an
        // overrun.
        EXPECT_LE(got.toUtf8().size(), 255);
    }
}

// ---------------------------------------------------------------------------
// Handshake body

TEST(AppAuthRequestBody, KeysFollowTheChosenPermissions) {
    // Different filler bytes, so that swapped keys would show.
    const QByteArray signPk(32, 's'), encPk(32, 'e');
    struct Case {
        QVPairingSelection sel;
        QStringList keys;
    };
    const QStringList base{"app_tag", "enc_pk", "name", "sign_pk"};
    const Case cases[] = {
        {{false, false}, base},
        {{true, false}, base + QStringList{"ap", "requested_scopes"}},
        {{false, true}, base + QStringList{"app_data"}},
        {{true, true}, base + QStringList{"ap", "app_data", "requested_scopes"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys.join(",").toStdString());
        const Map body = appAuthRequestBody(c.sel, signPk, encPk, "  Tovi box ");
        QStringList expected = c.keys;
        // The lists are compared by position, and appending to base breaks the order: "ap" belongs
        // before "app_tag".
        expected.sort();
        // Comparing the whole key list also catches a permission key that was not chosen.
        EXPECT_EQ(body.keys(), expected);
        EXPECT_EQ(body["sign_pk"], MsgValue(signPk));
        EXPECT_EQ(body["enc_pk"], MsgValue(encPk));
        EXPECT_EQ(body["app_tag"], MsgValue("tovi"));
        // The padded name passed in must come out trimmed, as pairingDeviceName() would give it.
        EXPECT_EQ(body["name"], MsgValue("Tovi box"));
        if (c.sel.readsTwoFA) {
            EXPECT_EQ(body["ap"], MsgValue(true));
            EXPECT_EQ(body["requested_scopes"], MsgValue(List{"2fa"}));
        }
        if (c.sel.syncsAppData) {
            EXPECT_EQ(body["app_data"], MsgValue(true));
        }
        // The general writer takes it as is.
        EXPECT_TRUE(Msgpck::pack(body));
    }
}

// ---------------------------------------------------------------------------
// Authorization result

TEST(QVAppAuthResultParse, AcceptsOnlyExactlyTheRequestedGrant) {
    const QVPairingSelection none{false, false}, twoFA{true, false}, sync{false, true}, both{true, true};
    // Takes the map by value, so the shared sso payload stays unchanged from case to case.
    auto with = [](Map m, const char *key, const MsgValue &v) {
        m.insert(key, v);
        return m;
    };
    auto without = [](Map m, const char *key) {
        m.remove(key);
        return m;
    };
    struct Case {
        const char *name;
        Map payload;
        QVPairingSelection sel;
        bool accepted;
    };
    const Map sso = donePayload({"sso"});
    const Map all = with(donePayload({"app_data", "sso", "ap"}), "ap_access", twoFAAccess());
    // A grant passes only with status "done", a non-empty string app_id, a vesk_id and a
    // user_nickname, which may be empty. The capabilities must be "sso" plus "ap" for two-factor
    // and "app_data" for sync, in any order, with none missing, extra or repeated. ap_access must
    // be there when two-factor was asked for and absent otherwise, where even a null value is
    // refused. Its full_access must be the boolean false: a missing key or the number 0 does not
    // count as false.
    const Case cases[] = {
        {"plain sso", sso, none, true},
        {"status pending", with(sso, "status", "pending"), none, false},
        {"no status", without(sso, "status"), none, false},
        {"status not a string", with(sso, "status", 1), none, false},
        {"empty nickname", with(sso, "user_nickname", ""), none, true},
        {"no nickname", without(sso, "user_nickname"), none, false},
        {"empty app id", with(sso, "app_id", ""), none, false},
        {"integer app id", with(sso, "app_id", 42), none, false},
        {"no vault id", without(sso, "vesk_id"), none, false},
        {"capability not asked for", donePayload({"sso", "ap"}), none, false},
        {"repeated capability", donePayload({"sso", "sso"}), none, false},
        {"capability not a string", donePayload({"sso", 1}), none, false},
        {"capabilities not a list", with(sso, "capabilities", "sso"), none, false},
        {"missing sso", donePayload({"app_data"}), sync, false},
        {"sync granted", donePayload({"app_data", "sso"}), sync, true},
        {"sync missing", sso, sync, false},
        {"all in any order", all, both, true},
        {"ap_access without two-factor asked", with(sso, "ap_access", Map{}), none, false},
        {"ap_access null without two-factor asked", with(sso, "ap_access", MsgValue()), none, false},
        {"two-factor granted", with(donePayload({"sso", "ap"}), "ap_access", twoFAAccess()), twoFA, true},
        {"two-factor without ap_access", donePayload({"sso", "ap"}), twoFA, false},
        {"full access", with(donePayload({"sso", "ap"}), "ap_access", Map{{"full_access", true}, {"scopes", List{"2fa"}}}),
         twoFA, false},
        {"full_access missing", with(donePayload({"sso", "ap"}), "ap_access", Map{{"scopes", List{"2fa"}}}), twoFA, false},
        {"full_access as 0", with(donePayload({"sso", "ap"}), "ap_access", Map{{"full_access", 0}, {"scopes", List{"2fa"}}}),
         twoFA, false},
        {"extra scope",
         with(donePayload({"sso", "ap"}), "ap_access", Map{{"full_access", false}, {"scopes", List{"2fa", "other"}}}),
         twoFA, false},
        {"no scopes", with(donePayload({"sso", "ap"}), "ap_access", Map{{"full_access", false}}), twoFA, false},
        {"ap_access not a map", with(donePayload({"sso", "ap"}), "ap_access", List{}), twoFA, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QVAppAuthResult::parse(c.payload, c.sel).has_value(), c.accepted);
    }
}

TEST(QVAppAuthResultParse, ResultCarriesTheFields) {
    const auto r = QVAppAuthResult::parse(
        [] {
            Map m = donePayload({"ap", "sso"});
            m.insert("ap_access", twoFAAccess());
            // An entry the parser does not use must not make it refuse the payload.
            m.insert("user_enc_pk", QByteArray(32, 'k')); // read by the pairing flow, not here
            return m;
        }(),
        {true, false});
    ASSERT_TRUE(r);
    // The payload listed "ap" before "sso", so equality must not depend on the order in which the
    // capabilities arrived.
    EXPECT_EQ(*r, (QVAppAuthResult{"42", "v-7", "Ann", {"sso", "ap"}}));
}

TEST(PairedAppIdentity, NeedsAnAppConnectionAndBothIds) {
    using P = std::optional<std::pair<QString, QString>>;
    // The ids come out in argument order. A missing id and an empty one are treated alike: either
    // gives no identity, as does a false last argument.
    EXPECT_EQ(pairedAppIdentity("v", "a", true), (P{{"v", "a"}}));
    EXPECT_EQ(pairedAppIdentity("v", "a", false), P{});
    EXPECT_EQ(pairedAppIdentity("", "a", true), P{});
    EXPECT_EQ(pairedAppIdentity("v", std::nullopt, true), P{});
    EXPECT_EQ(pairedAppIdentity("v", "", true), P{});
    EXPECT_EQ(pairedAppIdentity(std::nullopt, "a", true), P{});
}
