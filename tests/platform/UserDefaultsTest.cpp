/*
 * Checks the settings store in its file-backed and in-memory forms. The file tests write through
 * one object and read through another, or inspect the JSON itself, so that what is compared has
 * passed through the disk. They also damage the file as a whole or single values in it and check
 * that nothing of the user's is lost. The in-memory tests cover the typed readers, key filtering
 * and change signals.
 */
#include "platform/UserDefaults.h"
#include "support/ToviTest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace tovi;
using tovi::test::ToviTest;

class FileUserDefaultsTest : public ToviTest {
protected:
    QString path() const { return tempPath() + "/cfg/tovi/defaults.json"; }
};

TEST_F(FileUserDefaultsTest, TypedValuesSurviveARoundTrip) {
    {
        // This object is gone before the next one opens the file, so the values below are read
        // back from disk.
        FileUserDefaults d(path());
        d.setValue("text", QString("hello"));
        // The length is given because the leading zero byte would end a C string; 2 + 5 = 7 bytes.
        d.setValue("data", QByteArray("\x00\x01hello", 7));
        // Text in the shape of base64 must stay text: the stored type decides, not the look of the
        // value.
        d.setValue("textLooksLikeData", QString("aGVsbG8="));
        d.setValue("flag", true);
        // This is 2^53 + 1, the first whole number a double cannot hold. Stored as a plain JSON
        // number read as a double, it would come back one lower.
        d.setValue("big", qint64(9007199254740993LL));
        d.setValue("ratio", 0.25);
        d.setValue("map", QVariantMap{{"a", qint64(1)}, {"b", QVariantList{QString("x"), false}}});
    }
    FileUserDefaults d(path());
    EXPECT_EQ(d.string("text"), "hello");
    EXPECT_EQ(d.data("data"), QByteArray("\x00\x01hello", 7));
    EXPECT_EQ(d.string("textLooksLikeData"), "aGVsbG8=");
    EXPECT_EQ(d.data("textLooksLikeData"), std::nullopt);
    EXPECT_EQ(d.boolean("flag"), true);
    EXPECT_EQ(d.integer("big"), 9007199254740993LL);
    EXPECT_EQ(d.number("ratio"), 0.25);
    // A fraction is not rounded to 0 but reads as absent.
    EXPECT_EQ(d.integer("ratio"), std::nullopt);
    auto m = d.map("map");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->value("a").toLongLong(), 1);
    EXPECT_EQ(m->value("b").toList().value(1).typeId(), QMetaType::Bool);
}

TEST_F(FileUserDefaultsTest, FileIsPrivateToTheUser) {
    FileUserDefaults d(path());
    d.setValue("k", QString("v"));
    EXPECT_EQ(QFileInfo(path()).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), 0);
    // The folder is checked as well: others may neither list nor enter it.
    EXPECT_EQ(QFileInfo(QFileInfo(path()).absolutePath()).permissions() & (QFile::ReadOther | QFile::ExeOther), 0);
}

TEST_F(FileUserDefaultsTest, UnreadableFileIsKeptAsideNotOverwritten) {
    // QFile does not create folders, so the parent must exist before the damaged file can be
    // written.
    QDir().mkpath(QFileInfo(path()).absolutePath());
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{not json");
    f.close();
    FileUserDefaults d(path());
    EXPECT_TRUE(d.keys().isEmpty());
    d.setValue("k", QString("v"));
    // Looked up after the write, when the new defaults.json could have replaced the old bytes;
    // they must survive under the other name.
    const QStringList aside = QDir(QFileInfo(path()).absolutePath()).entryList({"defaults.json.unreadable-*"});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(QFileInfo(path()).absolutePath() + "/" + aside[0]);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "{not json");
}

TEST_F(FileUserDefaultsTest, UnreadableValuesAreKeptAndWrittenBackUnchanged) {
    // Three kinds of damage: a known tag whose content does not decode, a tag the store does not
    // know, and a map with one sound and one broken member.
    const QJsonObject bad{{"d", "%%% not base64"}};
    const QJsonObject unknown{{"q", QJsonArray{1, "two"}}};
    const QJsonObject brokenMap{{"m", QJsonObject{{"fine", QJsonObject{{"s", "x"}}}, {"broken", QJsonObject{{"i", "nope"}}}}}};
    QDir().mkpath(QFileInfo(path()).absolutePath());
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(QJsonObject{{"version", 1},
                                          {"values", QJsonObject{{"good", QJsonObject{{"s", "x"}}},
                                                                 {"tovi.profiles", bad},
                                                                 {"odd", unknown},
                                                                 {"nested", brokenMap}}}})
                    .toJson());
    }
    {
        FileUserDefaults d(path());
        EXPECT_EQ(d.string("good"), "x");
        // Present, yet no typed reader sees the damaged value.
        EXPECT_TRUE(d.contains("tovi.profiles"));
        EXPECT_EQ(d.data("tovi.profiles"), std::nullopt);
        // One broken member makes the whole map unreadable; the sound one is not handed out alone.
        EXPECT_EQ(d.map("nested"), std::nullopt);
        // Writing another key, and copying the damaged value under a new one.
        d.setValue("other", true);
        d.setValue("copy", d.value("tovi.profiles"));
    }
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Read as raw JSON, since the typed readers would hide whether the damaged parts were written
    // back intact.
    const QJsonObject values = QJsonDocument::fromJson(f.readAll()).object().value("values").toObject();
    EXPECT_EQ(values.value("tovi.profiles"), bad);
    EXPECT_EQ(values.value("copy"), bad);
    EXPECT_EQ(values.value("odd"), unknown);
    EXPECT_EQ(values.value("nested"), brokenMap);
    EXPECT_EQ(values.value("other"), QJsonObject({{"b", true}}));

    // Overwriting a damaged value replaces it like any other.
    FileUserDefaults d(path());
    d.setValue("tovi.profiles", QByteArray("[]"));
    // A second object reads the file while the first is still alive, so setValue itself must have
    // written it.
    EXPECT_EQ(FileUserDefaults(path()).data("tovi.profiles"), QByteArray("[]"));
}

TEST(UserDefaultsTest, WrongTypeReadsAsAbsentAndKeysFilterByPrefix) {
    MemoryUserDefaults d;
    d.setValue("tovi.a", QString("1"));
    d.setValue("tovi.b", 2);
    d.setValue("other", true);
    EXPECT_EQ(d.integer("tovi.a"), std::nullopt);
    EXPECT_EQ(d.integer("tovi.b"), 2);
    EXPECT_EQ(d.boolean("tovi.b"), std::nullopt);
    QStringList keys = d.keys("tovi.");
    // Sorted because the order of keys is not part of the check.
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"tovi.a", "tovi.b"}));
    // Setting an invalid QVariant removes the key.
    d.setValue("tovi.a", QVariant());
    EXPECT_FALSE(d.contains("tovi.a"));
}

TEST(UserDefaultsTest, ChangeIsSignalled) {
    MemoryUserDefaults d;
    QStringList changed;
    QObject::connect(&d, &UserDefaults::valueChanged, [&](const QString &k) { changed << k; });
    d.setValue("x", true);
    d.remove("x");
    d.remove("x");
    // One signal for the set and one for the first remove. The second remove finds nothing and
    // stays silent.
    EXPECT_EQ(changed, (QStringList{"x", "x"}));
}
