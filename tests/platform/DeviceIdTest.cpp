/*
 * Checks the device id derived from a machine id: its shape, that letter case and a trailing line
 * end in the input make no difference, that unusable input gives the text "unknown", and that the
 * result equals what systemd's own tool prints. The first two tests feed fixed text to the
 * derivation, while the last one uses the real /etc/machine-id and is skipped where the tool or
 * the file is missing.
 */
#include "platform/DeviceId.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace tovi;

namespace {
const QByteArray sampleId = "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
}

TEST(DeviceIdTest, DerivedIdIsAnUpperCaseVersion4UuidAndHidesTheMachineId) {
    const QString id = deviceIdFromMachineId(sampleId);
    static const QRegularExpression shape(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"));
    EXPECT_TRUE(shape.match(id).hasMatch()) << id.toStdString();
    // The dashes are taken out first, because the sample has none and could not be found across
    // them.
    EXPECT_FALSE(QString(id).remove(u'-').contains(QString::fromLatin1(sampleId.trimmed()), Qt::CaseInsensitive));
    EXPECT_EQ(deviceIdFromMachineId(sampleId), deviceIdFromMachineId(sampleId.trimmed()));
    EXPECT_EQ(deviceIdFromMachineId(sampleId.toUpper()), deviceIdFromMachineId(sampleId));
    // Only the last digit differs, 5 instead of 4.
    EXPECT_NE(deviceIdFromMachineId("3d1219c7c4c5404aaa1f6d2a48adfda5\n"), deviceIdFromMachineId(sampleId));
}

TEST(DeviceIdTest, UnusableMachineIdGivesUnknown) {
    // The lengths 31 and 33 lie on either side of the required 32, and the text ending in "zz" has
    // the right length but is not all hex.
    for (const QByteArray &bad : {QByteArray(), QByteArray("\n"), QByteArray("uninitialized\n"),
                                  QByteArray("00000000000000000000000000000000\n"), QByteArray(31, 'a'),
                                  QByteArray(33, 'a'), QByteArray("3d1219c7c4c5404aaa1f6d2a48adfdzz"),
                                  QByteArray("3d1219c7-c4c5-404a-aa1f-6d2a48adfd")})
        EXPECT_EQ(deviceIdFromMachineId(bad), "unknown") << bad.toStdString();
}

// The same derivation as systemd's app-specific machine id, checked against
// its own tool where it is installed.
TEST(DeviceIdTest, MatchesSystemdForThisMachine) {
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("systemd-id128"));
    QFile f(QStringLiteral("/etc/machine-id"));
    if (tool.isEmpty() || !f.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "no systemd-id128 or no machine id";
    QProcess p;
    p.start(tool, {QStringLiteral("machine-id"), QStringLiteral("--app-specific=febe269d2abe4804987896035df03f8b"),
                   QStringLiteral("--uuid")});
    ASSERT_TRUE(p.waitForFinished(5000));
    if (p.exitCode() != 0)
        GTEST_SKIP() << "systemd-id128 failed: " << p.readAllStandardError().toStdString();
    // The tool prints lower case, the derived id is upper case.
    const QString expected = QString::fromLatin1(p.readAllStandardOutput().trimmed()).toUpper();
    EXPECT_EQ(platformDeviceId(), expected);
    EXPECT_EQ(platformDeviceId(), deviceIdFromMachineId(f.readAll()));
}
