/*
 * Checks the MessagePack reader, the two writers and the typed readers by comparing MsgValue
 * trees, exact bytes and log lines. The suite tests turn each JSON case into the MsgValue that one
 * of its encodings stands for, then hold the reader and the sorted writer to it; the later tests
 * use their own tables of hex text. The sorted writer is reached through _packVal, packSorted and
 * packArray, the general one through pack, and they differ on null and on some header widths.
 * Refusals show both as an absent result and as lines in the shared system log, so tests with
 * several refusals clear that log in between.
 */
#include "companion/Msgpck.h"

#include "support/ToviTest.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace tovi;

namespace tovi {
// Readable values in failure messages.
inline void PrintTo(const MsgValue &v, std::ostream *os) { *os << describe(v).toStdString(); }
} // namespace tovi

namespace {

using Map = MsgValue::Map;
using List = MsgValue::List;

// Bytes may be parted by dashes or by spaces: "d0-df" and "d0 df" both give the two bytes D0 DF.
QByteArray hex(const char *h) { return QByteArray::fromHex(QByteArray(h).replace('-', "").replace(' ', "")); }
// Comparing dumps rather than byte arrays makes a failed check print readable hex. An absent
// result becomes "none", which no hex dump can equal, so it is never mistaken for empty bytes.
std::string hexOf(const std::optional<QByteArray> &b) { return b ? b->toHex(' ').toStdString() : "none"; }
std::string hexOf(const QByteArray &b) { return b.toHex(' ').toStdString(); }

// The open is checked with EXPECT because ASSERT cannot be used in a function that returns a
// value. A file that fails to open is recorded as a failure and then yields an empty object.
QJsonObject loadSuite() {
    QFile f(TOVI_SOURCE_DIR "/tests/companion/vectors/msgpack-test-suite.json");
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(f.readAll()).object();
}

// A plain JSON value inside a container case: whole numbers are read the way
// their one-byte encodings in the suite are.
MsgValue fromJson(const QJsonValue &j) {
    if (j.isNull())
        return {};
    if (j.isBool())
        return j.toBool();
    if (j.isDouble()) {
        const double d = j.toDouble();
        // JSON has one number type, so the sign picks the kind: 5 becomes an unsigned 5 and -1 a
        // signed -1, as the reader gives for the bytes 05 and FF. A fraction would be cut off, 2.5
        // giving 2, so this only suits whole numbers.
        return d >= 0 ? MsgValue(quint64(d)) : MsgValue(qint64(d));
    }
    if (j.isString())
        return j.toString();
    if (j.isArray()) {
        List l;
        for (const auto &e : j.toArray())
            l.append(fromJson(e));
        return l;
    }
    // Objects are what remains after the tests above. Values are converted recursively, so lists
    // and maps can nest to any depth the case has.
    Map m;
    const QJsonObject o = j.toObject();
    for (auto it = o.begin(); it != o.end(); ++it)
        m.insert(it.key(), fromJson(it.value()));
    return m;
}

// The value of a suite case, of the kind that `encoding`'s header names.
// None for extension and timestamp cases.
std::optional<MsgValue> caseValue(const QJsonObject &c, const QByteArray &encoding) {
    // The reader gives none for these kinds, so the absent value is itself the expected result in
    // the reading test, while the writing test has nothing to pack and skips them.
    if (c.contains("timestamp") || c.contains("ext"))
        return std::nullopt;
    if (c.contains("nil"))
        return MsgValue();
    if (c.contains("bool"))
        return MsgValue(c["bool"].toBool());
    // The JSON holds the binary value as hex text, so it is decoded here, unlike a "string" case,
    // whose text is the value.
    if (c.contains("binary"))
        return MsgValue(hex(c["binary"].toString().toLatin1()));
    if (c.contains("string"))
        return MsgValue(c["string"].toString());
    if (c.contains("array"))
        return fromJson(c["array"]);
    if (c.contains("map"))
        return fromJson(c["map"]);
    // A number case can list integer and float encodings side by side, so the JSON alone does not
    // settle the kind; the first byte of the encoding does. The encoding must therefore not be
    // empty.
    const quint8 h = quint8(encoding[0]);
    // A double holds whole numbers exactly only up to 2^53, so larger ones come as text in
    // "bignum". Read as a double, 9223372036854775807 would turn into 9223372036854775808. A
    // missing key gives an empty string, and "number" is used instead.
    const QString big = c["bignum"].toString();
    const double number = c["number"].toDouble();
    if (h == 0xCA)
        return MsgValue(float(number));
    if (h == 0xCB)
        return MsgValue(number);
    // Headers 00 to 7F hold the value themselves and CC to CF introduce unsigned integers of 1, 2,
    // 4 and 8 bytes. For example, CC 80 gives an unsigned 128.
    if (h <= 0x7F || (h >= 0xCC && h <= 0xCF))
        return MsgValue(big.isEmpty() ? quint64(number) : big.toULongLong());
    // The remaining number headers are the signed ones: D0 to D3, and E0 to FF for -32 to -1. A
    // positive number under such a header stays signed, so D0 05 is expected as a signed 5.
    return MsgValue(big.isEmpty() ? qint64(number) : big.toLongLong());
}

class MsgpckTest : public test::ToviTest {
protected:
    QStringList lines() { return syslog().texts("Msgpck"); }
};

} // namespace

// ---------------------------------------------------------------------------
// The public test suite

TEST_F(MsgpckTest, EveryEncodingOfTheSuiteUnpacksToItsCaseValue) {
    const QJsonObject suite = loadSuite();
    // Stops at once when the suite could not be read or parsed, since the loops below would
    // otherwise have nothing to visit.
    ASSERT_FALSE(suite.isEmpty());
    int checked = 0;
    for (auto file = suite.begin(); file != suite.end(); ++file) {
        for (const auto &cv : file.value().toArray()) {
            const QJsonObject c = cv.toObject();
            for (const auto &e : c["msgpack"].toArray()) {
                const QByteArray bytes = hex(e.toString().toLatin1());
                SCOPED_TRACE(file.key().toStdString() + " " + e.toString().toStdString());
                // The expected value is worked out anew for each encoding, because its kind
                // depends on the header even when the number is the same. For extension cases both
                // sides are absent.
                EXPECT_EQ(Msgpck::unpack(bytes), caseValue(c, bytes));
                ++checked;
            }
        }
    }
    // A key missing from a case reads as an empty array, which would let the inner loop pass
    // without checking anything. The lower bound on the count catches that.
    EXPECT_GT(checked, 150);
    // Extension and timestamp values give none without a log line.
    EXPECT_EQ(lines(), QStringList());
}

// Takes the first encoding listed in a case as the shortest and expects exactly those bytes back,
// with an exception for non-negative integers and one for null.
TEST_F(MsgpckTest, SortedWriterReproducesTheShortestEncodingOfEveryCase) {
    const QJsonObject suite = loadSuite();
    for (auto file = suite.begin(); file != suite.end(); ++file) {
        for (const auto &cv : file.value().toArray()) {
            const QJsonObject c = cv.toObject();
            const QJsonArray encodings = c["msgpack"].toArray();
            QByteArray first = hex(encodings.first().toString().toLatin1());
            const auto value = caseValue(c, first);
            // Integers are written by value: a non-negative signed one takes
            // the unsigned form (the suite lists D3 first for 2^63 - 1).
            if (value && value->asInt64() && *value->asInt64() >= 0) {
                // Looks for the first encoding with an unsigned header, the same ranges caseValue
                // uses, and expects that one instead. For 2^63 - 1 this passes over the D3 form
                // and settles on the CF form. If no unsigned encoding is listed, the first one
                // stays.
                for (const auto &e : encodings) {
                    const QByteArray b = hex(e.toString().toLatin1());
                    if (quint8(b[0]) <= 0x7F || (quint8(b[0]) >= 0xCC && quint8(b[0]) <= 0xCF)) {
                        first = b;
                        break;
                    }
                }
            }
            // Extension and timestamp cases have no MsgValue, so there is nothing to hand to the
            // writer.
            if (!value)
                continue;
            SCOPED_TRACE(file.key().toStdString() + " " + hexOf(first));
            // Null is where the writers part: the sorted one refuses it and returns none, the
            // general one writes C0. There are no sorted bytes to compare, so the loop moves on.
            if (value->isNull()) {
                EXPECT_EQ(Msgpck::_packVal(*value), std::nullopt);
                EXPECT_EQ(Msgpck::pack(*value), hex("c0"));
                continue;
            }
            EXPECT_EQ(hexOf(Msgpck::_packVal(*value)), hexOf(first));
        }
    }
}

// ---------------------------------------------------------------------------
// Where the two writers differ

TEST_F(MsgpckTest, HeaderFormsOfBothWriters) {
    // Whole encodings of small values from both writers. The general writer moves the lowest value
    // of a signed width up to the next width: -127 takes D0 81 in both, but -128 is D0 80 when
    // sorted and D1 FF 80 in general. The same happens at -32768 and -2147483648. Floats keep
    // their width, and whole ones such as 2.0 are not turned into integers.
    struct Case {
        const char *name;
        MsgValue value;
        const char *sorted;
        const char *general;
    };
    // These lengths lie around the limits of the one-byte string header. It carries lengths up to
    // 31, as A0 + 31 = BF, so 32 needs D9 in both writers; the general writer already uses D9 at
    // 26.
    const QString s26(26, 'x'), s31(31, 'x'), s32(32, 'x');
    List l15, l14;
    Map m15;
    // The map gets the one-letter keys "a" to "o" with the values 0 to 14, so each entry has a
    // distinct key and the map really holds 15.
    for (int i = 0; i < 15; ++i) {
        l15.append(i);
        m15.insert(QString(QChar('a' + i)), i);
    }
    for (int i = 0; i < 14; ++i)
        l14.append(i);
    const Case cases[] = {
        {"-33", qint64(-33), "d0 df", "d0 df"},
        {"-127", qint64(-127), "d0 81", "d0 81"},
        {"-128", qint64(-128), "d0 80", "d1 ff 80"},
        {"-32767", qint64(-32767), "d1 80 01", "d1 80 01"},
        {"-32768", qint64(-32768), "d1 80 00", "d2 ff ff 80 00"},
        {"-2147483648", qint64(-2147483648LL), "d2 80 00 00 00", "d3 ff ff ff ff 80 00 00 00"},
        {"-1", qint64(-1), "ff", "ff"},
        {"-32", qint64(-32), "e0", "e0"},
        {"signed 5", qint64(5), "05", "05"},
        {"unsigned 5", quint64(5), "05", "05"},
        {"128", quint64(128), "cc 80", "cc 80"},
        {"signed 200", qint64(200), "cc c8", "cc c8"},
        {"256", quint64(256), "cd 01 00", "cd 01 00"},
        {"2^32", quint64(4294967296ULL), "cf 00 00 00 01 00 00 00 00", "cf 00 00 00 01 00 00 00 00"},
        {"1.5 double", 1.5, "cb 3f f8 00 00 00 00 00 00", "cb 3f f8 00 00 00 00 00 00"},
        {"1.5 float", 1.5f, "ca 3f c0 00 00", "ca 3f c0 00 00"},
        {"integral double", 2.0, "cb 40 00 00 00 00 00 00 00", "cb 40 00 00 00 00 00 00 00"},
        {"integral float", 1.0f, "ca 3f 80 00 00", "ca 3f 80 00 00"},
        {"empty map", Map{}, "80", "80"},
        {"empty list", List{}, "90", "90"},
        {"empty string", QString(), "a0", "a0"},
        {"empty bytes", QByteArray(), "c4 00", "c4 00"},
        {"true", true, "c3", "c3"},
        {"false", false, "c2", "c2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hexOf(Msgpck::_packVal(c.value)), hexOf(hex(c.sorted)));
        EXPECT_EQ(hexOf(Msgpck::pack(c.value)), hexOf(hex(c.general)));
    }

    struct HeaderCase {
        const char *name;
        MsgValue value;
        const char *sortedHeader;
        const char *generalHeader;
    };
    // Only the headers are spelled out here. Fourteen items fit the one-byte form in both writers,
    // 90 + 14 = 9E, but at fifteen the sorted writer gives 9F and the general one DC 00 0F. The
    // map of fifteen differs in the same way, 8F against DE 00 0F.
    const HeaderCase headers[] = {
        {"string 26", s26, "ba", "d9 1a"},
        {"string 31", s31, "bf", "d9 1f"},
        {"string 32", s32, "d9 20", "d9 20"},
        {"list 14", l14, "9e", "9e"},
        {"list 15", l15, "9f", "dc 00 0f"},
        {"map 15", m15, "8f", "de 00 0f"},
    };
    for (const HeaderCase &c : headers) {
        SCOPED_TRACE(c.name);
        const QByteArray sorted = *Msgpck::_packVal(c.value);
        const QByteArray general = *Msgpck::pack(c.value);
        const QByteArray sh = hex(c.sortedHeader), gh = hex(c.generalHeader);
        EXPECT_EQ(hexOf(sorted.left(sh.size())), hexOf(sh));
        EXPECT_EQ(hexOf(general.left(gh.size())), hexOf(gh));
        // The headers can differ in length, so each result is cut after its own. What follows must
        // be identical, which for the map also means that both writers put these keys in the same
        // order.
        EXPECT_EQ(sorted.mid(sh.size()), general.mid(gh.size()));
    }
}

// 256 is the first length that no longer fits in one byte and is written as 01 00. 70000 is hex
// 11170, too large for two bytes, so it takes the four-byte form 00 01 11 70. Lengths are
// big-endian.
TEST_F(MsgpckTest, LongLengthsUseWideHeaders) {
    EXPECT_EQ(Msgpck::_packVal(QByteArray(256, 'b'))->left(3), hex("c5 01 00"));
    EXPECT_EQ(Msgpck::_packVal(QByteArray(70000, 'b'))->left(5), hex("c6 00 01 11 70"));
    EXPECT_EQ(Msgpck::pack(QString(256, 'x'))->left(3), hex("da 01 00"));
    EXPECT_EQ(Msgpck::_packVal(QString(70000, 'x'))->left(5), hex("db 00 01 11 70"));
    // Each entry packs to one byte, which keeps the output small. packArray and pack must agree on
    // the header at this size.
    List big(70000, MsgValue(true));
    EXPECT_EQ(Msgpck::packArray(big)->left(5), hex("dd 00 01 11 70"));
    EXPECT_EQ(Msgpck::pack(big)->left(5), hex("dd 00 01 11 70"));
}

// ---------------------------------------------------------------------------
// Sorted writer: order and refusals

TEST_F(MsgpckTest, SortedWriterOrdersKeysByCodePointAfterNormalisation) {
    // Key "b" is given first but "a" is written first. The bytes read as a map of two (82), "a"
    // (A1 61), -33 (D0 DF), "b" (A1 62) and 1 (01).
    EXPECT_EQ(hexOf(Msgpck::packSorted(Map{{"b", 1}, {"a", qint64(-33)}})), hexOf(hex("82 a1 61 d0 df a1 62 01")));

    // "\uFF21" sorts before "\U0001F600" by code point, though not by UTF-16 unit.
    const QString fullwidthA = QString::fromUtf8("\xEF\xBC\xA1");
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    // In UTF-16 the emoji begins with the unit D83D, which is below FF21, so comparing QString
    // units would put it first. By code point 1F600 is above FF21, so the letter has to come
    // first.
    const QByteArray b = *Msgpck::packSorted(Map{{emoji, 1}, {fullwidthA, 2}});
    EXPECT_LT(b.indexOf("\xEF\xBC\xA1"), b.indexOf("\xF0\x9F\x98\x80"));

    // A decomposed "é" is compared as the composed one, after "f", but is written as given.
    const QString decomposed = QString::fromUtf8("e\xCC\x81");
    // Compared as given, the key would start with "e" (65) and come before "f" (66). Composed it
    // is U+00E9, which comes after. The output still has the three bytes 65 CC 81, so normalising
    // affects the order and not the text written.
    const QByteArray c = *Msgpck::packSorted(Map{{decomposed, 1}, {"f", 2}});
    EXPECT_EQ(hexOf(c), hexOf(hex("82 a1 66 02 a3 65 cc 81 01")));

    // Nested maps are sorted too, and the signed keys keep byte order.
    const Map env{{"raw", List{}}, {"n", QByteArray("N")}, {"id", "app.1"}, {"box", QByteArray("B")},
                  {"app_ver", "1.0"}, {"inner", Map{{"z", true}, {"a", false}}}};
    const QByteArray e = *Msgpck::packSorted(env);
    // "id" comes before "inner" because they share the "i" and "d" is lower than "n".
    const QList<QByteArray> order = {"app_ver", "box", "id", "inner", "n", "raw"};
    for (int i = 1; i < order.size(); ++i)
        EXPECT_LT(e.indexOf(order[i - 1]), e.indexOf(order[i])) << order[i].constData();
    // The inner map is given as z, a and must be written as a, z: two entries (82), "a" with false
    // (C2), then "z" with true (C3).
    EXPECT_NE(e.indexOf(hex("82 a1 61 c2 a1 7a c3")), -1);
}

TEST_F(MsgpckTest, NullIsRefusedBySortedWriterWithAChainOfLines) {
    EXPECT_EQ(hexOf(Msgpck::pack(Map{{"k", MsgValue()}})), hexOf(hex("81 a1 6b c0")));
    EXPECT_EQ(lines(), QStringList());

    // The null value makes the whole map fail; the key is not dropped and no partial bytes are
    // returned.
    EXPECT_EQ(Msgpck::packSorted(Map{{"k", MsgValue()}}), std::nullopt);
    EXPECT_EQ(lines(), (QStringList{"[Msgpck] _packVal: unsupported type null",
                                    "[Msgpck] packSorted: failed to pack key 'k' or value"}));
    // The next check compares the complete list of lines, so those of this refusal must go first.
    syslog().clear();

    // The failure travels outwards and each level adds its own line: _packVal refuses the null,
    // the inner map names the key 'deep', the list names the type of its element, map, and the
    // outer map names the key 'outer'. The order of the lines is therefore from the inside out.
    EXPECT_EQ(Msgpck::packSorted(Map{{"outer", List{1, Map{{"deep", MsgValue()}}}}}), std::nullopt);
    EXPECT_EQ(lines(), (QStringList{"[Msgpck] _packVal: unsupported type null",
                                    "[Msgpck] packSorted: failed to pack key 'deep' or value",
                                    "[Msgpck] packArray: failed to pack element of type map",
                                    "[Msgpck] packSorted: failed to pack key 'outer' or value"}));
    syslog().clear();

    // packArray follows the sorted writer's rules, so a null element is refused here too, although
    // pack would write it as C0.
    EXPECT_EQ(Msgpck::packArray(List{1, MsgValue()}), std::nullopt);
    EXPECT_EQ(lines(), (QStringList{"[Msgpck] _packVal: unsupported type null",
                                    "[Msgpck] packArray: failed to pack element of type null"}));
    // Failure lines are the system log's only; the in-app log stays empty.
    EXPECT_TRUE(syslog().texts("app").isEmpty());
}

// A lone half of a surrogate pair has no UTF-8 form, and a lenient conversion would put a
// replacement character in its place. Both writers have to return none, so the reader of the bytes
// never gets a different text.
TEST_F(MsgpckTest, StringWithUnpairedSurrogateIsNotWrittenAsSomethingElse) {
    const QString lone(QChar(0xD800));
    EXPECT_EQ(Msgpck::_packVal(lone), std::nullopt);
    EXPECT_EQ(Msgpck::pack(List{lone}), std::nullopt);
    // The general writer's last line names the outermost value, the list, and not the string
    // inside it that caused the refusal.
    EXPECT_EQ(lines().last(), "[Msgpck] pack: unsupported type list");
}

// ---------------------------------------------------------------------------
// Reader

TEST_F(MsgpckTest, ReadingRules) {
    struct Case {
        const char *bytes;
        std::optional<MsgValue> value;
        bool logsError;
    };
    // Rows that give a value despite odd input: bytes after the first value are ignored (05 06
    // gives 5), and a map entry whose key is not a string is dropped with its value (81 01 02
    // gives an empty map). An extension inside a container is left out while the rest is kept, so
    // 92 D4 01 00 03 gives a list with just 3. On its own an extension gives none without a log
    // line, whereas cut-off input, C1 and bad UTF-8 give none with one.
    const Case cases[] = {
        {"05", MsgValue(quint64(5)), false},
        {"d0 05", MsgValue(qint64(5)), false},
        {"ff", MsgValue(qint64(-1)), false},
        {"05 06", MsgValue(quint64(5)), false},
        {"c0", MsgValue(), false},
        {"81 01 02", MsgValue(Map{}), false},
        {"92 d4 01 00 03", MsgValue(List{quint64(3)}), false},
        {"82 a1 61 d4 01 00 a1 62 01", MsgValue(Map{{"b", quint64(1)}}), false},
        {"82 91 01 02 a1 62 03", MsgValue(Map{{"b", quint64(3)}}), false},
        {"d4 01 00", std::nullopt, false},
        {"c7 03 01 aa bb cc", std::nullopt, false},
        {"c1", std::nullopt, true},
        {"", std::nullopt, true},
        {"92 01", std::nullopt, true},
        {"a3 61 62", std::nullopt, true},
        {"a2 c3 28", std::nullopt, true},          // not UTF-8
        {"a3 ed a0 80", std::nullopt, true},       // an encoded surrogate
        {"a3 ef bb bf", MsgValue(QString(QChar(0xFEFF))), false}, // a BOM is kept as text
        {"c4 02 00 ff", MsgValue(hex("00ff")), false},
        {"ca 3f c0 00 00", MsgValue(1.5f), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        // Each row counts its own lines, so those of the row before are removed first.
        syslog().clear();
        EXPECT_EQ(Msgpck::unpack(hex(c.bytes)), c.value);
        const QStringList l = lines();
        if (c.logsError) {
            // The size must be asserted before l[0] is read. Exactly one line is expected for each
            // failed call.
            ASSERT_EQ(l.size(), 1);
            EXPECT_TRUE(l[0].startsWith("[Msgpck] unpack error: ")) << l[0].toStdString();
        } else {
            EXPECT_EQ(l, QStringList());
        }
    }
}

// The bytes are well formed in each call; only the outermost kind decides. An empty map is refused
// where a list is asked for, and a plain integer is refused as a map.
TEST_F(MsgpckTest, UnpackAsChecksTheContainer) {
    EXPECT_EQ(Msgpck::unpackAs(hex("80"), Msgpck::Container::map), MsgValue(Map{}));
    EXPECT_EQ(Msgpck::unpackAs(hex("80"), Msgpck::Container::list), std::nullopt);
    EXPECT_EQ(Msgpck::unpackAs(hex("91 01"), Msgpck::Container::list), MsgValue(List{quint64(1)}));
    EXPECT_EQ(Msgpck::unpackAs(hex("01"), Msgpck::Container::map), std::nullopt);
}

TEST_F(MsgpckTest, NestingDeeperThanSixtyFourIsAnError) {
    // 91 opens a list of one element and 90 is an empty list, so 63 of the first around one of the
    // second make 64 levels, the deepest that is accepted.
    const QByteArray deep64 = QByteArray(63, char(0x91)) + char(0x90);
    const auto v = Msgpck::unpack(deep64);
    ASSERT_TRUE(v);
    EXPECT_EQ(lines(), QStringList());

    // One more wrapper makes 65 levels, just past the limit.
    const QByteArray deep65 = QByteArray(64, char(0x91)) + char(0x90);
    EXPECT_EQ(Msgpck::unpack(deep65), std::nullopt);
    // 81 opens a map of one entry, so each following 81 stands where the key belongs. Nesting
    // through keys has to count as well, or 100000 levels of recursion could exhaust the stack.
    EXPECT_EQ(Msgpck::unpack(QByteArray(100000, char(0x81))), std::nullopt);
    // Two refused inputs leave two lines, so the error is logged once for each call and not once
    // for each level.
    EXPECT_EQ(lines().size(), 2);
    EXPECT_TRUE(lines().first().contains("nesting"));
}

TEST_F(MsgpckTest, ClaimsBeyondTheInputAreRefusedBeforeAllocating) {
    const char *claims[] = {
        "dd ff ff ff ff 01",             // 4 G list entries
        "df ff ff ff ff a1 61 01",       // 4 G map entries
        "dc ff ff 01 02",                // 65535 list entries in 2 bytes
        "db ff ff ff ff 61",             // 4 GB string
        "c6 ff ff ff ff 00",             // 4 GB byte string
        "92 dd 00 00 00 08 01 01",       // the claims of nested lists add up
    };
    for (const char *c : claims) {
        SCOPED_TRACE(c);
        syslog().clear();
        // An element takes at least one byte, so a count above the number of bytes left can never
        // be met. Refusing it at the header avoids reserving room for billions of entries on the
        // word of a six-byte input.
        EXPECT_EQ(Msgpck::unpack(hex(c)), std::nullopt);
        ASSERT_EQ(lines().size(), 1);
        EXPECT_TRUE(lines()[0].startsWith("[Msgpck] unpack error: "));
    }
}

TEST_F(MsgpckTest, WhatTheSortedWriterWritesReadsBackToItself) {
    // The byte string is given its length because it starts with a zero byte; without the length
    // it would end there and be empty. The value 2^63 is above the signed range, so it can only
    // come back as unsigned.
    const MsgValue v = Map{{"s", "text é"}, {"b", QByteArray("\x00\x01", 2)}, {"n", qint64(-70000)},
                           {"u", quint64(1) << 63}, {"f", 0.25f}, {"d", -1e300},
                           {"l", List{true, false, Map{}, List{}}}, {"m", Map{{"k", qint64(-1)}}}};
    const auto bytes = Msgpck::_packVal(v);
    ASSERT_TRUE(bytes);
    // Non-negative signed values come back unsigned; everything else as written.
    Map expected = *v.asMap();
    // The map holds no non-negative signed number, so the expected value is the same as the one
    // written.
    EXPECT_EQ(Msgpck::unpack(*bytes), MsgValue(expected));
}

// ---------------------------------------------------------------------------
// Typed readers

TEST_F(MsgpckTest, TypedReaders) {
    // An absent asInt means the value has no qint64 form, while asDouble falls back to 0 for what
    // is not a number.
    struct Case {
        const char *name;
        std::optional<MsgValue> in;
        std::optional<qint64> asInt;
        double asDouble;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Fractions are cut towards zero, so -2.7 gives -2. Integers outside the qint64 range give
    // none instead of wrapping: 2^63 is one too many and 1e19 is well beyond, but -2^63 is the
    // lowest qint64 and is accepted. Booleans count as 1 and 0, and text is not parsed, so "12"
    // gives none. The doubles for 2^63 - 1 and 2^63 are equal because a double cannot tell them
    // apart.
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt, 0},
        {"signed", MsgValue(qint64(-7)), -7, -7},
        {"unsigned", MsgValue(quint64(7)), 7, 7},
        {"unsigned 2^63-1", MsgValue(quint64(INT64_MAX)), INT64_MAX, 9223372036854775807.0},
        {"unsigned 2^63", MsgValue(quint64(1) << 63), std::nullopt, 9223372036854775808.0},
        {"double -2.7", MsgValue(-2.7), -2, -2.7},
        {"float 2.5", MsgValue(2.5f), 2, 2.5},
        {"true", MsgValue(true), 1, 1},
        {"false", MsgValue(false), 0, 0},
        {"string", MsgValue("12"), std::nullopt, 0},
        {"null", MsgValue(), std::nullopt, 0},
        {"bytes", MsgValue(QByteArray("1")), std::nullopt, 0},
        {"list", MsgValue(List{1}), std::nullopt, 0},
        {"map", MsgValue(Map{}), std::nullopt, 0},
        {"NaN", MsgValue(nan), std::nullopt, nan},
        {"1e19", MsgValue(1e19), std::nullopt, 1e19},
        {"-2^63", MsgValue(-9223372036854775808.0), INT64_MIN, -9223372036854775808.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The readers take a pointer, with null for an absent value, so the result of a map lookup
        // that found nothing can be tested like any other row.
        const MsgValue *p = c.in ? &*c.in : nullptr;
        EXPECT_EQ(Msgpck::int64(p), c.asInt);
        EXPECT_EQ(Msgpck::intValue(p), c.asInt);
        // NaN is not equal to itself, so EXPECT_EQ would fail on a correct result.
        if (std::isnan(c.asDouble))
            EXPECT_TRUE(std::isnan(Msgpck::doubleValue(p)));
        else
            EXPECT_EQ(Msgpck::doubleValue(p), c.asDouble);
    }
}

TEST_F(MsgpckTest, DatesBeforeOrAtTheEpochAreTheDistantPast) {
    const QDateTime past = Msgpck::distantPast();
    EXPECT_EQ(past.date(), QDate(1, 1, 1));
    // Zero counts as having no date and not as 1 January 1970; negative times are treated the same
    // way.
    EXPECT_EQ(Msgpck::date(MsgValue(quint64(0))), past);
    EXPECT_EQ(Msgpck::date(MsgValue(qint64(-5))), past);
    // An absent value, text and NaN end at the same date. The text would be a valid time if it
    // were parsed, which shows that it is not.
    EXPECT_EQ(Msgpck::date(nullptr), past);
    EXPECT_EQ(Msgpck::date(MsgValue("1700000000")), past);
    EXPECT_EQ(Msgpck::date(MsgValue(std::numeric_limits<double>::quiet_NaN())), past);
    EXPECT_EQ(Msgpck::date(MsgValue(quint64(1718000000))).toSecsSinceEpoch(), 1718000000);
    // The fraction is kept to the millisecond: half a second becomes 500 in the result.
    EXPECT_EQ(Msgpck::date(MsgValue(1718000000.5)).toMSecsSinceEpoch(), 1718000000500);
    // 1e300 seconds is far beyond what a qint64 can count, so this only asks for a date in the
    // future and not for an exact one.
    EXPECT_GT(Msgpck::date(MsgValue(1e300)), QDateTime::currentDateTimeUtc());
}
