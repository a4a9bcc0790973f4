#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace tovi {

// Codes of the update-quit request that the updater sends to the running app.
namespace UpdateMgr {
// Folds four ASCII bytes, first byte most significant.
constexpr quint32 fourCharCode(const char (&text)[5]) {
    quint32 code = 0;
    for (int i = 0; i < 4; ++i)
        code = code * 256 + quint8(text[i]);
    return code;
}
constexpr quint32 updateQuitEventClass = fourCharCode("tovi");
constexpr quint32 updateQuitEventID = fourCharCode("Updq");
} // namespace UpdateMgr

} // namespace tovi
