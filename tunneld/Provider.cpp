/*
 * Collects provider factories as they register and calls each, in that order, to build the
 * daemon's providers.
 */
#include "Provider.h"

namespace tovi::tunneld {

namespace {
std::vector<ProviderFactory> &factories() {
    // Built on first use: registrations run from other files' static initialisers.
    static std::vector<ProviderFactory> list;
    return list;
}
} // namespace

bool registerProviderFactory(ProviderFactory factory) {
    factories().push_back(std::move(factory));
    return true;
}

std::vector<std::unique_ptr<Provider>> createRegisteredProviders(const DaemonOptions &options) {
    std::vector<std::unique_ptr<Provider>> out;
    for (const ProviderFactory &f : factories())
        out.push_back(f(options));
    return out;
}

} // namespace tovi::tunneld
