#pragma once

class QWidget;

namespace tovi {

// Chains the keyboard focus of the visible, enabled widgets under `root` in
// reading order: siblings line by line from the top, each line from the
// left; a widget before its own children. Widgets made after the rest
// (rows built as they scroll in, banners) otherwise come last.
void setReadingTabOrder(QWidget *root);

} // namespace tovi
