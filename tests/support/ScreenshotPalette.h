#pragma once

// The palettes screenshot and contrast tests use, so every PNG a reviewer
// looks at shows the app in the same themes. Header-only: widget tests only.

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyle>
#include <gtest/gtest.h>
#include <string>

namespace tovi::test {

inline QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(36, 36, 38));
    p.setColor(QPalette::WindowText, QColor(236, 236, 236));
    p.setColor(QPalette::Base, QColor(28, 28, 30));
    p.setColor(QPalette::Text, QColor(236, 236, 236));
    p.setColor(QPalette::Button, QColor(48, 48, 50));
    p.setColor(QPalette::ButtonText, QColor(236, 236, 236));
    p.setColor(QPalette::PlaceholderText, QColor(152, 152, 157));
    p.setColor(QPalette::Highlight, QColor(10, 132, 255));
    p.setColor(QPalette::HighlightedText, Qt::white);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(120, 120, 124));
    // Disabled prominent buttons draw in the disabled accent.
    p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(72, 72, 76));
    p.setColor(QPalette::Light, QColor(64, 64, 66));
    p.setColor(QPalette::Midlight, QColor(56, 56, 58));
    p.setColor(QPalette::Mid, QColor(44, 44, 46));
    p.setColor(QPalette::Dark, QColor(20, 20, 22));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0));
    return p;
}

// A dark scheme as a desktop's colour-scheme reader hands it over: every
// role set except PlaceholderText, which keeps the light default (half
// black), and a dim disabled text.
inline QPalette kdeDarkPalette() {
    QPalette p = QApplication::style()->standardPalette();
    const QColor window(32, 35, 38), text(252, 252, 252), base(20, 22, 24), button(41, 44, 48);
    for (auto g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(g, QPalette::Window, window);
        p.setColor(g, QPalette::Base, base);
        p.setColor(g, QPalette::AlternateBase, QColor(29, 31, 34));
        p.setColor(g, QPalette::Button, button);
        p.setColor(g, QPalette::Light, QColor(64, 69, 75));
        p.setColor(g, QPalette::Midlight, QColor(52, 56, 61));
        p.setColor(g, QPalette::Mid, QColor(36, 39, 42));
        p.setColor(g, QPalette::Dark, QColor(20, 22, 24));
        p.setColor(g, QPalette::Shadow, QColor(0, 0, 0));
        p.setColor(g, QPalette::Highlight, QColor(61, 174, 233));
        p.setColor(g, QPalette::HighlightedText, text);
        p.setColor(g, QPalette::Link, QColor(29, 153, 243));
        p.setColor(g, QPalette::ToolTipBase, button);
        p.setColor(g, QPalette::ToolTipText, text);
        const QColor fg = g == QPalette::Disabled ? QColor(100, 104, 108) : text;
        for (auto r : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            p.setColor(g, r, fg);
    }
    return p;
}

// A grey dark scheme as a desktop's Qt-settings tool hands it over: the
// window a mid grey (#434343), the content background a little darker, light
// grey text, no placeholder colour of its own (it keeps the light default).
inline QPalette greyDarkPalette() {
    QPalette p = QApplication::style()->standardPalette();
    const QColor window(0x43, 0x43, 0x43), base(0x3b, 0x3b, 0x3b), text(0xdc, 0xdc, 0xdc), button(0x4a, 0x4a, 0x4a);
    for (auto g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(g, QPalette::Window, window);
        p.setColor(g, QPalette::Base, base);
        p.setColor(g, QPalette::AlternateBase, QColor(0x48, 0x48, 0x48));
        p.setColor(g, QPalette::Button, button);
        p.setColor(g, QPalette::Light, QColor(0x5e, 0x5e, 0x5e));
        p.setColor(g, QPalette::Midlight, QColor(0x53, 0x53, 0x53));
        p.setColor(g, QPalette::Mid, QColor(0x3a, 0x3a, 0x3a));
        p.setColor(g, QPalette::Dark, QColor(0x2f, 0x2f, 0x2f));
        p.setColor(g, QPalette::Shadow, QColor(0x19, 0x19, 0x19));
        p.setColor(g, QPalette::Highlight, QColor(0x12, 0x60, 0x8a));
        p.setColor(g, QPalette::HighlightedText, QColor(0xf9, 0xf9, 0xf9));
        p.setColor(g, QPalette::Link, QColor(0x55, 0xa5, 0xd9));
        p.setColor(g, QPalette::ToolTipBase, QColor(0x3f, 0x3f, 0x3f));
        p.setColor(g, QPalette::ToolTipText, text);
        p.setColor(g, QPalette::BrightText, Qt::white);
        const QColor fg = g == QPalette::Disabled ? QColor(0x80, 0x80, 0x80) : text;
        for (auto r : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            p.setColor(g, r, fg);
    }
    return p;
}

// The colour schemes every screenshot and contrast check runs in.
enum class Scheme { light, dark, kdeDark, greyDark };

inline QPalette schemePalette(Scheme s) {
    switch (s) {
    case Scheme::light: return QApplication::style()->standardPalette();
    case Scheme::dark: return darkPalette();
    case Scheme::kdeDark: return kdeDarkPalette();
    case Scheme::greyDark: return greyDarkPalette();
    }
    return {};
}

// "-light", "-dark", "-kde-dark", "-grey-dark": the suffix of a screenshot's file name.
inline const char *schemeSuffix(Scheme s) {
    switch (s) {
    case Scheme::light: return "-light";
    case Scheme::dark: return "-dark";
    case Scheme::kdeDark: return "-kde-dark";
    case Scheme::greyDark: return "-grey-dark";
    }
    return "";
}

inline std::string schemeTestName(const testing::TestParamInfo<Scheme> &info) {
    switch (info.param) {
    case Scheme::light: return "light";
    case Scheme::dark: return "dark";
    case Scheme::kdeDark: return "kdeDark";
    case Scheme::greyDark: return "greyDark";
    }
    return "unknown";
}

inline const auto allSchemes = testing::Values(Scheme::light, Scheme::dark, Scheme::kdeDark, Scheme::greyDark);

} // namespace tovi::test
