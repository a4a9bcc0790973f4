#pragma once

#include "ui/main/widgets/HoverStyles.h"

#include <functional>

namespace tovi {

// A copy control: "doc.on.doc", or a green "checkmark" while `copied`.
class CopyIconButton : public HoverButton {
    Q_OBJECT
public:
    explicit CopyIconButton(std::function<void()> action, QWidget *parent = nullptr);
    void setCopied(bool copied);
    bool isCopied() const { return m_copied; }

private:
    bool m_copied = false;
};

} // namespace tovi
