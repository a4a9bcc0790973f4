// The colours the views draw text, outlines and banners with, computed for a
// light, a dark and a desktop-read dark palette that leaves PlaceholderText
// unset, against the backgrounds they stand on; and no Qt warning from them.
#include "support/ScreenshotPalette.h"
#include "support/ToviTest.h"

#include "ui/main/widgets/ConnWidgets.h"
#include "ui/main/widgets/SystemColors.h"

#include <QApplication>
#include <QEnterEvent>
#include <QStyleFactory>
#include <QTest>
#include <QToolTip>

#include <functional>

namespace tovi {
namespace {

using test::Scheme;
namespace SC = SystemColors;

class ReadableColoursTest : public test::ToviTest, public testing::WithParamInterface<Scheme> {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        raw = test::schemePalette(GetParam());
        QApplication::setPalette(raw);
        pal = QApplication::palette(); // as the application keeps it
    }
    QPalette raw, pal;
};

struct Role {
    const char *what;
    std::function<QColor(const QPalette &)> fg;
    std::function<QList<QColor>(const QPalette &)> backgrounds;
    double needed;
};

QList<QColor> page(const QPalette &p) { return {p.color(QPalette::Window), p.color(QPalette::Base)}; }

// A banner: its fill at 0.85 over the window.
QColor banner(const QColor &fill, const QPalette &p) { return SC::over(SC::withAlpha(fill, 0.85), p.color(QPalette::Window)); }

TEST_P(ReadableColoursTest, EveryTextRoleAndBannerReadsOnItsBackground) {
    const QColor white(Qt::white);
    QList<Role> roles{
        {"label", [](const QPalette &p) { return SC::label(p); }, page, SC::textContrast},
        {"secondary text", [](const QPalette &p) { return SC::secondary(p); }, page, SC::textContrast},
        {"the palette's placeholder role",
         [](const QPalette &p) { return p.color(QPalette::PlaceholderText); }, page, SC::textContrast},
        {"field text", [](const QPalette &p) { return p.color(QPalette::Text); },
         [](const QPalette &p) { return QList<QColor>{p.color(QPalette::Base)}; }, SC::textContrast},
        {"disabled text", [](const QPalette &p) { return SC::disabledText(p); },
         [](const QPalette &p) {
             return QList<QColor>{p.color(QPalette::Disabled, QPalette::Window), p.color(QPalette::Disabled, QPalette::Base),
                                  p.color(QPalette::Disabled, QPalette::Button)};
         },
         SC::disabledContrast},
        {"the palette's disabled text roles",
         [](const QPalette &p) { return p.color(QPalette::Disabled, QPalette::WindowText); },
         [](const QPalette &p) { return QList<QColor>{p.color(QPalette::Disabled, QPalette::Window)}; },
         SC::disabledContrast},
        {"disabled button text", [](const QPalette &p) { return p.color(QPalette::Disabled, QPalette::ButtonText); },
         [](const QPalette &p) { return QList<QColor>{p.color(QPalette::Disabled, QPalette::Button)}; },
         SC::disabledContrast},
        {"check box outline", [](const QPalette &p) { return SC::controlBorder(p); }, page, SC::controlContrast},
        {"focus ring", [](const QPalette &p) { return SC::focusRing(p); }, page, SC::controlContrast},
        {"tool tip", [](const QPalette &p) { return p.color(QPalette::ToolTipText); },
         [](const QPalette &p) { return QList<QColor>{p.color(QPalette::ToolTipBase)}; }, SC::textContrast},
        {"white on the accent fill", [&](const QPalette &) { return white; },
         [](const QPalette &p) { return QList<QColor>{SC::fillUnderWhite(SC::accent(p))}; }, SC::textContrast},
        {"white on the destructive fill", [&](const QPalette &) { return white; },
         [](const QPalette &) { return QList<QColor>{SC::fillUnderWhite(SC::red())}; }, SC::textContrast},
    };
    const struct {
        const char *name;
        QColor fill;
    } banners[] = {{"success", SC::bannerGreen()}, {"error", SC::bannerRed()}, {"warning", SC::bannerOrange()}};
    for (const auto &b : banners) {
        const QColor fill = b.fill;
        roles.append({b.name, [&](const QPalette &) { return white; },
                      [fill](const QPalette &p) { return QList<QColor>{banner(fill, p)}; }, SC::textContrast});
        roles.append({b.name, [](const QPalette &) { return SC::withAlpha(Qt::white, 0.85); },
                      [fill](const QPalette &p) { return QList<QColor>{banner(fill, p)}; }, SC::textContrast});
    }
    roles.append({"the warning's action", [&](const QPalette &) { return white; },
                  [](const QPalette &p) {
                      return QList<QColor>{SC::over(SC::withAlpha(Qt::black, 0.2), banner(SC::bannerOrange(), p))};
                  },
                  SC::textContrast});
    const struct {
        const char *name;
        QColor color;
    } tints[] = {{"green", SC::green()}, {"red", SC::red()},   {"orange", SC::orange()}, {"blue", SC::blue()},
                 {"teal", SC::teal()},   {"gray", SC::gray()}, {"yellow", SC::yellow()}};
    for (const auto &t : tints) {
        const QColor c = t.color;
        roles.append({t.name, [c](const QPalette &p) { return SC::tintText(c, p); }, page, SC::textContrast});
    }
    roles.append({"accent as text", [](const QPalette &p) { return SC::tintText(SC::accent(p), p); }, page,
                  SC::textContrast});
    if (SC::isDark(pal))
        roles.append({"divider", [](const QPalette &p) { return SC::separator(p); }, page, SC::controlContrast});

    for (const Role &r : roles) {
        const QColor fg = r.fg(pal);
        for (const QColor &bg : r.backgrounds(pal)) {
            const double ratio = SC::contrast(SC::over(fg, bg), bg);
            EXPECT_GE(ratio, r.needed) << r.what << ": " << SC::over(fg, bg).name().toStdString() << " on "
                                       << bg.name().toStdString();
        }
    }
}

TEST_P(ReadableColoursTest, ThePalettesOwnColoursStayWhereTheyRead) {
    // A placeholder colour that reads is the palette's own, untouched.
    if (SC::contrastOver(raw.color(QPalette::PlaceholderText), {raw.color(QPalette::Window), raw.color(QPalette::Base)}) >=
        SC::textContrast)
        EXPECT_EQ(SC::secondary(raw), raw.color(QPalette::PlaceholderText));
    else
        EXPECT_EQ(SC::secondary(raw).rgb(), raw.color(QPalette::WindowText).rgb()) << "window text at a lower opacity";
    // Amending is done once: a readable palette stays as it is.
    EXPECT_EQ(SC::readablePalette(pal), pal);
    // The tool tips get the same palette.
    EXPECT_EQ(QToolTip::palette().color(QPalette::ToolTipBase), pal.color(QPalette::ToolTipBase));
    if (SC::isDark(pal))
        EXPECT_LT(SC::luminance(pal.color(QPalette::ToolTipBase)), SC::luminance(pal.color(QPalette::ToolTipText)));
}

INSTANTIATE_TEST_SUITE_P(Palettes, ReadableColoursTest, test::allSchemes, test::schemeTestName);

// Hover adds to the icon's alphas; past 1 they used to reach Qt as invalid
// values (a warning on every frame of the animation).
TEST(ConnIconColours, TheHoverAnimationDrawsWithoutAQtWarning) {
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            warnings << msg;
    });
    for (const bool active : {true, false}) {
        ConnIconV icon(44, active);
        icon.show();
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(&icon, &enter);
        // Every frame of the animation is drawn until it has arrived.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                icon.grab();
                return icon.look().ringAlpha >= connIconLook(44, active, 1).ringAlpha;
            },
            10000));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&icon, &leave);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                icon.grab();
                return icon.look().ringAlpha <= connIconLook(44, active, 0).ringAlpha;
            },
            10000));
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    EXPECT_EQ(SC::withAlpha(SC::green(), 1.05).alphaF(), 1.0f);
    EXPECT_EQ(SC::withAlpha(SC::green(), -0.2).alphaF(), 0.0f);
}

} // namespace
} // namespace tovi
