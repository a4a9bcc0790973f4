#pragma once

#include <QIcon>

namespace tovi {

// The application's icon: "tovi" from the icon theme (the installed hicolor
// copy, or the user's theme's own), else the copy built into the program.
QIcon appIcon();

} // namespace tovi
