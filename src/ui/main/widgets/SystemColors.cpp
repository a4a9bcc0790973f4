/*
 * Derives colours that reach a required contrast from whatever palette the desktop supplies. The
 * measuring functions (luminance, contrast, contrastOver) judge a candidate over a list of
 * backgrounds, and the role functions keep the palette's own colour when it passes, else search in
 * small steps for one that does. readablePalette() applies those results to a whole palette.
 * installReadablePalette() puts that on the application and repeats it on each palette change,
 * through an event filter owned by qApp.
 */
#include "ui/main/widgets/SystemColors.h"

#include "ui/main/HoverLook.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QToolTip>

#include <cmath>

namespace tovi::SystemColors {
namespace {

// Undoes the sRGB transfer curve: contrast is defined on linear light, while QColor holds encoded
// values.
double channel(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

QColor opaque(QColor c) {
    c.setAlpha(255);
    return c;
}

// `base` at the lowest alpha (from `from`, in small steps) that reads at `min`
// over every background the candidate gives; fully opaque when none does.
template <class Backgrounds>
QColor atAlphaThatReads(QColor base, double from, double min, Backgrounds backgroundsFor) {
    // The backgrounds are asked for again at each step because they may be tinted with the
    // candidate itself, so raising its alpha changes what it stands on too. From 0.55 the tries
    // are 0.55, 0.57, 0.59 and so on.
    for (double a = from; a < 1.0; a += 0.02) {
        base.setAlphaF(float(a));
        if (contrastOver(base, backgroundsFor(base)) >= min)
            return base;
    }
    return opaque(base);
}

QColor atAlphaThatReads(const QColor &base, double from, double min, const QList<QColor> &backgrounds) {
    return atAlphaThatReads(base, from, min, [&](const QColor &) { return backgrounds; });
}

QColor panelFillIn(const QColor &secondary, bool hovered) { return withAlpha(secondary, hovered ? 0.12 : 0.06); }

// The surfaces when the secondary colour (which tints the panels) is `secondary`.
QList<QColor> surfacesWith(const QPalette &p, const QColor &secondary) {
    const QList<QColor> page = pages(p);
    // Two pages give eight surfaces: the pages themselves, then both under the row hover, the
    // plain panel and the hovered panel.
    return page + laidOver(rowHoverFill(), page) + laidOver(panelFillIn(secondary, false), page) +
           laidOver(panelFillIn(secondary, true), page);
}

} // namespace

double luminance(const QColor &c) {
    const QColor rgb = c.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

double contrast(const QColor &a, const QColor &b) {
    const double la = luminance(a), lb = luminance(b);
    // The 0.05 on both sides keeps the ratio finite for black: white on black is 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor over(const QColor &fg, const QColor &bg) {
    const QColor f = fg.toRgb(), b = bg.toRgb();
    const double a = f.alphaF();
    // Mixes the encoded channel values, as ordinary painting does, not linear light. The result is
    // opaque whatever alpha `bg` had.
    auto mix = [a](double x, double y) { return x * a + y * (1 - a); };
    return QColor::fromRgbF(float(mix(f.redF(), b.redF())), float(mix(f.greenF(), b.greenF())),
                            float(mix(f.blueF(), b.blueF())));
}

double contrastOver(const QColor &fg, const QList<QColor> &backgrounds) {
    // 21 is the highest possible ratio, so an empty list, or one with only see-through colours,
    // passes every threshold used here.
    double lowest = 21;
    for (const QColor &bg : backgrounds)
        if (bg.alpha() == 255) // a see-through role says nothing of what is behind
            lowest = std::min(lowest, contrast(over(fg, bg), bg));
    return lowest;
}

bool isDark(const QPalette &p) { return luminance(p.color(QPalette::Window)) < luminance(p.color(QPalette::WindowText)); }

QColor readableOn(const QColor &c, const QList<QColor> &backgrounds, double min) {
    if (contrastOver(c, backgrounds) >= min || backgrounds.isEmpty())
        return c;
    QColor bg = opaque(backgrounds.first());
    for (const QColor &each : backgrounds)
        if (each.alpha() == 255) {
            bg = each;
            break;
        }
    // Near a luminance of 0.18 black and white stand out equally: black gives 0.23 / 0.05 = 4.6
    // and white 1.05 / 0.23 = 4.57. Above it black is the stronger choice.
    const QColor toward = luminance(bg) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
    const QColor from = opaque(over(c, bg));
    // Each step mixes from the same starting colour, so `t` is the total share of black or white
    // and the first hit is the smallest change that reads. If none does, the pure end colour is
    // returned, even when mixed light and dark backgrounds keep it below `min`.
    for (double t = 0.05; t < 1.0; t += 0.05) {
        QColor step = toward;
        step.setAlphaF(float(t));
        const QColor mixed = over(step, from);
        if (contrastOver(mixed, backgrounds) >= min)
            return mixed;
    }
    return toward;
}

QList<QColor> laidOver(const QColor &fill, const QList<QColor> &unders) {
    QList<QColor> out;
    out.reserve(unders.size());
    for (const QColor &under : unders)
        out << over(fill, under);
    return out;
}

QColor panelFill(const QPalette &p, bool hovered) { return panelFillIn(secondary(p), hovered); }

QColor rowHoverFill() { return withAlpha(gray(), hoverBackgroundLook(false, true).alpha); }

QList<QColor> surfaces(const QPalette &p) { return surfacesWith(p, secondary(p)); }

QColor fillUnderWhite(const QColor &fill) {
    const QColor white(Qt::white);
    QColor f = opaque(fill);
    // Each round divides the brightness by 1.05. The cap of 40 rounds bounds the loop at about a
    // seventh of the original brightness.
    for (int i = 0; i < 40 && contrast(white, f) < textContrast; ++i)
        f = f.darker(105);
    return f;
}

QColor secondary(const QPalette &p) {
    const QColor placeholder = p.color(QPalette::PlaceholderText);
    // Tested on panels tinted with the placeholder itself, since the result of this function is
    // what tints them. Calling surfaces() here would recurse without end, because it calls
    // secondary().
    if (contrastOver(placeholder, surfacesWith(p, placeholder)) >= textContrast)
        return placeholder;
    return atAlphaThatReads(p.color(QPalette::WindowText), 0.55, textContrast,
                            [&](const QColor &candidate) { return surfacesWith(p, candidate); });
}

QColor disabledText(const QPalette &p) {
    const QColor window = p.color(QPalette::Disabled, QPalette::Window);
    const QColor base = p.color(QPalette::Disabled, QPalette::Base);
    const QColor button = p.color(QPalette::Disabled, QPalette::Button);
    const QColor given = p.color(QPalette::Disabled, QPalette::WindowText);
    if (contrastOver(given, {window, base, button}) >= disabledContrast)
        return given;
    // Starts from the active text colour, but is measured on the disabled group's backgrounds,
    // where the text will stand.
    return atAlphaThatReads(p.color(QPalette::Active, QPalette::WindowText), 0.35, disabledContrast,
                            {window, base, button});
}

QColor separator(const QPalette &p) {
    const QColor mid = p.color(QPalette::Mid);
    const QColor window = p.color(QPalette::Window), base = p.color(QPalette::Base);
    // A light palette keeps its own Mid colour however faint; only dark ones must reach the
    // threshold.
    if (!isDark(p) || contrastOver(mid, {window, base}) >= controlContrast)
        return mid;
    return atAlphaThatReads(p.color(QPalette::WindowText), 0.3, controlContrast, {window, base});
}

QColor controlBorder(const QPalette &p) {
    return atAlphaThatReads(p.color(QPalette::WindowText), 0.3, controlContrast,
                            {p.color(QPalette::Window), p.color(QPalette::Base)});
}

QColor focusRing(const QPalette &p) {
    const QColor a = accent(p);
    if (contrastOver(a, {p.color(QPalette::Window), p.color(QPalette::Base)}) >= controlContrast)
        return a;
    return controlBorder(p);
}

QPalette readablePalette(const QPalette &p) {
    QPalette out = p;
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
        QPalette one = p;
        // secondary() reads roles without naming a group, so the copy is switched to the group
        // being amended.
        one.setCurrentColorGroup(g);
        const QColor sec = secondary(one);
        if (sec != p.color(g, QPalette::PlaceholderText))
            out.setColor(g, QPalette::PlaceholderText, sec);
    }
    const QColor dis = disabledText(p);
    // Each role is judged by itself, so one that already reads keeps its colour while its
    // neighbours get the replacement.
    for (QPalette::ColorRole r : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText}) {
        const QColor given = p.color(QPalette::Disabled, r);
        if (contrastOver(given, {p.color(QPalette::Disabled, QPalette::Window),
                                 p.color(QPalette::Disabled, QPalette::Base),
                                 p.color(QPalette::Disabled, QPalette::Button)}) < disabledContrast)
            out.setColor(QPalette::Disabled, r, dis);
    }
    // Tool tips follow a dark scheme that gave them no colours of their own.
    const QColor tipBase = p.color(QPalette::ToolTipBase), tipText = p.color(QPalette::ToolTipText);
    if (isDark(p) && luminance(tipBase) > luminance(tipText)) {
        for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            out.setColor(g, QPalette::ToolTipBase, p.color(QPalette::Window).lighter(130));
            out.setColor(g, QPalette::ToolTipText, p.color(QPalette::WindowText));
        }
    }
    return out;
}

namespace {

// Amends the application palette whenever it changes; amending is a change
// too, but a readable palette amends to itself, which ends the round.
class ReadablePaletteKeeper : public QObject {
public:
    using QObject::QObject;
    void apply() {
        const QPalette now = QApplication::palette();
        const QPalette readable = readablePalette(now);
        QToolTip::setPalette(readable);
        // Setting the palette brings another change event and so another apply(). Without this
        // comparison the two would call each other endlessly.
        if (!(readable == now))
            QApplication::setPalette(readable);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        // A filter on the application object sees the events of other objects as well, hence the
        // check of `watched`. Returning false lets the event go on to its receiver.
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
            apply();
        return false;
    }
};

} // namespace

void installReadablePalette() {
    // The QPointer clears itself when qApp deletes the keeper. Repeated calls reuse the one filter
    // and just apply again; qApp must exist before the first.
    static QPointer<ReadablePaletteKeeper> keeper;
    if (!keeper) {
        keeper = new ReadablePaletteKeeper(qApp);
        qApp->installEventFilter(keeper);
    }
    keeper->apply();
}

} // namespace tovi::SystemColors
