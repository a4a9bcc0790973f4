/*
 * Makes a hover button that runs the given action when clicked; the tick appears only when the
 * owner calls setCopied, and the click handler does not touch it.
 */
#include "ui/main/widgets/CopyIconButton.h"

#include "ui/main/widgets/SystemColors.h"

namespace tovi {

CopyIconButton::CopyIconButton(std::function<void()> action, QWidget *parent)
    : HoverButton(HoverStyle::plain, {}, parent) {
    setToolTip(tr("Copy"));
    setAccessibleName(tr("Copy"));
    setSymbol(QStringLiteral("doc.on.doc"), 14);
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
        // Calling an empty std::function would throw.
        if (action)
            action();
    });
}

void CopyIconButton::setCopied(bool copied) {
    m_copied = copied;
    if (copied)
        setSymbol(QStringLiteral("checkmark"), 14, SystemColors::green());
    else
        setSymbol(QStringLiteral("doc.on.doc"), 14);
}

} // namespace tovi
