// Wrapped settings values and the three-way merge of the cloud profile list.
#include "companion/services/ToviCloudProfileCodec.h"
#include "companion/services/ToviCloudState.h"
#include "storage/Keychain.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimeZone>
#include <gtest/gtest.h>

namespace tovi {
namespace {

namespace Codec = ToviCloudProfileCodec;

// Checks the path a profile list takes between VPNProfile values and the bytes kept in the cloud:
// profiles become a JSON array, the array becomes key-sorted bytes, and those bytes become the
// "value" entry of a property list. The helpers build such lists, and the tests then unwrap,
// decode, merge or canonicalise them. Unwrapping reports bad input with an empty optional, whereas
// decoding and merging throw Failure. Merging compares base, local and remote lists by profile id,
// and a local change beats a remote one.
VPNProfile profile(int n, const QString &name, VPNProtocol proto = VPNProtocol::openVPN) {
    VPNProfile p;
    // Pads n to twelve decimal digits for the last UUID group, so 1 ends in 000000000001. Equal
    // numbers give equal ids, which makes profile(1, "A") and profile(1, "A2") two versions of one
    // profile.
    p.id = QUuid::fromString(QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QChar(u'0')));
    p.name = name;
    p.serverAddress = QStringLiteral("vpn%1.example.net").arg(n);
    p.protocolType = proto;
    p.rawConfig = QStringLiteral("client\nremote vpn%1.example.net\n").arg(n);
    // Keeps a decoded copy equal to a freshly built one, since comparisons of whole profiles
    // include this flag. withoutLegacyChoice produces the opposite case.
    p.hasExplicitLegacyCrypto = true;
    return p;
}

// The JSON goes in as bytes. The same JSON stored as text is refused by decodeProfiles.
QByteArray wrapJson(const QJsonArray &array) { return *settingsPlistWrap(sortedJSONData(array)); }

QByteArray wrap(const QList<VPNProfile> &list) {
    QJsonArray array;
    for (const VPNProfile &p : list)
        array.append(p.toJson());
    return wrapJson(array);
}

// The profile's JSON without an explicit legacy-crypto choice.
QJsonObject withoutLegacyChoice(const VPNProfile &p) {
    QJsonObject o = p.toJson();
    o.remove(QStringLiteral("allowLegacyCrypto"));
    return o;
}

// Decoding throws on bad input, so a broken list shows up as an exception here and not as an empty
// list of names. An absent list does give no names.
QStringList names(const std::optional<QByteArray> &wrapped) {
    QStringList out;
    for (const VPNProfile &p : Codec::decodeProfiles(wrapped))
        out << p.name;
    return out;
}

// ---- settingsPlistWrap / settingsPlistUnwrap

TEST(SettingsPlist, RoundTripsEveryValueType) {
    // A time in UTC with no fraction of a second, so equality does not hang on the machine's time
    // zone.
    const QDateTime when(QDate(2026, 3, 1), QTime(12, 30, 5), QTimeZone::utc());
    // Integers are given as qint64 because that is the type they come back as. The byte array
    // states its length of 3, since it starts with a NUL and would otherwise end up empty.
    const QVariant values[] = {QVariant(QStringLiteral("split")),
                               QVariant(QStringLiteral("ünïcode ✓")),
                               QVariant(QString()),
                               QVariant(true),
                               QVariant(false),
                               QVariant(qint64(42)),
                               QVariant(qint64(-7)),
                               QVariant(std::numeric_limits<qint64>::max()),
                               QVariant(2.5),
                               QVariant(QByteArray("\x00\x01\xff", 3)),
                               QVariant(QByteArray()),
                               QVariant(when),
                               QVariant(QVariantList{QStringLiteral("a"), qint64(1), QVariantList{}}),
                               QVariant(QVariantMap{{"k", QStringLiteral("v")}, {"n", QVariantMap{{"x", true}}}})};
    for (const QVariant &v : values) {
        const auto wrapped = settingsPlistWrap(v);
        ASSERT_TRUE(wrapped) << v.typeName();
        // These eight characters open a binary property list, so wrapping yields that format and
        // not XML.
        EXPECT_TRUE(wrapped->startsWith("bplist00")) << v.typeName();
        const auto back = settingsPlistUnwrap(*wrapped);
        ASSERT_TRUE(back) << v.typeName();
        EXPECT_EQ(*back, v) << v.typeName();
    }
    // Plain ints come back as 64-bit.
    EXPECT_EQ(settingsPlistUnwrap(*settingsPlistWrap(QVariant(5)))->toLongLong(), 5);
}

TEST(SettingsPlist, WrapRefusesTypesAPropertyListCannotHold) {
    EXPECT_FALSE(settingsPlistWrap(QVariant()));
    EXPECT_FALSE(settingsPlistWrap(QVariant(QUuid::createUuid())));
    // One unsupported element is enough to refuse the whole container, in a list here and in a map
    // below.
    EXPECT_FALSE(settingsPlistWrap(QVariant(QVariantList{QVariant()})));
    EXPECT_FALSE(settingsPlistWrap(QVariant(QVariantMap{{"k", QVariant(QUuid())}})));
    // The type is supported, but a null date names no moment that could be written.
    EXPECT_FALSE(settingsPlistWrap(QVariant(QDateTime())));
}

TEST(SettingsPlist, UnwrapGivesNothingForBadInput) {
    const QByteArray good = *settingsPlistWrap(QStringLiteral("x"));
    // This and the next two documents are well-formed XML with the wrong shape. Unwrapping needs a
    // dictionary at the root with an entry named "value".
    const QByteArray xmlNoValue = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>other</key><string>x</string></dict></plist>)";
    const QByteArray xmlArray = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><array><string>x</string></array></plist>)";
    const QByteArray xmlEmptyDict = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict/></plist>)";
    // A binary list ends in a 32-byte trailer that tells where its tables are. Cutting off 5 bytes
    // makes the reader take the trailer from the wrong place, and filling it with 0xff gives
    // impossible sizes and offsets.
    const struct {
        const char *what;
        QByteArray bytes;
    } cases[] = {{"empty", QByteArray()},
                 {"garbage", QByteArray("not a plist at all")},
                 {"bare magic", QByteArray("bplist00")},
                 {"truncated", good.left(good.size() - 5)},
                 {"bad trailer", good.left(good.size() - 32) + QByteArray(32, '\xff')},
                 {"root is a list", xmlArray},
                 {"empty dictionary", xmlEmptyDict},
                 {"no value entry", xmlNoValue},
                 {"root is a string", QByteArray(R"(<?xml version="1.0"?><plist version="1.0"><string>v</string></plist>)")}};
    for (const auto &c : cases)
        EXPECT_FALSE(settingsPlistUnwrap(c.bytes)) << c.what;
}

TEST(SettingsPlist, TextWithANulByte) {
    // A binary list from elsewhere may hold one; reading must not abort.
    const QByteArray fixture = QByteArray::fromBase64(
        "YnBsaXN0MDDRAQJVdmFsdWXRAwRRYWZhBgcICQoQAQAAAAD//yX//idABAAAAAAAAAlReEEACAsRFBYAAP////8r//////////////////////"
        "8AAAAAAAAAAAAAAQEAAAAAAAAACwAAAAAAAAAAAAAAAAAAADY=");
    // The returned value is not compared: the test passes this step if the call comes back at all.
    settingsPlistUnwrap(fixture);
    // Ours would cut it short, so it is refused rather than changed.
    EXPECT_FALSE(settingsPlistWrap(QString(QStringLiteral("a")) + QChar(u'\0') + QStringLiteral("b")));
}

TEST(SettingsPlist, ADictionaryKeyWithANulIsRefusedNotFatal) {
    // {"value": {"a\0...": ...}}: the library aborts when it walks such a key.
    const QByteArray nulKey = QByteArray::fromBase64(
        "YnBsaXN0MDDRAQJVdmFsdWXRBwRQYaIFBgcICQoQARP///////v//mNABAAAAHgAAAlRAEEACAsRFBYNHygxMjQAAAAAAAABAQAAAAAAAAAL"
        "AAAAAAAAAAAAAAAAAAAANg==");
    EXPECT_FALSE(settingsPlistUnwrap(nulKey));
    // The empty optional from unwrapping becomes a Failure one level up.
    EXPECT_THROW(ToviCloudProfileCodec::decodeProfiles(nulKey), ToviCloudProfileCodec::Failure);
    // The same check lets ordinary nested dictionaries through, and refuses a
    // table that points outside the data.
    const QVariantMap nested{{QStringLiteral("a"), QVariantMap{{QStringLiteral("b"), 1}}}};
    const QByteArray ok = *settingsPlistWrap(nested);
    // Guards against a key check so strict that it would turn away valid nested maps.
    EXPECT_EQ(settingsPlistUnwrap(ok), QVariant(nested));
    QByteArray broken = ok;
    // The trailer closes with that offset as an eight-byte big-endian number. Changing its lowest
    // byte to 0x7f makes it 127, beyond the end of this small list.
    broken[broken.size() - 1] = char(0x7f); // offset table far past the end
    EXPECT_FALSE(settingsPlistUnwrap(broken));
}

TEST(SettingsPlist, UnwrapReadsOtherPropertyListFormats) {
    const QByteArray xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>value</key><true/></dict></plist>)";
    // The dictionary is unpacked down to its "value" entry, so the result is the plain boolean and
    // not a map.
    EXPECT_EQ(settingsPlistUnwrap(xml), QVariant(true));
}

// ---- decodeProfiles

TEST(CloudProfileDecode, AbsentAndEmptyListsHaveNoProfiles) {
    EXPECT_TRUE(Codec::decodeProfiles(std::nullopt).isEmpty());
    EXPECT_TRUE(Codec::decodeProfiles(wrapJson({})).isEmpty());
}

TEST(CloudProfileDecode, KeepsStoredOrder) {
    // Ids and names are both in descending order, so any sorting during decoding would show.
    const auto got = Codec::decodeProfiles(wrap({profile(2, "B"), profile(1, "A")}));
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0], profile(2, "B"));
    EXPECT_EQ(got[1], profile(1, "A"));
}

TEST(CloudProfileDecode, InvalidInputsFail) {
    const VPNProfile a = profile(1, "A");
    QJsonObject noId = a.toJson();
    noId.remove(QStringLiteral("id"));
    QJsonObject badName = a.toJson();
    badName.insert(QStringLiteral("name"), 5);
    // The cases go inwards layer by layer: the property list, the type of its value, the JSON
    // syntax, the array, its items, their fields and finally unique ids. Each one is sound up to
    // the layer it tests; "value is text", for example, holds a correct profile array. A repeated
    // id fails even when both entries are identical.
    const struct {
        const char *what;
        QByteArray bytes;
    } cases[] = {
        {"not a plist", QByteArray("[]")},
        {"value is text", *settingsPlistWrap(QString::fromUtf8(sortedJSONData(QJsonArray{a.toJson()})))},
        {"value is a list", *settingsPlistWrap(QVariantList{})},
        {"value is not JSON", *settingsPlistWrap(QByteArray("[{"))},
        {"JSON object, not a list", *settingsPlistWrap(sortedJSONData(a.toJson()))},
        {"item not an object", wrapJson({QJsonValue(1)})},
        {"missing id", wrapJson({noId})},
        {"wrong type", wrapJson({badName})},
        {"duplicate identical ids", wrap({a, a})},
        {"duplicate ids", wrap({a, profile(1, "A2")})},
    };
    for (const auto &c : cases)
        EXPECT_THROW(Codec::decodeProfiles(c.bytes), Codec::Failure) << c.what;
}

// ---- merge

TEST(CloudProfileMerge, AllAbsentGivesNothing) {
    // With no list on any side there is nothing to write, which differs from a present list that
    // is empty.
    EXPECT_FALSE(Codec::merge(std::nullopt, std::nullopt, std::nullopt));
}

TEST(CloudProfileMerge, SingleProfileOutcomes) {
    // All three share one id and differ in name alone, so the name in the result tells which side
    // won.
    const VPNProfile B = profile(1, "base"), L = profile(1, "local"), R = profile(1, "remote");
    const std::optional<VPNProfile> none;
    // Local wins wherever it differs from the base, and a missing profile counts as a difference;
    // otherwise remote decides. With base, no local and a changed remote, the local deletion holds
    // and the profile is gone. With a changed local and no remote, the local edit brings it
    // through. An empty result means the merged list has no such profile, not that merge returned
    // nothing.
    const struct {
        const char *what;
        std::optional<VPNProfile> b, l, r;
        std::optional<QString> result;
    } cases[] = {
        {"added elsewhere", none, none, R, "remote"},
        {"added here", none, L, none, "local"},
        {"added on both sides", none, L, R, "local"},
        {"changed elsewhere", B, B, R, "remote"},
        {"deleted elsewhere", B, B, none, std::nullopt},
        {"changed here", B, L, B, "local"},
        {"deleted here", B, none, B, std::nullopt},
        {"changed on both sides", B, L, R, "local"},
        {"deleted here, changed elsewhere", B, none, R, std::nullopt},
        {"changed here, deleted elsewhere", B, L, none, "local"},
        {"deleted on both sides", B, none, none, std::nullopt},
    };
    // A missing profile becomes a present, empty list. That is why merge is expected to return a
    // value in every row, even when both sides deleted the profile.
    const auto list = [](const std::optional<VPNProfile> &p) {
        return wrap(p ? QList<VPNProfile>{*p} : QList<VPNProfile>{});
    };
    for (const auto &c : cases) {
        const auto merged = Codec::merge(list(c.b), list(c.l), list(c.r));
        ASSERT_TRUE(merged) << c.what;
        EXPECT_EQ(names(merged), c.result ? QStringList{*c.result} : QStringList{}) << c.what;
    }
}

TEST(CloudProfileMerge, AbsentListsCountAsEmpty) {
    // Measured against an empty base, the remote profile is an addition and is kept.
    const auto merged = Codec::merge(std::nullopt, std::nullopt, wrap({profile(1, "A")}));
    ASSERT_TRUE(merged);
    EXPECT_EQ(Codec::decodeProfiles(merged), QList<VPNProfile>{profile(1, "A")});
}

TEST(CloudProfileMerge, VisitsLocalThenRemoteThenBaseOrder) {
    const VPNProfile A = profile(1, "A"), A2 = profile(1, "A'"), B = profile(2, "B"), C = profile(3, "C");
    // Local order comes first. B is unchanged here but deleted remotely, so it drops out; A was
    // renamed here, so A' stays; then C follows as a remote addition. Starting from the remote or
    // base list would visit A before B, with the same names left at the end.
    const auto merged = Codec::merge(wrap({A, B}), wrap({B, A2}), wrap({A, C}));
    EXPECT_EQ(names(merged), QStringList({"A'", "C"}));
}

TEST(CloudProfileMerge, OutputIsSortedJsonInABinaryPlist) {
    const auto merged = Codec::merge(std::nullopt, wrap({profile(1, "A")}), std::nullopt);
    const auto json = settingsPlistUnwrap(*merged);
    ASSERT_TRUE(json);
    // Comparing bytes, not parsed JSON, pins down key order and spacing, so equal lists have equal
    // JSON text.
    EXPECT_EQ(json->toByteArray(), sortedJSONData(QJsonArray{profile(1, "A").toJson()}));
}

// Bad input has to stop the merge in each position. If an unreadable local list were taken as
// empty, every profile in the base would look deleted here and would vanish from the result.
TEST(CloudProfileMerge, AnyInvalidInputFailsTheWholeMerge) {
    const QByteArray good = wrap({profile(1, "A")});
    const QByteArray bad("garbage");
    EXPECT_THROW(Codec::merge(bad, good, good), Codec::Failure);
    EXPECT_THROW(Codec::merge(good, bad, good), Codec::Failure);
    EXPECT_THROW(Codec::merge(good, good, bad), Codec::Failure);
}

TEST(CloudProfileMerge, LocalTakesTheBaseLegacyChoiceBeforeComparing) {
    // The base chose the opposite of the protocol default. The local copy
    // carries no choice; without the carry-over it would read as a local
    // change and beat the rename.
    const QByteArray probe = wrapJson({withoutLegacyChoice(profile(1, "A"))});
    // Asks the decoder for the default, so the test does not depend on which value the protocol
    // currently has.
    const bool protocolDefault = Codec::decodeProfiles(probe).at(0).allowLegacyCrypto;
    VPNProfile base = profile(1, "A");
    base.allowLegacyCrypto = !protocolDefault;
    VPNProfile remote = base;
    remote.name = QStringLiteral("renamed elsewhere");
    const QByteArray local = wrapJson({withoutLegacyChoice(base)});
    // With the base's choice filled in, local equals base, so it counts as unchanged and the
    // remote rename goes through.
    const auto merged = Codec::merge(wrap({base}), local, wrap({remote}));
    const auto got = Codec::decodeProfiles(merged);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].name, QStringLiteral("renamed elsewhere"));
    // The result holds the base's choice, not the protocol default that the bare local copy would
    // decode to.
    EXPECT_EQ(got[0].allowLegacyCrypto, !protocolDefault);
}

TEST(CloudProfileMerge, RemoteWinsWhenLocalDiffersOnlyInTheExplicitFlag) {
    // The local copy carries no choice and decodes to the protocol default;
    // the base holds the same value as an explicit choice.
    const QByteArray local = wrapJson({withoutLegacyChoice(profile(1, "A"))});
    VPNProfile base = profile(1, "A");
    // Value and name now match the decoded local copy, which leaves the explicit flag as the sole
    // difference. If that counted as a local edit, local would win and the move to the new address
    // would be lost.
    base.allowLegacyCrypto = Codec::decodeProfiles(local).at(0).allowLegacyCrypto;
    VPNProfile remote = base;
    remote.serverAddress = QStringLiteral("moved.example.net");
    const auto merged = Codec::merge(wrap({base}), local, wrap({remote}));
    EXPECT_EQ(Codec::decodeProfiles(merged), QList<VPNProfile>{remote});
}

// ---- canonicalProfilesValue

TEST(CloudProfileCanonical, RewritesJsonSortedAndKeepsUnknownKeys) {
    // Keys are out of order at both levels, and the entry is no valid profile: its id is not a
    // UUID. Canonicalising therefore has to work on the JSON itself; going through VPNProfile
    // would fail or drop "future". Array items keep their order.
    const QByteArray messy = R"([ {"zeta": {"b": 1, "a": [true, null]}, "id": "x", "future": "kept"} ])";
    const auto canonical = ToviCloudState::canonicalProfilesValue(*settingsPlistWrap(messy));
    ASSERT_TRUE(canonical);
    EXPECT_EQ(settingsPlistUnwrap(*canonical)->toByteArray(),
              QByteArray(R"([{"future":"kept","id":"x","zeta":{"a":[true,null],"b":1}}])"));
    // Canonical input stays byte-equal.
    EXPECT_EQ(ToviCloudState::canonicalProfilesValue(canonical), canonical);
}

TEST(CloudProfileCanonical, LeavesUnreadableInputUnchanged) {
    EXPECT_FALSE(ToviCloudState::canonicalProfilesValue(std::nullopt));
    // In turn: no property list, text where bytes are needed, broken JSON, and JSON that is a
    // number and not a list. Each comes back byte for byte, with no exception and no empty result.
    const QByteArray inputs[] = {QByteArray("garbage"), *settingsPlistWrap(QStringLiteral("[]")),
                                 *settingsPlistWrap(QByteArray("[{")), *settingsPlistWrap(QByteArray("42"))};
    for (const QByteArray &in : inputs)
        EXPECT_EQ(ToviCloudState::canonicalProfilesValue(in), in);
}

} // namespace
} // namespace tovi
