/*
 * Pure functions turn a control's style and pointer state into paint values; what a style does not
 * set keeps the struct's default.
 */
#include "ui/main/HoverLook.h"

namespace tovi {

HoverLook hoverLook(HoverStyle style, bool hovered, bool pressed) {
    HoverLook look;
    switch (style) {
    case HoverStyle::bordered:
        look.fill = pressed ? HoverLook::Fill::gray : hovered ? HoverLook::Fill::gray : HoverLook::Fill::clear;
        look.fillAlpha = pressed ? 0.2 : hovered ? 0.1 : 0.0;
        look.border = true;
        look.padH = 12;
        look.padV = 6;
        break;
    case HoverStyle::prominent:
    case HoverStyle::destructive:
        // These two differ only in colour. They are solid at rest and fade to 0.9 hovered and 0.8
        // pressed.
        look.fill = style == HoverStyle::prominent ? HoverLook::Fill::tint : HoverLook::Fill::red;
        look.fillAlpha = pressed ? 0.8 : hovered ? 0.9 : 1.0;
        look.padH = 12;
        look.padV = 6;
        break;
    case HoverStyle::plain:
        look.opacity = pressed ? 0.6 : hovered ? 0.8 : 1.0;
        break;
    case HoverStyle::link:
        look.opacity = pressed ? 0.6 : 1.0;
        // The underline follows hovering alone, so a pressed link under the pointer is both
        // underlined and at 0.6.
        look.underline = hovered;
        break;
    case HoverStyle::toggle:
        // Pressing makes no difference to a toggle.
        look.opacity = hovered ? 0.8 : 1.0;
        break;
    }
    return look;
}

HoverBackgroundLook hoverBackgroundLook(bool selected, bool hovered) {
    if (selected)
        return {HoverBackgroundLook::Fill::accent, 1.0};
    if (hovered)
        return {HoverBackgroundLook::Fill::gray, 0.15};
    return {HoverBackgroundLook::Fill::clear, 0.0};
}

} // namespace tovi
