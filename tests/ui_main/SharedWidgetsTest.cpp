/*
 * Checks the shared widgets and the plain helpers behind them: hover looks, banners, connection
 * widgets, loading animations, copy feedback, symbol icons and reduced motion. Helpers that return
 * plain values, such as hoverLook, connIconLook and LoadingGeometry, are compared with literal
 * numbers, while the widgets are driven by sent events and read back through their accessors. The
 * fixture installs a fake motion preference and a fake clipboard before each test and keeps
 * pointers for steering or inspecting them. Timed behaviour is stepped with advance(), in seconds,
 * so each deadline can be checked just before and just after it falls.
 */
#include "support/ToviTest.h"

#include "platform/Clipboard.h"
#include "platform/MotionPreference.h"
#include "ui/main/CopyFeedbackVM.h"
#include "ui/main/HoverLook.h"
#include "ui/main/LoadingGeometry.h"
#include "ui/main/MainWindowVisibility.h"
#include "ui/main/SymbolNames.h"
#include "ui/main/widgets/Banners.h"
#include "ui/main/widgets/ConnWidgets.h"
#include "ui/main/widgets/CopyIconButton.h"
#include "ui/main/widgets/HoverStyles.h"
#include "ui/main/widgets/SystemColors.h"
#include "ui/main/widgets/LoadingViews.h"
#include "ui/main/widgets/Symbols.h"

#include <QDBusVariant>
#include <QEnterEvent>
#include <QIcon>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <cmath>

namespace tovi {
namespace {

class SharedWidgetsTest : public test::ToviTest {
protected:
    // The base SetUp runs first, and both fakes are in place before a test body builds a widget or
    // view model that may look them up.
    void SetUp() override {
        ToviTest::SetUp();
        // install takes the fake by unique_ptr and returns it as the interface type, so the cast
        // down recovers the fake's own members. The fixture's pointer does not own it and is good
        // only while this instance stays installed.
        motion = &static_cast<FakeMotionPreference &>(
            SharedInstances::install<MotionPreference>(std::make_unique<FakeMotionPreference>()));
        board = &static_cast<FakeClipboard &>(SharedInstances::install<Clipboard>(std::make_unique<FakeClipboard>()));
    }
    // Sends the enter or leave event straight to the widget, independent of where the real pointer
    // is. sendEvent delivers synchronously, so the new look can be checked on the next line.
    static void hover(QWidget *w, bool in) {
        if (in) {
            QEnterEvent e(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
            QCoreApplication::sendEvent(w, &e);
        } else {
            QEvent e(QEvent::Leave);
            QCoreApplication::sendEvent(w, &e);
        }
    }
    FakeMotionPreference *motion = nullptr;
    FakeClipboard *board = nullptr;
};

// ---- hover looks

struct LookCase {
    HoverStyle style;
    bool hovered, pressed;
    HoverLook::Fill fill;
    // Both numbers are compared in every row, even where nothing is filled: styles with Fill::none
    // expect a fillAlpha of 1.0, whereas Fill::clear expects 0.0.
    double fillAlpha, opacity;
    bool underline;
};

TEST_F(SharedWidgetsTest, hoverLooksFollowPointerAndPressWithPressWinning) {
    using F = HoverLook::Fill;
    const LookCase cases[] = {
        {HoverStyle::bordered, false, false, F::clear, 0.0, 1, false},
        {HoverStyle::bordered, true, false, F::gray, 0.1, 1, false},
        {HoverStyle::bordered, true, true, F::gray, 0.2, 1, false},
        {HoverStyle::prominent, false, false, F::tint, 1.0, 1, false},
        {HoverStyle::prominent, true, false, F::tint, 0.9, 1, false},
        {HoverStyle::prominent, true, true, F::tint, 0.8, 1, false},
        {HoverStyle::destructive, false, false, F::red, 1.0, 1, false},
        {HoverStyle::destructive, true, false, F::red, 0.9, 1, false},
        {HoverStyle::destructive, false, true, F::red, 0.8, 1, false},
        {HoverStyle::plain, false, false, F::none, 1.0, 1.0, false},
        {HoverStyle::plain, true, false, F::none, 1.0, 0.8, false},
        {HoverStyle::plain, true, true, F::none, 1.0, 0.6, false},
        {HoverStyle::link, false, false, F::none, 1.0, 1.0, false},
        {HoverStyle::link, true, false, F::none, 1.0, 1.0, true},
        {HoverStyle::link, true, true, F::none, 1.0, 0.6, true},
        {HoverStyle::toggle, true, false, F::none, 1.0, 0.8, false},
        {HoverStyle::toggle, false, false, F::none, 1.0, 1.0, false},
    };
    for (const auto &c : cases) {
        // Names the row in a failure message, since all rows share the same four expectations.
        SCOPED_TRACE(testing::Message() << int(c.style) << " hovered=" << c.hovered << " pressed=" << c.pressed);
        const HoverLook l = hoverLook(c.style, c.hovered, c.pressed);
        EXPECT_EQ(l.fill, c.fill);
        EXPECT_DOUBLE_EQ(l.fillAlpha, c.fillAlpha);
        EXPECT_DOUBLE_EQ(l.opacity, c.opacity);
        EXPECT_EQ(l.underline, c.underline);
    }
    // Border and padding are not in the table, so one style with each and one without are checked
    // here.
    EXPECT_TRUE(hoverLook(HoverStyle::bordered, false, false).border);
    EXPECT_FALSE(hoverLook(HoverStyle::prominent, false, false).border);
    EXPECT_EQ(hoverLook(HoverStyle::prominent, false, false).padH, 12);
    EXPECT_EQ(hoverLook(HoverStyle::plain, false, false).padH, 0);
}

// Selection takes precedence over the pointer, so both selected cases expect accent. The hovered
// case compares the whole look, which also pins its alpha at 0.15.
TEST_F(SharedWidgetsTest, hoverBackgroundShowsAccentWhenSelectedWhateverThePointer) {
    EXPECT_EQ(hoverBackgroundLook(true, false).fill, HoverBackgroundLook::Fill::accent);
    EXPECT_EQ(hoverBackgroundLook(true, true).fill, HoverBackgroundLook::Fill::accent);
    EXPECT_EQ(hoverBackgroundLook(false, true), (HoverBackgroundLook{HoverBackgroundLook::Fill::gray, 0.15}));
    EXPECT_EQ(hoverBackgroundLook(false, false).fill, HoverBackgroundLook::Fill::clear);
}

TEST_F(SharedWidgetsTest, buttonTracksHoverAndPressAndStillTakesClicks) {
    HoverButton button(HoverStyle::plain, QStringLiteral("Go"));
    button.resize(60, 24);
    button.show();
    int clicks = 0;
    QObject::connect(&button, &QAbstractButton::clicked, [&] { ++clicks; });
    EXPECT_DOUBLE_EQ(button.look().opacity, 1.0);
    hover(&button, true);
    EXPECT_DOUBLE_EQ(button.look().opacity, 0.8);
    // setDown changes the pressed state without emitting clicked, so the single click counted at
    // the end comes from the mouse alone.
    button.setDown(true);
    EXPECT_DOUBLE_EQ(button.look().opacity, 0.6);
    button.setDown(false);
    hover(&button, false);
    EXPECT_DOUBLE_EQ(button.look().opacity, 1.0);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1); // the cursor region takes no input
}

TEST_F(SharedWidgetsTest, cursorRegionShowsPointingHandOnlyWhileEnabledInTheActiveWindow) {
    QWidget window;
    auto *button = new HoverButton(HoverStyle::bordered, QStringLiteral("OK"), &window);
    window.show();
    window.activateWindow();
    // The hand cursor depends on the window being active, so activation is requested and settle()
    // gives it a chance to arrive before the region is examined.
    QApplication::setActiveWindow(&window);
    settle();
    auto *region = HoverCursorRegion::attach(button);
    EXPECT_EQ(HoverCursorRegion::attach(button), region); // one per widget
    // A platform may refuse to activate a window, so the hand is expected only if activation took
    // effect. The check after re-enabling compares with isActiveWindow() for the same reason.
    if (window.isActiveWindow()) {
        EXPECT_TRUE(region->cursorEnabled());
        EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
    }
    // Disabling must remove the hand whether or not the window became active, so these checks are
    // unconditional.
    button->setEnabled(false);
    EXPECT_FALSE(region->cursorEnabled());
    EXPECT_NE(button->cursor().shape(), Qt::PointingHandCursor);
    button->setEnabled(true);
    EXPECT_EQ(region->cursorEnabled(), window.isActiveWindow());
    EXPECT_FALSE(showsPointingHand(true, false));
}

// ---- banners

TEST_F(SharedWidgetsTest, successBannerDismissesOnceFiveSecondsAfterItWasShown) {
    int dismissed = 0;
    SuccessBannerV banner(QStringLiteral("Saved"), [&] { ++dismissed; });
    advance(10); // not on screen yet: no timer
    EXPECT_EQ(dismissed, 0);
    // The five seconds count from here, not from construction: the ten seconds before must leave
    // nothing pending.
    banner.show();
    advance(4.9);
    EXPECT_EQ(dismissed, 0);
    advance(0.1);
    EXPECT_EQ(dismissed, 1);
    // Four more full periods pass to show that the timer is single-shot.
    advance(20);
    EXPECT_EQ(dismissed, 1);
}

TEST_F(SharedWidgetsTest, successBannerRestartsItsFullTimeForANewMessageOnly) {
    int dismissed = 0;
    SuccessBannerV banner(QStringLiteral("One"), [&] { ++dismissed; });
    banner.show();
    advance(3);
    banner.setMsg(QStringLiteral("One")); // same text: the running timer stays
    advance(1);
    // The new text arrives 4 s after showing, with 1 s left on the first timer. The next 4.9 s run
    // past that old deadline without a dismissal, and the callback comes 5 s after this call, 9 s
    // after showing.
    banner.setMsg(QStringLiteral("Two"));
    advance(4.9);
    EXPECT_EQ(dismissed, 0);
    advance(0.1);
    EXPECT_EQ(dismissed, 1);
}

// The banner lives on the heap so that it can be destroyed with its deadline still ahead. The
// click comes at 2 s and dismisses at once; the later 10 s cross the 5 s mark and must not call
// back a second time.
TEST_F(SharedWidgetsTest, successBannerClickedAndRemovedNeverFiresItsTimer) {
    int dismissed = 0;
    auto *banner = new SuccessBannerV(QStringLiteral("Saved"), [&] { ++dismissed; });
    banner->resize(300, 40);
    banner->show();
    advance(2);
    QTest::mouseClick(banner, Qt::LeftButton, {}, QPoint(100, 20));
    EXPECT_EQ(dismissed, 1);
    delete banner; // the host removes it
    advance(10);
    EXPECT_EQ(dismissed, 1);
}

// The message has four lines of its own, so the cut does not depend on wrapping. The tags and the
// ampersand must appear as typed in the first line, the second must end in an ellipsis, and msg()
// still returns the full text.
TEST_F(SharedWidgetsTest, errorBannerShowsTwoLinesThenAnEllipsisAndNeverInterpretsMarkup) {
    int dismissed = 0;
    const QString msg = QStringLiteral("<b>first</b> & line\nsecond line\nthird line\nfourth line");
    ErrorBannerV banner(msg, [&] { ++dismissed; });
    banner.resize(320, 60);
    banner.show();
    settle();
    const QStringList lines = banner.messageLabel()->shownLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("<b>first</b> & line"));
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();
    EXPECT_EQ(banner.msg(), msg);
    advance(10); // no automatic dismissal
    EXPECT_EQ(dismissed, 0);
    QTest::mouseClick(banner.closeButton(), Qt::LeftButton);
    EXPECT_EQ(dismissed, 1);
}

// What two lines cannot hold is still readable: the banner's tool tip holds
// the whole message, as text.
TEST_F(SharedWidgetsTest, aCutBannerOffersItsWholeMessageAsAToolTip) {
    const QString msg = QStringLiteral("Connection failed: the server did not answer within 30 seconds. Check that "
                                       "the server is reachable and that <b>your</b> configuration is current, "
                                       "then try again.");
    ErrorBannerV banner(msg, [] {});
    banner.resize(320, 60);
    banner.show();
    // Truncation is known only once the label has been laid out at the new size, hence settle()
    // after each show or resize.
    settle();
    ASSERT_TRUE(banner.messageLabel()->isTruncated());
    const QString tip = banner.fullTextTip();
    EXPECT_TRUE(tip.contains(QStringLiteral("then try again.")));
    // Qt tool tips interpret text that looks like markup, so the message must be escaped for its
    // tags to be seen as characters.
    EXPECT_TRUE(tip.contains(QStringLiteral("&lt;b&gt;your&lt;/b&gt;"))) << tip.toStdString();

    // The tip follows the current width: once the same message fits, it must become empty again
    // rather than keep its earlier text.
    banner.resize(2000, 60);
    settle();
    EXPECT_FALSE(banner.messageLabel()->isTruncated());
    EXPECT_TRUE(banner.fullTextTip().isEmpty()) << "a message shown whole needs no tip";

    ErrorBannerV shortOne(QStringLiteral("Please select a profile"), [] {});
    shortOne.resize(320, 60);
    shortOne.show();
    settle();
    EXPECT_TRUE(shortOne.fullTextTip().isEmpty());
}

// Unlike the error banner, this one has no line limit: at 200 pixels the message needs more than
// two lines and none may end in an ellipsis. A click on the banner's own surface does nothing;
// only the button runs the callback.
TEST_F(SharedWidgetsTest, warningBannerWrapsFullyAndOnlyItsButtonActs) {
    int actions = 0;
    const QString msg = QStringLiteral("one two three four five six seven eight nine ten eleven twelve");
    WarningBannerV banner(msg, std::nullopt, QStringLiteral("Fix & go"), [&] { ++actions; });
    banner.resize(200, 120);
    banner.show();
    settle();
    // Without a detail text no label is created, so callers of detailLabel() must allow for null.
    EXPECT_EQ(banner.detailLabel(), nullptr);
    EXPECT_GT(banner.messageLabel()->shownLines().size(), 2);
    EXPECT_FALSE(banner.messageLabel()->shownLines().join(' ').contains(QChar(0x2026)));
    // A single ampersand in a Qt button's text marks a shortcut letter and is not drawn, so the
    // label has to be doubled to show one.
    EXPECT_EQ(banner.actionButton()->text(), QStringLiteral("Fix && go"));
    QTest::mouseClick(&banner, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(actions, 0);
    QTest::mouseClick(banner.actionButton(), Qt::LeftButton);
    EXPECT_EQ(actions, 1);

    WarningBannerV withDetail(QStringLiteral("Msg"), QStringLiteral("Detail"), QStringLiteral("Act"), [] {});
    ASSERT_NE(withDetail.detailLabel(), nullptr);
    EXPECT_EQ(withDetail.detailLabel()->text(), QStringLiteral("Detail"));
}

// ---- connection widgets

TEST_F(SharedWidgetsTest, durationFreezesWhileHiddenAndTicksOnWholeSecondsWhileVisible) {
    // The start lies 3599.4 s back, which is cut down to 59:59 rather than rounded up to an hour.
    // The odd 0.4 s puts later changes off the clock's own whole seconds.
    const QDateTime start = clock().now().addMSecs(-3599'400);
    ConnDurationText text(start);
    EXPECT_EQ(text.text(), QStringLiteral("59:59"));
    EXPECT_FALSE(text.isTicking());
    advance(5);
    EXPECT_EQ(text.text(), QStringLiteral("59:59")); // window hidden: frozen
    // Becoming visible refreshes at once instead of waiting for a tick: 3599.4 + 5 is 3604.4 s,
    // shown as 1:00:04.
    MainWindowVisibility::shared().setVisible(true);
    EXPECT_EQ(text.text(), QStringLiteral("1:00:04"));
    EXPECT_TRUE(text.isTicking());
    // Ticks are aligned to the start time, not to the moment of becoming visible. The next whole
    // second is 0.6 s away, so at 3604.99 s the text still stands and at 3605.01 s it has moved
    // on.
    advance(0.59);
    EXPECT_EQ(text.text(), QStringLiteral("1:00:04"));
    advance(0.02); // the whole second after the start
    EXPECT_EQ(text.text(), QStringLiteral("1:00:05"));
    advance(1);
    EXPECT_EQ(text.text(), QStringLiteral("1:00:06"));
    MainWindowVisibility::shared().setVisible(false);
    EXPECT_FALSE(text.isTicking());
}

// A start 30 s ahead gives a negative elapsed time, which is held at zero instead of showing a
// minus sign.
TEST_F(SharedWidgetsTest, durationOfAFutureStartShowsZero) {
    ConnDurationText text(clock().now().addSecs(30));
    EXPECT_EQ(text.text(), QStringLiteral("00:00"));
}

// The state begins as hidden, so setting false changes nothing, the first true signals, and the
// repeated true is silent: one signal from three calls.
TEST_F(SharedWidgetsTest, visibilitySignalsOnlyRealChanges) {
    int changes = 0;
    QObject::connect(&MainWindowVisibility::shared(), &MainWindowVisibility::isVisibleChanged, [&] { ++changes; });
    EXPECT_FALSE(MainWindowVisibility::shared().isVisible());
    MainWindowVisibility::shared().setVisible(false);
    MainWindowVisibility::shared().setVisible(true);
    MainWindowVisibility::shared().setVisible(true);
    EXPECT_EQ(changes, 1);
}

TEST_F(SharedWidgetsTest, trafficTextShowsOneColouredLabelPerPartAndNothingWithout) {
    QWidget host;
    auto *t = new ConnTrafficText(&host);
    // A child counts as visible only when its ancestors are, so the host is shown first. The text
    // must then still be hidden by its own choice, having no parts.
    host.show();
    EXPECT_FALSE(t->isVisible());
    t->setParts({{TrafficDisplay::Direction::up, QStringLiteral("↑1 KB")}});
    ASSERT_EQ(t->findChildren<QLabel *>().size(), 1);
    EXPECT_TRUE(t->isVisible());
    EXPECT_EQ(t->findChildren<QLabel *>()[0]->text(), QStringLiteral("↑1 KB"));
    // The direction's colour, as close to it as still reads on the page.
    EXPECT_EQ(t->findChildren<QLabel *>()[0]->palette().color(QPalette::WindowText),
              SystemColors::tintText(QColor(0, 122, 255), host.palette()));
    t->setParts({{TrafficDisplay::Direction::down, QStringLiteral("↓2 KB")},
                 {TrafficDisplay::Direction::up, QStringLiteral("↑1 KB")}});
    // Two labels, not three: the earlier label must already be gone from the children when
    // setParts returns, since no events are processed in between. The labels keep the order of the
    // parts, so the first now carries the downward colour.
    ASSERT_EQ(t->findChildren<QLabel *>().size(), 2);
    EXPECT_EQ(t->findChildren<QLabel *>()[0]->palette().color(QPalette::WindowText),
              SystemColors::tintText(QColor(52, 199, 89), host.palette()));
    t->setParts({});
    EXPECT_FALSE(t->isVisible());
}

// Sizes follow the diameter: the core is 0.8 of it, giving 48 at 60 and 24 at 30. The last
// argument is the hover progress from 0 to 1, which raises the glow and the outer core but leaves
// the shadow alone.
TEST_F(SharedWidgetsTest, connIconScalesEveryLayerButTheRingLine) {
    const ConnIconLook big = connIconLook(60, true, 0);
    EXPECT_DOUBLE_EQ(big.glowDiameter, 60);
    EXPECT_DOUBLE_EQ(big.coreDiameter, 48);
    EXPECT_DOUBLE_EQ(big.ringFrame, 52);
    EXPECT_DOUBLE_EQ(big.glyphPointSize, 8);
    const ConnIconLook half = connIconLook(30, true, 0);
    EXPECT_DOUBLE_EQ(half.coreDiameter, 24);
    EXPECT_DOUBLE_EQ(half.ringWidth, 1.5);
    const ConnIconLook hovered = connIconLook(60, true, 1);
    // Subtracting two doubles leaves a rounding error, so differences are compared with a
    // tolerance where direct values are not.
    EXPECT_NEAR(hovered.glowAlpha - big.glowAlpha, 0.15, 1e-9);
    EXPECT_NEAR(hovered.coreOuterAlpha - big.coreOuterAlpha, 0.075, 1e-9);
    EXPECT_DOUBLE_EQ(hovered.shadowAlpha, big.shadowAlpha);
    EXPECT_DOUBLE_EQ(connIconLook(60, false, 0).ringAlpha, 0.45);
    EXPECT_DOUBLE_EQ(connIconLook(60, false, 0).shadowAlpha, 0);

    ConnIconV icon(44, true);
    // The icon takes its size from the constructor, before it is shown or placed in a layout.
    EXPECT_EQ(icon.size(), QSize(44, 44));
    hover(&icon, true);
    EXPECT_TRUE(icon.isHovered());
}

// ---- loading animations

TEST_F(SharedWidgetsTest, lemniscateTrailWrapsAcrossTheStartOfTheCircuit) {
    const QSizeF size(22, 22);
    const double b = 0.7;
    const QPointF wrapped = LoadingGeometry::Lemniscate::point(-0.3, size, b);
    const QPointF direct = LoadingGeometry::Lemniscate::point(0.7, size, b);
    EXPECT_NEAR(wrapped.x(), direct.x(), 1e-9);
    EXPECT_NEAR(wrapped.y(), direct.y(), 1e-9);
    // t chosen so that the head is at 0.1 of the circuit.
    const double t = 0.1 * LoadingGeometry::Lemniscate::duration;
    const auto frame = LoadingGeometry::Lemniscate::frame(size, 2.4, t, false);
    // Stroke 0 is the whole curve, so the trail begins at stroke 1. Its tail is 0.4 of a circuit
    // behind the head: 0.1 - 0.4 = -0.3, which wraps to 0.7.
    const QPointF tail = frame.strokes[1].points.first();
    // The curve's shape changes with time, so the expected point needs the bloom of the same t as
    // the frame.
    const QPointF expected =
        LoadingGeometry::Lemniscate::point(0.7, size, LoadingGeometry::Lemniscate::bloom(t, false));
    EXPECT_NEAR(tail.x(), expected.x(), 1e-9);
    EXPECT_NEAR(tail.y(), expected.y(), 1e-9);
}

TEST_F(SharedWidgetsTest, lemniscateFrameHasItsStrokesWidthsAndFloors) {
    const auto frame = LoadingGeometry::Lemniscate::frame(QSizeF(22, 22), 2.4, 100, false);
    // One stroke for the whole curve and 26 for the trail. Index 26 is the end at the head, with
    // opacity 0.92 and a width of 2.4 * 1.07 = 2.568.
    ASSERT_EQ(frame.strokes.size(), 27);
    EXPECT_EQ(frame.strokes[0].points.size(), 181);
    EXPECT_DOUBLE_EQ(frame.strokes[0].opacity, 0.12);
    EXPECT_EQ(frame.strokes[26].points.size(), 5);
    EXPECT_NEAR(frame.strokes[26].opacity, 0.92, 1e-9);
    EXPECT_NEAR(frame.strokes[26].width, 2.4 * 1.07, 1e-9);
    // On a 2 by 2 canvas the unit from strokeUnit comes down from 2.4 to 1.2, and the curve's line
    // and the head stop at their lower limits of 0.7 and 1.0.
    const auto tiny = LoadingGeometry::Lemniscate::frame(QSizeF(2, 2), 2.4, 100, false);
    EXPECT_DOUBLE_EQ(tiny.strokes[0].width, 0.7);
    EXPECT_DOUBLE_EQ(tiny.headRadius, 1.0);
    EXPECT_DOUBLE_EQ(LoadingGeometry::Lemniscate::strokeUnit(2.4, 2), 1.2);
}

// With motion reduced, time must have no effect: frames at 1 s and 999 s show the same pose. The
// centres are at 10 and 20, so doubling the canvas doubles the head's offset from the centre.
TEST_F(SharedWidgetsTest, reducedMotionFreezesOnePoseScaledToTheFrame) {
    const auto a = LoadingGeometry::Lemniscate::frame(QSizeF(20, 20), 2.4, 1, true);
    const auto b = LoadingGeometry::Lemniscate::frame(QSizeF(40, 40), 2.4, 999, true);
    EXPECT_NEAR(b.head.x() - 20, 2 * (a.head.x() - 10), 1e-9);
    EXPECT_NEAR(b.head.y() - 20, 2 * (a.head.y() - 10), 1e-9);
    // The frozen pose is a fixed position and bloom, 0.18 and 0.62, independent of the time passed
    // in.
    const QPointF expected = LoadingGeometry::Lemniscate::point(0.18, QSizeF(20, 20), 0.62);
    EXPECT_NEAR(a.head.x(), expected.x(), 1e-9);
    const auto l = LoadingGeometry::Lissajous::frame(QSizeF(14, 14), 1.8, 5, true);
    EXPECT_EQ(l.head, LoadingGeometry::Lissajous::point(1.1, QSizeF(14, 14)));
}

// The curve is centred on the canvas but scaled by its shorter side. At 40 by 20 the centre is
// (20, 10) and the reach 0.42 * 20 = 8.4, so the start is at x = 28.4; scaling by the width would
// give 36.8.
TEST_F(SharedWidgetsTest, nonSquareCanvasCentresFromTheShorterSide) {
    const QSizeF wide(40, 20);
    const QPointF start = LoadingGeometry::Lissajous::point(0, wide);
    EXPECT_NEAR(start.x(), 20 + 0.42 * 20, 1e-9);
    EXPECT_NEAR(start.y(), 10, 1e-9);
    const auto l = LoadingGeometry::Lissajous::frame(wide, 1.8, 0, false);
    // One stroke for the whole curve plus two sets of 28, 57 in all.
    EXPECT_EQ(l.strokes.size(), 1 + 2 * 28);
    EXPECT_EQ(l.strokes[0].points.size(), 161);
    EXPECT_DOUBLE_EQ(l.headRadius, 0.85 * 1.8);
}

TEST_F(SharedWidgetsTest, referenceTimeCountsFrom2001) {
    // One minute after the start of 2001 gives 60. The time is given in UTC so that the machine's
    // time zone cannot shift the result.
    EXPECT_DOUBLE_EQ(LoadingGeometry::referenceSeconds(QDateTime(QDate(2001, 1, 1), QTime(0, 1), Qt::UTC)), 60.0);
}

// Animation needs both conditions, and each is switched off in turn. In the fake, true means
// reduced motion, and the change must reach an indicator already on screen without showing it
// again.
TEST_F(SharedWidgetsTest, indicatorsAnimateOnlyWhileShownAndMotionIsOn) {
    LoadingLemniscateBloomV lem(20, Qt::red);
    LoadingLissajousV lis(14, Qt::blue);
    EXPECT_EQ(lem.accessibleName(), QStringLiteral("Connecting..."));
    EXPECT_EQ(lis.accessibleName(), QStringLiteral("Connecting..."));
    EXPECT_EQ(lem.size(), QSize(20, 20));
    EXPECT_FALSE(lem.isAnimating());
    lem.show();
    EXPECT_TRUE(lem.isAnimating());
    motion->set(true);
    EXPECT_FALSE(lem.isAnimating());
    motion->set(false);
    EXPECT_TRUE(lem.isAnimating());
    lem.hide();
    EXPECT_FALSE(lem.isAnimating());
}

// ---- copy feedback

TEST_F(SharedWidgetsTest, copyMarksTheItemAndClearsAfterOneAndAHalfSeconds) {
    CopyFeedbackVM vm;
    // An empty text is ignored altogether: nothing is marked, and the clipboard is neither written
    // nor cleared, so what the user had there survives.
    vm.copy(QString(), QStringLiteral("token"));
    EXPECT_FALSE(vm.copiedID());
    EXPECT_EQ(board->writes, 0);
    EXPECT_EQ(board->clears, 0);
    vm.copy(QStringLiteral("abc"), QStringLiteral("command"));
    EXPECT_EQ(board->text(), QStringLiteral("abc"));
    EXPECT_EQ(vm.copiedID(), QStringLiteral("command"));
    advance(1);
    // A second copy moves the mark and starts the 1.5 s wait afresh. The first wait would have
    // ended at 1.5 s; the mark now lasts until 2.5 s.
    vm.copy(QStringLiteral("id"), QStringLiteral("veskid"));
    EXPECT_EQ(vm.copiedID(), QStringLiteral("veskid"));
    advance(1.4);
    EXPECT_EQ(vm.copiedID(), QStringLiteral("veskid")); // not 0.5 s after the second copy
    advance(0.1);
    EXPECT_FALSE(vm.copiedID());
}

TEST_F(SharedWidgetsTest, resetClearsAtOnceAndNothingFiresLater) {
    auto vm = std::make_unique<CopyFeedbackVM>();
    int changes = 0;
    QObject::connect(vm.get(), &CopyFeedbackVM::copiedIDChanged, [&] { ++changes; });
    vm->markCopied(QStringLiteral("token"));
    vm->resetCopied();
    EXPECT_FALSE(vm->copiedID());
    advance(5);
    // One signal for the mark and one for the reset. The wait, long over by now, must not add a
    // third.
    EXPECT_EQ(changes, 2);
    vm->markCopied(QStringLiteral("token"));
    // This is the unique_ptr's reset, which destroys the view model while its wait is pending;
    // passing the deadline afterwards must not reach the destroyed object.
    vm.reset(); // released during the wait
    advance(5);
}

TEST_F(SharedWidgetsTest, copyButtonSwitchesToItsCopiedLook) {
    int pressed = 0;
    CopyIconButton button([&] { ++pressed; });
    // mouseClick aims at the widget's centre by default, so a button without a layout needs a real
    // size first.
    button.resize(button.sizeHint());
    EXPECT_EQ(button.toolTip(), QStringLiteral("Copy"));
    EXPECT_EQ(button.accessibleName(), QStringLiteral("Copy"));
    EXPECT_EQ(button.style(), HoverStyle::plain);
    // The copied look is set from outside and does not block the button: a click in that state
    // still calls back, while a disabled button does not.
    button.setCopied(true);
    EXPECT_TRUE(button.isCopied());
    button.show();
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
    button.setEnabled(false);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
}

// ---- symbols and motion preference

TEST_F(SharedWidgetsTest, everySymbolHasAnIconAndTintedPixmapsTakeTheColour) {
    for (const QString &s : SymbolNames::allSymbols()) {
        SCOPED_TRACE(s.toStdString());
        EXPECT_FALSE(SymbolNames::themeName(s).isEmpty());
        EXPECT_FALSE(Symbols::icon(s).isNull());
    }
    EXPECT_TRUE(SymbolNames::themeName(u"no.such.symbol").isEmpty());
    EXPECT_FALSE(Symbols::icon(u"no.such.symbol").isNull()); // drawn stand-in
    const QImage img = Symbols::pixmap(u"xmark", 32, Qt::red).toImage();
    int opaque = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            // Only fully opaque pixels are compared, because partly transparent ones at the edges
            // can lose colour precision. The count afterwards makes sure that at least one pixel
            // was compared.
            if (c.alpha() == 255) {
                ++opaque;
                EXPECT_EQ(c.rgb(), QColor(Qt::red).rgb());
            }
        }
    EXPECT_GT(opaque, 0);
}

// The result has three states: true for reduced motion, false for normal motion, and nullopt when
// the setting says nothing about it. GNOME's switch has the opposite sense, so animations off
// gives true.
TEST_F(SharedWidgetsTest, portalSettingsAreReadAsReduceMotion) {
    const QString gnome = QStringLiteral("org.gnome.desktop.interface");
    const QString kde = QStringLiteral("org.kde.kdeglobals.KDE");
    EXPECT_EQ(PortalMotionPreference::interpret(gnome, "enable-animations", false), true);
    EXPECT_EQ(PortalMotionPreference::interpret(gnome, "enable-animations", true), false);
    // A D-Bus value can arrive wrapped in a variant more than once, so the wrappers have to be
    // peeled off until the plain value is left.
    EXPECT_EQ(PortalMotionPreference::interpret(
                  gnome, "enable-animations", QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(false))))),
              true);
    // Only a factor of zero counts as reduced; 0.5 merely shortens the animations.
    EXPECT_EQ(PortalMotionPreference::interpret(kde, "AnimationDurationFactor", 0.0), true);
    EXPECT_EQ(PortalMotionPreference::interpret(kde, "AnimationDurationFactor", 0.5), false);
    EXPECT_EQ(PortalMotionPreference::interpret(gnome, "gtk-theme", QStringLiteral("Adwaita")), std::nullopt);
    // The key is right but the value is text. QVariant would convert a word like this to true, so
    // the type must be checked before it is read as a switch.
    EXPECT_EQ(PortalMotionPreference::interpret(gnome, "enable-animations", QStringLiteral("x")), std::nullopt);
}

} // namespace
} // namespace tovi
