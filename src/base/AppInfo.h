#pragma once

#include <QString>

namespace tovi {

// The one place for what this build is and which operator services it talks
// to. The version is CMake's project version; the service defaults are
// build-time cache variables (see the root CMakeLists.txt). An empty default
// means this build has no such service: the feature says so and stays off.
// User settings may override a default where a subsystem offers one.
namespace AppInfo {

// "0.1.0": the version shown to users, sent to peers and written into the package.
QString shortVersion();
// The build number; the same value as the version (CPack writes it as the package version).
QString buildVersion();

enum class Service {
    companion,          // companion service base URL (https)
    companionSignKey,   // pinned companion server signing key (base64)
    companionBoxKey,    // pinned companion server encryption key (base64)
    companionWebsite,   // the companion app's public web site (https), linked from the pairing page
    nodeService,        // node service base URL (https)
    nodeServiceDev,     // node service development base URL (https), chosen by the hidden server switch
    support,            // support and debug-report service base URL (https)
    updateFeed,         // update feed URL (https)
    updatePublicKey,    // release signing key (base64 Ed25519)
    publicIPEcho,       // public-IP echo URL (https)
    website,            // the product's web site (https), linked from the About page
    privacyPolicy,      // the privacy policy page (https), linked from the debug-report disclosure
};

// The build-time default for `service`; empty when this build has none.
QString buildDefault(Service service);

// The user-defaults key that overrides the default of `service`, or empty
// when that service offers no override.
QString settingKey(Service service);

// What the build is configured to use now: the non-empty user setting of
// `settingKey(service)`, else the build-time default.
QString configured(Service service);

} // namespace AppInfo
} // namespace tovi
