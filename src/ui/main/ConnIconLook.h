#pragma once

namespace tovi {

// The four layers of the round connection icon for a size, state and hover
// amount (0 = not hovered, 1 = fully hovered; the widget animates between).
struct ConnIconLook {
    double glowDiameter, glowAlpha, glowBlur;
    double coreDiameter, coreInnerAlpha, coreOuterAlpha;
    double ringFrame, ringAlpha, ringWidth;
    double glyphPointSize, glyphAlpha, shadowAlpha, shadowBlur;
};

ConnIconLook connIconLook(double size, bool active, double hover);

} // namespace tovi
