#pragma once

// The privileged half of an update, kept free of Qt so that the root helper
// stays small. Root installs exactly the bytes it verified itself: the file
// the user's session names is copied into a folder only root can write, and
// the copy is checked (signature against the key built in, package name,
// version, newer than what is installed) and installed.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tovi::updateinstall {

inline constexpr const char *packageName = "tovi";
inline constexpr std::int64_t maxPackageBytes = std::int64_t(1) << 30;
// How long the package tool waits for its lock (another installation).
inline constexpr int packageLockWaitSeconds = 300;

struct Request {
    std::string source;    // the downloaded package, in the user's cache
    std::string version;   // the build the user agreed to install
    std::string signature; // base64 of the detached Ed25519 signature
};

struct Steps {
    // "Package" and "Version" of a package file; false when it is none.
    std::function<bool(const std::string &path, std::string &package, std::string &version)> readFields;
    // The installed version of the package, empty when none is installed.
    std::function<std::string()> installedVersion;
    // True when version `a` is newer than `b` in Debian order.
    std::function<bool(const std::string &a, const std::string &b)> isNewer;
    // Installs the file; its exit code, with the tool's first line in `message`.
    std::function<int(const std::string &path, std::string &message)> install;
    // How long a run waits while another one holds the staging folder.
    int turnWaitSeconds = packageLockWaitSeconds + 60;
};

struct Outcome {
    int exitCode = 0; // 0 installed; 1 refused or failed before the tool; else the tool's
    std::string message;
};

// `stagingDir` must be a folder owned by the caller and closed to others (it
// is made 0700 when missing). Runs take turns on it; a run removes the
// copies that a killed one left there, and its own whatever happens.
Outcome installVerified(const Request &request, const std::string &publicKeyBase64, const std::string &stagingDir,
                        const Steps &steps);

// From now on a SIGTERM, SIGINT, SIGHUP or SIGQUIT removes the staged copy
// before it ends the process.
void removeStagedCopyOnSignals();

// The steps as the system runs them: dpkg-deb, dpkg-query, dpkg and apt-get
// by their absolute paths, with a fixed environment. apt-get waits
// packageLockWaitSeconds for the package tool's lock.
Steps systemSteps();
std::vector<std::string> installArgv(const std::string &path);

// The process holding a write lock on `path` as dpkg and apt take theirs
// (fcntl), -1 when one is held by an unknown process, 0 when none is.
long lockHolder(const std::string &path);
// The message for the package tool's exit `code`: its lock, when one of
// `lockPaths` is still held, or the code.
std::string installFailure(int code, const std::vector<std::string> &lockPaths);

} // namespace tovi::updateinstall
