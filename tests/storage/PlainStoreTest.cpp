/*
 * Checks that PlainStore keeps text and bytes in the defaults under the prefix "app.tovi.plain."
 * and can read either kind as the other. The stored type stays what the caller wrote, and
 * conversion happens on reading, as UTF-8.
 */
#include "storage/PlainStore.h"

#include "support/ToviTest.h"

using namespace tovi;

class PlainStoreTest : public test::ToviTest {};

TEST_F(PlainStoreTest, TextAndBytesReadEitherWay) {
    PlainStore &s = PlainStore::shared();
    s.set(QStringLiteral("abc"), "qv.app_id");
    EXPECT_EQ(s.data("qv.app_id"), QByteArray("abc"));
    EXPECT_EQ(defaults().value("app.tovi.plain.qv.app_id").typeId(), QMetaType::QString);

    s.set(QByteArray("abc"), "qv.vesk_id");
    EXPECT_EQ(s.string("qv.vesk_id"), QStringLiteral("abc"));
    EXPECT_EQ(defaults().value("app.tovi.plain.qv.vesk_id").typeId(), QMetaType::QByteArray);

    s.set(QStringLiteral("gr\u00fc\u00df"), "t");
    // Each of the two non-ASCII letters becomes two bytes in UTF-8.
    EXPECT_EQ(s.data("t"), QByteArray("gr\xc3\xbc\xc3\x9f"));
}

TEST_F(PlainStoreTest, InvalidUtf8IsNoText) {
    PlainStore &s = PlainStore::shared();
    // The byte 0xff cannot occur in UTF-8, so text is refused while the bytes still come back
    // unchanged.
    s.set(QByteArray("\xff\xfe", 2), "k");
    EXPECT_FALSE(s.string("k"));
    EXPECT_EQ(s.data("k"), QByteArray("\xff\xfe", 2));
}

TEST_F(PlainStoreTest, NoValueRemoves) {
    PlainStore &s = PlainStore::shared();
    s.set(QStringLiteral("x"), "k");
    // Setting no value deletes the key from the defaults; an empty optional of either type does
    // the same.
    s.set(std::nullopt, "k");
    EXPECT_FALSE(s.string("k"));
    EXPECT_FALSE(s.data("k"));
    EXPECT_FALSE(defaults().contains("app.tovi.plain.k"));
    s.set(std::optional<QString>("y"), "k");
    EXPECT_EQ(s.string("k"), QStringLiteral("y"));
    s.set(std::optional<QByteArray>(), "k");
    EXPECT_FALSE(s.data("k"));
}

TEST_F(PlainStoreTest, UnprefixedKeysAreNotSeen) {
    defaults().setValue("tovi.session_epoch", QStringLiteral("E"));
    EXPECT_FALSE(PlainStore::shared().string("tovi.session_epoch"));
}
