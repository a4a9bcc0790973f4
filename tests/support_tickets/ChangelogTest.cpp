/*
 * Checks how release notes are picked by language and turned into entries. A language tag is
 * widened step by step into resource names, the first of these that can be read is parsed, and the
 * result is a list of entries with version, date and items. Choice and parsing are separate: a
 * readable text without entries still ends the search. The tests take the steps one at a time,
 * then join them on files in a temporary directory.
 */
#include "support/about/ChangelogEntry.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tovi;

TEST(Changelog, CandidatesGoFromTheWholeTagToTheDefault) {
    struct Case { const char *language; QStringList candidates; };
    // Underscores become hyphens, and a Chinese tag without a script gets one from its region:
    // zh_TW passes through zh-Hant, zh-CN through zh-Hans.
    const Case cases[] = {
        {"zh-Hans-CN", {"changelog_zh-Hans-CN", "changelog_zh-Hans", "changelog_zh", "changelog"}},
        {"zh_TW", {"changelog_zh-TW", "changelog_zh-Hant", "changelog_zh", "changelog"}},
        {"zh-CN", {"changelog_zh-CN", "changelog_zh-Hans", "changelog_zh", "changelog"}},
        {"en", {"changelog_en", "changelog"}},
        {"de-DE", {"changelog_de-DE", "changelog_de", "changelog"}},
        {"", {"changelog"}},
        {"--", {"changelog_--", "changelog"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language);
        EXPECT_EQ(ChangelogEntry::resourceCandidates(QString::fromLatin1(c.language)), c.candidates);
    }
}

TEST(Changelog, HeadingsAndItemsFollowTheirPrefixesExactly) {
    const QString text = "# Notes\r\n"
                         "- dropped before any heading\r\n"
                         "\t## v1.2.0 ( 2026-12 )  trailing words\r\n"
                         "  - first\r\n"
                         "-  second keeps its blank\r\n"
                         "-missing blank\r\n"
                         "- \r\n"
                         "## V9 (capital)\n"
                         "## v1.1.0   (2026-11)\n"
                         "- only\n"
                         "## v (no version)\n"
                         "- dropped with its heading\n";
    // The refused heading without a version also closes the entry before it, or the last item
    // would join 1.1.0. One blank after the dash is the separator, and a second belongs to the
    // text.
    const QList<ChangelogEntry> entries = ChangelogEntry::parse(text);
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].version, "1.2.0");
    EXPECT_EQ(entries[0].date, " 2026-12 ");
    EXPECT_EQ(entries[0].items, (QStringList{"first", " second keeps its blank"}));
    EXPECT_EQ(entries[1].version, "1.1.0");
    EXPECT_EQ(entries[1].items, QStringList{"only"});
    EXPECT_NE(entries[0].id, entries[1].id);
}

TEST(Changelog, BadHeadingsNeverCrash) {
    const char *texts[] = {"## v1.0", "## v1.0 )(", "## v1.0 (", "## v)", "## v", "## v(", QT_STRINGIFY(## v1 (a) (b))};
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        const auto entries = ChangelogEntry::parse(QString::fromLatin1(t) + "\n- item");
        EXPECT_LE(entries.size(), 1);
    }
    // The date ends at the first closing parenthesis.
    EXPECT_EQ(ChangelogEntry::parse("## v1 (a) (b)").value(0).date, "a");
}

TEST(Changelog, TheFirstReadableCandidateWinsEvenWithoutEntries) {
    QTemporaryDir dir;
    const auto write = [&](const QString &name, const QByteArray &body) {
        QFile f(dir.path() + "/" + name + ".txt");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body);
    };
    write("changelog", "## v1 (d)\n- default");
    write("changelog_de", "nothing here");
    write("changelog_fr", "\xff\xfe not UTF-8");
    // The German file can be read, so its empty result stands. The bytes 0xFF and 0xFE never occur
    // in UTF-8, so the French one is passed over for the default.
    EXPECT_TRUE(ChangelogEntry::load("de-AT", dir.path()).isEmpty());
    EXPECT_EQ(ChangelogEntry::load("fr", dir.path()).value(0).items, QStringList{"default"});
    EXPECT_EQ(ChangelogEntry::load("en", dir.path()).size(), 1);
    EXPECT_TRUE(ChangelogEntry::load("en", dir.path() + "/missing").isEmpty());
}

TEST(Changelog, TheBuiltInNotesAreReadable) {
    EXPECT_FALSE(ChangelogEntry::load("en").isEmpty());
}
