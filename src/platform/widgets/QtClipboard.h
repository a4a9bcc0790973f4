#pragma once

#include "platform/Clipboard.h"

namespace tovi {

// The desktop clipboard through QGuiApplication (both the clipboard and, on
// X11, nothing else: the primary selection is left alone).
class QtClipboard : public Clipboard {
public:
    void clear() override;
    void setText(const QString &text, bool concealed = false) override;
    QString text() const override;
};

} // namespace tovi
