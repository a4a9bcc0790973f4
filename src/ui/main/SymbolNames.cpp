/*
 * Translates symbol names into icon-theme names with one constant table that both functions read.
 * A lookup walks the table from the top and returns the partner of the matching name; the listing
 * walks the same rows and returns the names alone. Nothing is cached or changed at run time, so
 * calls need no order.
 */
#include "ui/main/SymbolNames.h"

#include <QStringList>
#include <array>
#include <utility>

namespace tovi::SymbolNames {
namespace {

// The row count is part of the type, so a new row needs a larger number: with too many rows the
// code does not compile. With too few, the leftover pairs hold null pointers, which would match an
// empty symbol and put an empty entry into allSymbols(). Several symbols may share a theme name:
// "lock.shield" and "lock.shield.fill" both give "security-high-symbolic", so the table cannot be
// read backwards.
constexpr std::array<std::pair<const char *, const char *>, 70> table{{
    {"gearshape", "emblem-system-symbolic"},
    {"stop.circle", "media-playback-stop-symbolic"},
    {"bolt.fill", "weather-storm-symbolic"},
    {"power", "system-shutdown-symbolic"},
    {"xmark", "window-close-symbolic"},
    {"checkmark", "object-select-symbolic"},
    {"checkmark.circle.fill", "emblem-ok-symbolic"},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
    {"exclamationmark.shield.fill", "security-low-symbolic"},
    {"lock.shield.fill", "security-high-symbolic"},
    {"lock.shield", "security-high-symbolic"},
    {"bolt.shield", "security-medium-symbolic"},
    {"person.badge.key", "avatar-default-symbolic"},
    {"xmark.circle.fill", "process-stop-symbolic"},
    {"stop.fill", "media-playback-stop-symbolic"},
    {"globe", "network-workgroup-symbolic"},
    {"arrow.triangle.branch", "mail-forward-symbolic"},
    {"calendar.badge.exclamationmark", "x-office-calendar-symbolic"},
    {"lock.trianglebadge.exclamationmark", "security-low-symbolic"},
    {"link", "insert-link-symbolic"},
    {"doc.on.doc", "edit-copy-symbolic"},
    {"circle.fill", "media-record-symbolic"},
    {"circle.dotted", "content-loading-symbolic"},
    {"circle", "radio-symbolic"},
    {"xmark.octagon.fill", "dialog-error-symbolic"},
    {"network", "network-vpn-symbolic"},
    {"key.fill", "dialog-password-symbolic"},
    {"key.horizontal", "dialog-password-symbolic"},
    {"checkmark.seal.fill", "emblem-ok-symbolic"},
    {"arrow.clockwise", "view-refresh-symbolic"},
    {"plus.circle", "list-add-symbolic"},
    {"eye", "view-reveal-symbolic"},
    {"eye.slash", "view-conceal-symbolic"},
    {"chevron.left", "go-previous-symbolic"},
    {"chevron.right", "go-next-symbolic"},
    {"arrow.down.circle.fill", "software-update-available-symbolic"},
    {"arrow.triangle.2.circlepath.circle.fill", "emblem-synchronizing-symbolic"},
    {"arrow.up.circle.fill", "go-up-symbolic"},
    {"exclamationmark.circle", "emblem-important-symbolic"},
    {"exclamationmark.triangle", "dialog-warning-symbolic"},
    {"paperplane", "document-send-symbolic"},
    {"trash", "user-trash-symbolic"},
    {"square.and.pencil", "document-edit-symbolic"},
    {"bubble.left.and.bubble.right", "chat-message-new-symbolic"},
    {"ant.fill", "applications-engineering-symbolic"},
    {"lightbulb.fill", "starred-symbolic"},
    {"questionmark.circle.fill", "dialog-question-symbolic"},
    {"ellipsis.circle.fill", "view-more-symbolic"},
    {"person.badge.shield.checkmark.fill", "avatar-default-symbolic"},
    {"person.circle", "avatar-default-symbolic"},
    {"person.circle.fill", "avatar-default-symbolic"},
    {"network.slash", "network-offline-symbolic"},
    {"square.and.arrow.down", "document-open-symbolic"},
    {"rectangle.portrait.and.arrow.right", "system-log-out-symbolic"},
    {"lock.icloud.fill", "emblem-synchronizing-symbolic"},
    {"shield.checkered", "security-medium-symbolic"},
    {"envelope.badge", "mail-unread-symbolic"},
    {"person.2.fill", "system-users-symbolic"},
    {"person.fill", "avatar-default-symbolic"},
    {"lock.fill", "changes-prevent-symbolic"},
    {"lock", "changes-prevent-symbolic"},
    {"lock.open", "changes-allow-symbolic"},
    {"terminal", "utilities-terminal-symbolic"},
    {"clock.badge.questionmark", "appointment-soon-symbolic"},
    {"server.rack", "network-server-symbolic"},
    {"checkmark.shield", "security-high-symbolic"},
    {"checkmark.circle", "emblem-ok-symbolic"},
    {"xmark.circle", "process-stop-symbolic"},
    {"plus", "list-add-symbolic"},
    {"pencil", "document-edit-symbolic"},
}};

} // namespace

// The match is exact and case-sensitive: "circle" does not find "circle.fill", and a variant
// without its own row is not reduced to its base name.
QString themeName(QStringView symbol) {
    // The first match wins, so a repeated symbol further down would have no effect.
    for (const auto &[name, theme] : table)
        if (symbol == QLatin1StringView(name))
            return QString::fromLatin1(theme);
    // An empty `symbol` ends here too, since no row has an empty name.
    return {};
}

// Names come in table order. Each row adds one, so symbols that share a theme name are all listed.
QStringList allSymbols() {
    QStringList out;
    for (const auto &entry : table)
        out << QString::fromLatin1(entry.first);
    return out;
}

} // namespace tovi::SymbolNames
