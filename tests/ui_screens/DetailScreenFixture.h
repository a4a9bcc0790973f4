#pragma once
// Screenshots of the detail views (cards, pages, forms, panels, sheets) in
// the light, the dark and a desktop-read dark palette: one fixture for every
// such view. PNGs land in <build>/screenshots/detail-<name>-{light,dark,kde-dark,grey-dark}.png.
// Every text on them is checked to read against its background.
#include "support/ContrastCheck.h"
#include "support/FakeMainVMDeps.h"
#include "support/ScreenshotPalette.h"
#include "support/ToviTest.h"

#include "base/Shared.h"
#include "platform/MotionPreference.h"
#include "ui/main/MainWindowVisibility.h"

#include <QApplication>
#include <QDir>
#include <QStyle>
#include <QStyleFactory>
#include <QThreadPool>
#include <QWidget>

namespace tovi::test {

class DetailScreenFixture : public ToviTest, public testing::WithParamInterface<Scheme> {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        SharedInstances::install<MotionPreference>(std::make_unique<FakeMotionPreference>());
        // A fixed wall time, so durations and spinner poses are the same on every run.
        clock().setNow(QDateTime(QDate(2026, 3, 2), QTime(9, 30, 0), Qt::UTC));
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(schemePalette(GetParam()));
        MainWindowVisibility::shared().setVisible(true);
        QDir().mkpath(dir());
    }
    static QString dir() { return QStringLiteral(TOVI_BINARY_DIR "/screenshots"); }
    QString name(const QString &base) const {
        return dir() + QStringLiteral("/detail-") + base + schemeSuffix(GetParam()) + ".png";
    }
    static void drain() {
        for (int i = 0; i < 5; ++i) {
            QThreadPool::globalInstance()->waitForDone();
            settle();
        }
    }
    // Shows `w` (a top-level window or a widget made one), lets it lay out and
    // saves what it draws.
    void save(QWidget &w, const QString &base) {
        w.setAutoFillBackground(true);
        w.show();
        settle();
        drain();
        const QPixmap shot = w.grab();
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(name(base))) << name(base).toStdString();
        expectReadable(w, base);
    }
    void expectReadable(QWidget &w, const QString &base) {
        const QStringList unreadable = unreadableTexts(w);
        EXPECT_TRUE(unreadable.isEmpty()) << base.toStdString() << ":\n" << unreadable.join('\n').toStdString();
    }
};

} // namespace tovi::test
