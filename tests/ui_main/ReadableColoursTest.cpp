// The colours the views draw text, outlines and banners with, computed for a
// light, a dark and two desktop-read dark palettes that leave PlaceholderText
// unset, against the backgrounds they stand on; glyphs against the fills
// they are drawn on, texts against the app's own panels; and no Qt warning
// from them.
#include "support/ScreenshotPalette.h"
#include "support/ToviTest.h"

#include "traffic/widgets/LiveTrafficChart.h"
#include "traffic/widgets/LiveTrafficV.h"
#include "ui/detail/widgets/DetailWidgets.h"
#include "ui/main/widgets/ConnTrafficText.h"
#include "ui/main/widgets/ConnWidgets.h"
#include "ui/main/widgets/ControlInks.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/SystemColors.h"

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QMap>
#include <QPainter>
#include <QStyleFactory>
#include <QTest>
#include <QToolTip>

#include <cmath>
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

// One colour drawn on each of the backgrounds it may have under it.
struct Drawn {
    std::string what;
    QColor fg;
    QList<QColor> on;
    double needed;
};

// The colours a button paints with, taken from the button itself as hover
// and press change them.
void addButtonStates(QList<Drawn> &out, const std::string &what, HoverButton &b) {
    const struct {
        const char *name;
        bool hovered, pressed;
    } states[] = {{"", false, false}, {" under the pointer", true, false}, {" pressed", true, true}};
    for (const auto &st : states) {
        if (st.hovered) {
            QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
            QApplication::sendEvent(&b, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(&b, &leave);
        }
        b.setDown(st.pressed);
        if (!b.text().isEmpty())
            out.append({what + " text" + st.name, b.ink(), b.backdrops(), SC::textContrast});
        out.append({what + " symbol" + st.name, b.symbolInk(), b.backdrops(), SC::controlContrast});
    }
    b.setDown(false);
}

TEST_P(ReadableColoursTest, EveryGlyphReadsOnItsFillAndEveryTextOnThePanelUnderIt) {
    QList<Drawn> drawn;
    // The round connection icon, connected and not, at rest and under the pointer.
    for (const bool active : {true, false})
        for (const double hover : {0.0, 1.0}) {
            const ConnIconInks inks = connIconInks(connIconLook(44, active, hover), active, pal);
            drawn.append({std::string("connection icon glyph") + (active ? ", connected" : "") +
                              (hover > 0 ? ", under the pointer" : ""),
                          inks.glyph, inks.glyphFills, SC::controlContrast});
        }
    for (const bool hovered : {false, true}) {
        const QuickConnectInks q = quickConnectInks(pal, hovered);
        const std::string state = hovered ? " under the pointer" : "";
        drawn.append({"Quick Connect badge glyph" + state, q.badgeGlyph, q.badgeFills, SC::controlContrast});
        drawn.append({"Quick Connect chevron" + state, q.chevron, q.cardFills, SC::controlContrast});
        drawn.append({"Quick Connect title" + state, q.title, q.cardFills, SC::textContrast});
        drawn.append({"Quick Connect profile name" + state, q.name, q.cardFills, SC::textContrast});
    }

    // Buttons set up as the list, the cards and the header set theirs up.
    QWidget host;
    host.setPalette(pal);
    HoverButton connectButton(HoverStyle::bordered, QStringLiteral("Connect"), &host);
    connectButton.setSymbol(QStringLiteral("link"), 12);
    connectButton.setLabelColor(SC::tintText(SC::green(), pal));
    addButtonStates(drawn, "card's Connect", connectButton);
    HoverButton nodeConnect(HoverStyle::bordered, QStringLiteral("Add"), &host);
    nodeConnect.setSymbol(QStringLiteral("plus"), 12);
    nodeConnect.setLabelColor(SC::blue());
    addButtonStates(drawn, "node card's Add", nodeConnect);
    HoverButton cancel(HoverStyle::plain, {}, &host);
    cancel.setSymbol(QStringLiteral("xmark.circle.fill"), 22, SC::secondary(pal));
    addButtonStates(drawn, "card's Cancel", cancel);
    HoverButton accept(HoverStyle::plain, {}, &host);
    accept.setSymbol(QStringLiteral("checkmark.circle.fill"), 22, SC::green());
    addButtonStates(drawn, "invitation's Accept", accept);
    HoverButton import(HoverStyle::bordered, QStringLiteral("Import Configuration"), &host);
    import.setSymbol(QStringLiteral("square.and.arrow.down"));
    import.setDashedOutline(true);
    import.setLabelColor(SC::secondary(pal));
    addButtonStates(drawn, "Import Configuration", import);
    HoverButton deploy(HoverStyle::bordered, {}, &host);
    deploy.setSymbol(QStringLiteral("plus.circle"), 18);
    deploy.setDashedOutline(true);
    deploy.setLabelColor(SC::secondary(pal));
    addButtonStates(drawn, "Deploy New Node", deploy);
    HoverButton version(HoverStyle::plain, QStringLiteral("v0.1.0"), &host);
    version.setLabelColor(SC::secondary(pal));
    addButtonStates(drawn, "version", version);

    // The traffic panel's card and what is drawn on it.
    const QList<QColor> card = SC::laidOver(SC::panelFill(pal), SC::pages(pal));
    drawn.append({"chart axis and legend", LiveTrafficChart::axisColor(pal), card, SC::smallTextContrast});
    drawn.append({"panel title", SC::label(pal), card, SC::textContrast});
    for (const auto d : {TrafficDisplay::Direction::down, TrafficDisplay::Direction::up})
        drawn.append({"traffic rate", SC::tintText(ConnTrafficText::color(d), pal), card, SC::textContrast});
    for (const bool checked : {false, true}) {
        SeriesChip chip(QStringLiteral("All Connections"), TrafficHistory::SeriesKey::all(), &host);
        chip.setChecked(checked);
        drawn.append({checked ? "chosen chip" : "chip", chip.textColor(), chip.backdrops(), SC::textContrast});
    }

    // A row's texts, at rest and under the pointer.
    const QList<QColor> row = rowSurfaces(pal);
    drawn.append({"card name", SC::label(pal), row, SC::textContrast});
    drawn.append({"card detail", SC::secondary(pal), row, SC::textContrast});
    const struct {
        const char *name;
        QColor color;
    } tints[] = {{"green", SC::green()}, {"red", SC::red()},   {"orange", SC::orange()},
                 {"blue", SC::blue()},   {"teal", SC::teal()}, {"purple", QColor(175, 82, 222)}};
    drawn.append({"card spinner", rowGlyph(SC::accent(pal), pal), row, SC::controlContrast});
    for (const auto &t : tints) {
        drawn.append({std::string("card spinner in ") + t.name, rowGlyph(t.color, pal), row, SC::controlContrast});
        drawn.append({std::string("card status in ") + t.name, SC::tintText(t.color, pal), row, SC::textContrast});
        drawn.append({std::string("card badge in ") + t.name, onOwnTint(t.color, pal),
                      SC::laidOver(SC::withAlpha(t.color, 0.1), row), SC::textContrast});
    }

    for (const Drawn &d : drawn)
        for (const QColor &bg : d.on) {
            const double ratio = SC::contrast(SC::over(d.fg, bg), bg);
            EXPECT_GE(ratio, d.needed) << d.what << ": " << SC::over(d.fg, bg).name().toStdString() << " on "
                                       << bg.name().toStdString();
        }
}

// Small secondary text (the header's status, a card's detail) is drawn
// anti-aliased, which took about 5 % off the contrast sampled from its
// pixels; on the bare window it keeps more than that above the threshold.
TEST_P(ReadableColoursTest, SmallSecondaryTextKeepsRoomOnTheWindow) {
    const double room = 1.06;
    const QColor status = pal.color(QPalette::PlaceholderText);
    const QColor window = pal.color(QPalette::Window);
    EXPECT_GE(SC::contrast(SC::over(status, window), window), SC::textContrast * room)
        << SC::over(status, window).name().toStdString() << " on " << window.name().toStdString();
}

// The focus ring of a button without padding goes around its label: focused
// and not, the button differs only in a frame at its edge.
TEST_P(ReadableColoursTest, TheFocusRingLeavesTheLabelAlone) {
    QWidget window;
    window.setPalette(pal);
    auto *version = new HoverButton(HoverStyle::plain, QStringLiteral("v0.1.0"), &window);
    version->setLabelColor(SC::secondary(pal));
    version->resize(version->sizeHint());
    auto *refresh = new HoverButton(HoverStyle::plain, {}, &window);
    refresh->setSymbol(QStringLiteral("arrow.clockwise"));
    refresh->resize(refresh->sizeHint());
    refresh->move(0, version->height() + 4);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (HoverButton *b : {version, refresh}) {
        b->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(b->hasFocus());
        const QImage focused = b->grab().toImage();
        b->clearFocus();
        const QImage plain = b->grab().toImage();
        ASSERT_EQ(focused.size(), plain.size());
        // The label's pixels: those unlike the button's background.
        const QRgb background = plain.pixel(0, 0);
        int labelPixels = 0, ringPixels = 0;
        for (int y = 0; y < plain.height(); ++y)
            for (int x = 0; x < plain.width(); ++x) {
                const bool label = plain.pixel(x, y) != background;
                labelPixels += label;
                if (focused.pixel(x, y) == plain.pixel(x, y))
                    continue;
                ++ringPixels;
                EXPECT_FALSE(label) << b->text().toStdString() << ": the ring crosses the label at " << x << "," << y;
            }
        EXPECT_GT(labelPixels, 0) << "a label shows";
        EXPECT_GT(ringPixels, 0) << "a ring shows";
    }
}

TEST_P(ReadableColoursTest, ThePalettesOwnColoursStayWhereTheyRead) {
    // A placeholder colour that reads on every surface is the palette's own,
    // untouched; one that does not gives way to the window text.
    const QColor placeholder = raw.color(QPalette::PlaceholderText);
    if (SC::secondary(raw) == placeholder) {
        EXPECT_GE(SC::contrastOver(placeholder, SC::surfaces(raw)), SC::textContrast);
    } else {
        EXPECT_EQ(SC::secondary(raw).rgb(), raw.color(QPalette::WindowText).rgb()) << "window text at a lower opacity";
        EXPECT_LT(SC::contrastOver(placeholder, SC::surfaces(raw)), SC::textContrast) << "replaced only where it does not read";
    }
    // Amending is done once: a readable palette stays as it is.
    EXPECT_EQ(SC::readablePalette(pal), pal);
    // The tool tips get the same palette.
    EXPECT_EQ(QToolTip::palette().color(QPalette::ToolTipBase), pal.color(QPalette::ToolTipBase));
    if (SC::isDark(pal))
        EXPECT_LT(SC::luminance(pal.color(QPalette::ToolTipBase)), SC::luminance(pal.color(QPalette::ToolTipText)));
}

// A plain surface for a control to be painted on.
class Backdrop : public QWidget {
public:
    QColor fill;
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), fill); }
};

// How the glyph painted in `image` reads on the fill around it: the fill by
// distance from the icon's centre, taken from the core's pixels clear of the
// glyph and its shadow; each pixel of the glyph's square against the fill at
// its distance. Returns the best ratio and how many pixels reach `needed`.
std::pair<double, int> paintedGlyphContrast(const QImage &image, const QRectF &glyph, double coreRadius,
                                            double needed) {
    const QPointF centre(image.width() / 2.0, image.height() / 2.0);
    const QRectF nearGlyph = glyph.adjusted(-2, -2, 2, 2);
    const auto at = [&](int x, int y) { return QPointF(x + 0.5, y + 0.5); };
    const auto dist = [&](const QPointF &p) { return std::hypot(p.x() - centre.x(), p.y() - centre.y()); };
    QMap<int, QList<QColor>> fillByHalfPixel;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const double r = dist(at(x, y));
            if (r <= coreRadius - 1.5 && !nearGlyph.contains(at(x, y)))
                fillByHalfPixel[int(r * 2)] << image.pixelColor(x, y);
        }
    const auto fillAt = [&](double r) {
        // The nearest distance that has clear pixels, averaged.
        auto it = fillByHalfPixel.lowerBound(int(r * 2));
        if (it == fillByHalfPixel.end())
            --it;
        double red = 0, green = 0, blue = 0;
        for (const QColor &c : *it) {
            red += c.redF();
            green += c.greenF();
            blue += c.blueF();
        }
        const double n = double(it->size());
        return QColor::fromRgbF(float(red / n), float(green / n), float(blue / n));
    };
    double best = 1;
    int reaching = 0;
    const QRect square = glyph.toAlignedRect();
    for (int y = square.top(); y <= square.bottom(); ++y)
        for (int x = square.left(); x <= square.right(); ++x) {
            const double ratio = SC::contrast(image.pixelColor(x, y), fillAt(dist(at(x, y))));
            best = std::max(best, ratio);
            reaching += ratio >= needed;
        }
    return {best, reaching};
}

// The round connection control as the card shows it (and the icon when not
// connected), at rest and under the pointer, on every row surface: the glyph
// it paints reads on the fill it paints under it.
TEST_P(ReadableColoursTest, TheRoundConnectionControlPaintsItsGlyphReadablyOnItsFill) {
    Backdrop host;
    host.setPalette(pal);
    host.resize(60, 60);
    auto *card = new ConnIconButton(44, &host);
    card->move(8, 8);
    auto *idle = new ConnIconV(44, false, &host);
    idle->move(8, 8);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    const struct {
        const char *name;
        ConnIconV *icon;
    } icons[] = {{"the card's Disconnect", card->icon()}, {"the icon, not connected", idle}};
    for (const auto &ic : icons) {
        card->setVisible(ic.icon == card->icon());
        idle->setVisible(ic.icon == idle);
        ConnIconV *icon = ic.icon;
        for (const bool hovered : {false, true}) {
            if (hovered) {
                QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
                QApplication::sendEvent(icon, &enter);
            } else {
                QEvent leave(QEvent::Leave);
                QApplication::sendEvent(icon, &leave);
            }
            const double settled = connIconLook(44, icon == card->icon(), hovered ? 1 : 0).ringAlpha;
            ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(icon->look().ringAlpha - settled) < 1e-9; }, 10000));
            const QRect iconRect(icon->mapTo(&host, QPoint(0, 0)), icon->size());
            for (const QColor &surface : rowSurfaces(pal)) {
                host.fill = surface;
                const QImage image = host.grab().toImage().copy(iconRect);
                const auto [best, reaching] =
                    paintedGlyphContrast(image, icon->glyphRect(), icon->look().coreDiameter / 2, SC::controlContrast);
                EXPECT_GE(best, SC::controlContrast) << ic.name << (hovered ? ", under the pointer" : "") << ", on "
                                                     << surface.name().toStdString() << " (" << reaching
                                                     << " pixels reach it)";
            }
        }
    }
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
