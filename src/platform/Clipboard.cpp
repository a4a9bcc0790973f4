/*
 * Supplies the in-memory FakeClipboard as the factory behind the shared clipboard.
 */
#include "platform/Clipboard.h"

#include "base/Shared.h"

namespace tovi {

Clipboard &Clipboard::shared() {
    return SharedInstances::get<Clipboard>([] { return std::make_unique<FakeClipboard>(); });
}

} // namespace tovi
