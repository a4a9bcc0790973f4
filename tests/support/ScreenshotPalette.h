#pragma once

// The dark palette screenshot tests use, so every PNG a reviewer looks at
// shows the app in the same dark theme. Header-only: widget tests only.

#include <QColor>
#include <QPalette>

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

} // namespace tovi::test
