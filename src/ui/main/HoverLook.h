#pragma once

namespace tovi {

// The looks of the clickable controls as a function of pointer state, so the
// widgets only paint what this answers.
enum class HoverStyle { bordered, prominent, destructive, plain, link, toggle };

struct HoverLook {
    // What the rounded background is filled with; `none` draws no shape.
    enum class Fill { none, clear, gray, tint, red };
    Fill fill = Fill::none;
    double fillAlpha = 1.0;
    // Opacity of the whole control.
    double opacity = 1.0;
    bool underline = false;
    bool border = false;     // gray at 0.3, 1 px, bordered style only
    int padH = 0, padV = 0;  // label padding in device-independent pixels
    static constexpr double cornerRadius = 6;
    bool operator==(const HoverLook &) const = default;
};

// Pressed wins over hovered.
HoverLook hoverLook(HoverStyle style, bool hovered, bool pressed);

// The rounded background behind list rows: accent when selected, else gray
// at 0.15 while hovered, else nothing.
struct HoverBackgroundLook {
    enum class Fill { clear, gray, accent };
    Fill fill = Fill::clear;
    double alpha = 0;
    static constexpr double cornerRadius = 5;
    bool operator==(const HoverBackgroundLook &) const = default;
};
HoverBackgroundLook hoverBackgroundLook(bool selected, bool hovered);

// Whether the pointing hand shows over a control.
inline bool showsPointingHand(bool enabled, bool windowActive) { return enabled && windowActive; }

} // namespace tovi
