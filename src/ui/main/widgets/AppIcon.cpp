/*
 * Asks the icon theme on each call; the bundled fallback is built once.
 */
#include "ui/main/widgets/AppIcon.h"

namespace tovi {

QIcon appIcon() {
    static const QIcon bundled(QStringLiteral(":/icons/tovi.svg"));
    return QIcon::fromTheme(QStringLiteral("tovi"), bundled);
}

} // namespace tovi
