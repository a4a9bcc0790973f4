/*
 * Scales every length but the ring's width from a design drawn at size 60, and adds a hover share
 * to a base alpha chosen by state.
 */
#include "ui/main/ConnIconLook.h"

namespace tovi {

ConnIconLook connIconLook(double size, bool active, double hover) {
    const double s = size / 60;
    const double h = 0.15 * hover;
    ConnIconLook l{};
    l.glowDiameter = 60 * s;
    l.glowAlpha = (active ? 0.15 : 0.06) + h;
    l.glowBlur = 6 * s;
    l.coreDiameter = 48 * s;
    l.coreInnerAlpha = (active ? 0.25 : 0.12) + h;
    l.coreOuterAlpha = (active ? 0.05 : 0.04) + h / 2;
    l.ringFrame = 52 * s;
    l.ringAlpha = (active ? 0.9 : 0.45) + h;
    // Not multiplied by s: the ring is equally thick at each icon size.
    l.ringWidth = 1.5;
    l.glyphPointSize = 8 * s;
    l.glyphAlpha = (active ? 0.9 : 0.55) + h;
    l.shadowAlpha = active ? 0.6 : 0;
    l.shadowBlur = 3 * s;
    return l;
}

} // namespace tovi
