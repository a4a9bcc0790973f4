// The OpenVPN directive policy: whatever the text, parsing and checking
// must not crash, and a configuration that passes and renders must read
// back into the very same directives — the daemon hands openvpn only the
// rendered text, so any difference would be a way around the policy.
#include "platform/tunnel/OpenVPNDirectives.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using tovi::OpenVPNDirective;
using tovi::OpenVPNDirectives;

namespace {

bool same(const QList<OpenVPNDirective> &a, const QList<OpenVPNDirective> &b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const OpenVPNDirective &x = a[i];
        const OpenVPNDirective &y = b[i];
        if (x.name != y.name || x.isInline != y.isInline)
            return false;
        if (x.name == QLatin1String("connection") && x.isInline) {
            if (!same(x.children, y.children))
                return false;
        } else if (x.args != y.args) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    OpenVPNDirectives::parse(text);
    const OpenVPNDirectives::Result checked = OpenVPNDirectives::check(text);
    if (!checked.ok()) {
        if (checked.error->message.isEmpty())
            std::abort();
        return 0;
    }
    const OpenVPNDirectives::Rendered rendered = OpenVPNDirectives::render(checked.directives);
    if (!rendered.ok())
        return 0;
    const OpenVPNDirectives::Result again = OpenVPNDirectives::check(rendered.text);
    if (!again.ok() || !same(checked.directives, again.directives))
        std::abort();
    return 0;
}
