#include "import/widgets/CertPickerSheetV.h"
#include "support/ToviTest.h"

#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace tovi {
namespace {

const QByteArray kCert = "-----BEGIN CERTIFICATE-----\nMIIBAA==\n-----END CERTIFICATE-----\n";

class CertPickerSheetTest : public test::ToviTest {
protected:
    QString file(const QString &name, const QByteArray &data) {
        const QString path = tempPath() + "/" + name;
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(data);
        return path;
    }
    int completions = 0;
    int cancels = 0;
    QList<CertSelection> lastSelections;
    std::optional<QByteArray> lastP12;
    QString lastPassword;

    std::unique_ptr<CertPickerSheetV> sheet(QList<CertReference> refs) {
        auto s = std::make_unique<CertPickerSheetV>(
            std::move(refs),
            [this](const QList<CertSelection> &sel, const std::optional<QByteArray> &p12, const QString &pw) {
                ++completions;
                lastSelections = sel;
                lastP12 = p12;
                lastPassword = pw;
            },
            [this] { ++cancels; });
        s->show();
        settle();
        return s;
    }
};

TEST_F(CertPickerSheetTest, HeightFollowsTheRowCount) {
    for (const auto &[n, h] : {std::pair{1, 280}, std::pair{3, 440}, std::pair{4, 450}, std::pair{6, 450}}) {
        QList<CertReference> refs;
        for (int i = 0; i < n; ++i)
            refs.append({"ca", QString("ca%1.crt").arg(i)});
        auto s = sheet(refs);
        EXPECT_EQ(s->width(), 420);
        EXPECT_EQ(s->height(), h);
    }
}

TEST_F(CertPickerSheetTest, ImportWaitsForEveryRowThenReturnImports) {
    auto s = sheet({{"ca", "ca.crt"}, {"pkcs12", "dir/client.p12"}});
    EXPECT_FALSE(s->importButton()->isEnabled());
    ASSERT_NE(s->passwordField(), nullptr);
    EXPECT_EQ(s->passwordField()->placeholderText(), "Leave empty if none");
    EXPECT_EQ(s->passwordField()->echoMode(), QLineEdit::Password);

    s->readPickedFile(file("ca.pem", kCert), "ca");
    EXPECT_FALSE(s->importButton()->isEnabled());
    QTest::keyClick(s.get(), Qt::Key_Return);
    EXPECT_EQ(completions, 0);

    s->readPickedFile(file("client.p12", "\x30\x82"), "pkcs12");
    QTest::keyClicks(s->passwordField(), "pw");
    EXPECT_TRUE(s->importButton()->isEnabled());
    QTest::keyClick(s.get(), Qt::Key_Return);
    ASSERT_EQ(completions, 1);
    EXPECT_EQ(lastSelections, (QList<CertSelection>{{"ca", kCert}, {"pkcs12", "(binary)"}}));
    EXPECT_EQ(lastP12, QByteArray("\x30\x82"));
    EXPECT_EQ(lastPassword, "pw");
    EXPECT_TRUE(s->isVisible()); // the host closes it
}

TEST_F(CertPickerSheetTest, EscapeCancels) {
    auto s = sheet({{"ca", "ca.crt"}});
    QTest::keyClick(s.get(), Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(completions, 0);
    s->cancelButton()->click();
    EXPECT_EQ(cancels, 2);
}

TEST_F(CertPickerSheetTest, BrowseOpensADialogForTheDirective) {
    auto s = sheet({{"key", "client.key"}, {"secret", "s.key"}});
    QFileDialog *d = s->browse("key");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), "Client Key");
    EXPECT_EQ(d->nameFilters(), (QStringList{"Client Key (*.pem *.key)"}));
    EXPECT_EQ(d->fileMode(), QFileDialog::ExistingFile);
    // Choosing a file in the dialog stores it.
    const QString path = file("client.key", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n");
    Q_EMIT d->fileSelected(path);
    EXPECT_EQ(s->model().selection("key")->fileName, "client.key");
    d->reject();
    QFileDialog *any = s->browse("secret");
    EXPECT_EQ(any->nameFilters(), (QStringList{QFileDialog::tr("All Files (*)")}));
    any->reject();
}

TEST_F(CertPickerSheetTest, RefusedFilesKeepTheRowUnselected) {
    auto s = sheet({{"ca", "ca.crt"}});
    s->readPickedFile(file("ca.der", "\x30\x82\xff"), "ca");
    EXPECT_FALSE(s->importButton()->isEnabled());
    EXPECT_FALSE(s->model().selection("ca"));
}

} // namespace
} // namespace tovi
