/*
 * Installs a downloaded package after checking a private copy of it. installVerified first tests
 * the words it was given, then takes the lock on the staging folder, clears old copies, copies the
 * source in and checks signature, package name and version before handing the copy to the install
 * step. The first failed check ends the run with exit code 1. `Fd` and `Staged` clean up on the
 * return paths: the copy goes first, then the folder's descriptor and with it the lock. The tools
 * sit behind `Steps`, which systemSteps fills with calls to `run`.
 */
#include "update/installer/VerifiedPackageInstall.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tovi::updateinstall {

namespace {

Outcome refused(const std::string &why) { return {1, "The update was refused: " + why}; }

// Accepts padded Base64 that decodes to exactly `expected` bytes and leaves `out` untouched
// otherwise. libsodium does not fail on trailing characters when it is given `end`, so the
// comparison with the end of the text is what refuses them. Empty text decodes to length 0 and
// fails the length test.
bool decodeBase64(const std::string &text, std::string &out, std::size_t expected) {
    std::vector<unsigned char> buffer(expected + 3);
    std::size_t length = 0;
    const char *end = nullptr;
    if (sodium_base642bin(buffer.data(), buffer.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0
        || end != text.data() + text.size() || length != expected)
        return false;
    out.assign(reinterpret_cast<const char *>(buffer.data()), length);
    return true;
}

// The shape the update feed allows for a build: a Debian version, short.
bool isPlainVersion(const std::string &v) {
    // An epoch is optional and has 1 to 9 digits. For "1:2.3-1" the colon is at 1, the loop checks
    // "1", and `i` moves to 2, the start of the rest.
    std::size_t i = 0;
    const std::size_t colon = v.find(':');
    if (colon != std::string::npos) {
        if (colon == 0 || colon > 9)
            return false;
        for (; i < colon; ++i)
            if (v[i] < '0' || v[i] > '9')
                return false;
        ++i;
    }
    // The rest needs 1 to 63 characters and a digit first, so a version cannot start with "-" and
    // be taken for an option. A second colon fails in the loop below.
    if (i >= v.size() || v[i] < '0' || v[i] > '9' || v.size() - i > 63)
        return false;
    for (; i < v.size(); ++i) {
        const char c = v[i];
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.'
            || c == '+' || c == '~' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Owns one descriptor; -1 means none. Pass it by reference, since a copy would close the same
// descriptor a second time.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The staging folder must be ours alone: a folder (not a link), owned by us,
// writable by nobody else. Opened, so that the checks and the lock hold for
// the folder itself.
bool prepareStagingDir(const std::string &dir, Fd &opened, std::string &why) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "the folder " + dir + " cannot be made (" + std::strerror(errno) + ").";
        return false;
    }
    // An existing folder was let through above, so the tests here decide whether it may be used.
    // O_NOFOLLOW makes the open fail on a link, and the mask 022 covers the write bits of group
    // and others.
    opened.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (opened.fd < 0 || ::fstat(opened.fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()
        || (st.st_mode & 022)) {
        why = "the folder " + dir + " is not a private folder of the installer.";
        return false;
    }
    return true;
}

// The copy of the run in progress, for a signal handler to remove.
char g_stagedPath[4096];
// Tells the handler that g_stagedPath is complete. It is set after the path has been copied and
// cleared before the destructor unlinks, so the handler does not read a half-written path.
volatile std::sig_atomic_t g_staged = 0;

// Uses only calls that are allowed inside a signal handler. Restoring the default action and
// raising the signal again lets the process end by that same signal, which its parent can see.
void onEndingSignal(int sig) {
    if (g_staged)
        ::unlink(g_stagedPath);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Owns the staged copy and removes it on destruction. It cannot be copied, as two owners would
// unlink the same path.
class Staged {
public:
    Staged() = default;
    Staged(const Staged &) = delete;
    Staged &operator=(const Staged &) = delete;
    ~Staged() {
        g_staged = 0;
        if (!path.empty())
            ::unlink(path.c_str());
    }
    void set(const std::string &made) {
        path = made;
        // Up to 4095 characters fit beside the closing null. A longer path is not given to the
        // signal handler, but the destructor still removes it.
        if (made.size() < sizeof g_stagedPath) {
            std::memcpy(g_stagedPath, made.c_str(), made.size() + 1);
            g_staged = 1;
        }
    }
    std::string path;
};

constexpr const char *kStagedPrefix = "tovi-update-";
constexpr const char *kStagedSuffix = ".deb";

// One run at a time owns the staging folder; false when another still
// holds it after `seconds`.
bool takeTurn(int dirFd, int seconds) {
    // The lock is polled without blocking so that the wait can end. With `seconds` at 0 there is
    // one attempt: if it fails, the deadline has already been reached.
    const std::time_t until = std::time(nullptr) + seconds;
    for (;;) {
        if (::flock(dirFd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (std::time(nullptr) >= until)
            return false;
        // A pause of 0.2 seconds between attempts.
        const timespec pause{0, 200 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

// Under the lock, a copy in the folder belongs to a run that was killed.
void removeLeftovers(int dirFd) {
    // closedir closes the descriptor it works on, so it gets a duplicate; the original has to stay
    // open because it holds the lock. Closing the duplicate does not release that lock.
    DIR *dir = ::fdopendir(::dup(dirFd));
    if (!dir)
        return;
    std::vector<std::string> names;
    while (const dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // The size test demands something between prefix and suffix. The bare "tovi-update-.deb"
        // has 12 + 4 = 16 characters and is left alone.
        if (name.size() > std::strlen(kStagedPrefix) + std::strlen(kStagedSuffix)
            && name.rfind(kStagedPrefix, 0) == 0
            && name.compare(name.size() - std::strlen(kStagedSuffix), std::string::npos, kStagedSuffix) == 0)
            names.push_back(name);
    }
    ::closedir(dir);
    // Deleted after the listing is finished, so the folder does not change while it is being read,
    // and relative to the folder that was checked rather than by its path.
    for (const std::string &name : names)
        ::unlinkat(dirFd, name.c_str(), 0);
}

// Copies `source` into a new file of `dir`; false with `why` on failure.
bool copyIn(const std::string &source, const std::string &dir, Staged &staged, std::int64_t &size, std::string &why) {
    // O_NONBLOCK keeps the open from waiting when the name belongs to a pipe without a writer; the
    // regular-file test then refuses it. A link fails in the open itself.
    Fd in{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "the downloaded file cannot be read.";
        return false;
    }
    // An early refusal only. The source may still change during the copy, so the loop below counts
    // the bytes it really reads.
    if (st.st_size <= 0 || st.st_size > maxPackageBytes) {
        why = "the downloaded file has no plausible size.";
        return false;
    }
    // apt-get takes a file for a package only by its ".deb" ending.
    std::string templ = dir + "/" + kStagedPrefix + "XXXXXX" + kStagedSuffix;
    // mkostemps replaces the six X characters in `templ` and creates a new file, so an existing
    // one is not opened. The suffix length tells it where the X characters end.
    Fd out{::mkostemps(templ.data(), int(std::strlen(kStagedSuffix)), O_CLOEXEC)};
    if (out.fd < 0) {
        why = std::string("the package cannot be copied (") + std::strerror(errno) + ").";
        return false;
    }
    // Registered as soon as the file exists, so that the failures below and an ending signal
    // remove it.
    staged.set(templ);
    ::fchmod(out.fd, 0600);
    std::vector<char> buffer(1 << 16);
    size = 0;
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = "the downloaded file cannot be read.";
            return false;
        }
        if (n == 0)
            break;
        size += n;
        // Tested before writing, so the copy does not grow past the limit even if the source does.
        if (size > maxPackageBytes) {
            why = "the downloaded file has no plausible size.";
            return false;
        }
        // write may take less than it was offered. If 65536 bytes were read and 40000 written, the
        // next round offers the remaining 25536.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buffer.data() + done, std::size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                why = std::string("the package cannot be copied (") + std::strerror(errno) + ").";
                return false;
            }
            done += w;
        }
    }
    if (size == 0) {
        why = "the downloaded file has no plausible size.";
        return false;
    }
    return true;
}

// `size` must be above zero, as copyIn ensures, because an empty mapping fails. libsodium gets no
// lengths for signature and key and relies on them having crypto_sign_BYTES and
// crypto_sign_PUBLICKEYBYTES bytes, which decodeBase64 has checked.
bool signatureMatches(const std::string &path, std::int64_t size, const std::string &signature,
                      const std::string &key) {
    Fd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.fd < 0)
        return false;
    void *bytes = ::mmap(nullptr, std::size_t(size), PROT_READ, MAP_PRIVATE, fd.fd, 0);
    if (bytes == MAP_FAILED)
        return false;
    const int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.data()),
                                               static_cast<const unsigned char *>(bytes), std::uint64_t(size),
                                               reinterpret_cast<const unsigned char *>(key.data()));
    ::munmap(bytes, std::size_t(size));
    return rc == 0;
}

// Runs `argv` (an absolute program path first) with a fixed environment.
// With `out`, its standard output is collected and its errors dropped;
// without, both go to our standard output, so that our standard error
// holds only our own message. The exit code, or -1.
int run(const std::vector<std::string> &argv, std::string *out) {
    // The pointers refer to the strings in `argv`, which must stay unchanged until the spawn. The
    // closing null marks the end of the list.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char locale[] = "LC_ALL=C.UTF-8";
    char *env[] = {path, locale, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (out) {
        // Both ends close on exec. The child keeps just the duplicate on its standard output,
        // because duplicating clears that flag.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    // Our write end must be closed before reading, or the loop would wait for an end that cannot
    // come while we hold the pipe open ourselves.
    if (out) {
        ::close(pipeFds[1]);
        if (rc == 0) {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                // Past 64 KiB the output is dropped but still read, so that the child does not
                // block on a full pipe.
                if (out->size() < (1 << 16))
                    out->append(buffer, std::size_t(n));
            }
        }
        ::close(pipeFds[0]);
    }
    if (rc != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // A program ended by a signal has no exit code and counts as -1, like one that could not be
    // started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the trimmed value of the first line that starts with `name` and a colon. In "Package:
// tovi\nVersion: 1.2\n", asking for "Version" skips the first line and turns " 1.2" into "1.2". An
// absent field and a blank one both give an empty string.
std::string fieldOf(const std::string &text, const std::string &name) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.rfind(name + ":", 0) == 0) {
            std::string value = line.substr(name.size() + 1);
            const std::size_t first = value.find_first_not_of(" \t");
            const std::size_t last = value.find_last_not_of(" \t\r");
            return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        }
        at = end + 1;
    }
    return {};
}

} // namespace

Outcome installVerified(const Request &request, const std::string &publicKeyBase64, const std::string &stagingDir,
                        const Steps &steps) {
    // sodium_init returns 1 when it has already run, so only a negative result is a failure.
    if (sodium_init() < 0)
        return {1, "The update was refused: the signature library could not start."};
    std::string key;
    if (!decodeBase64(publicKeyBase64, key, crypto_sign_PUBLICKEYBYTES))
        return refused("this build has no valid update signing key.");
    std::string signature;
    if (!decodeBase64(request.signature, signature, crypto_sign_BYTES))
        return refused("its signature is missing or malformed.");
    if (!isPlainVersion(request.version))
        return refused("\"" + request.version + "\" is not a package version.");
    std::string why;
    Fd dir;
    if (!prepareStagingDir(stagingDir, dir, why))
        return refused(why);
    if (!takeTurn(dir.fd, steps.turnWaitSeconds))
        return {1, "Another update is being installed. Try again when it has finished."};
    // Needs the lock taken above: without it, this could delete the copy that another run is
    // installing.
    removeLeftovers(dir.fd);

    Staged staged; // removed before the turn ends
    std::int64_t size = 0;
    if (!copyIn(request.source, stagingDir, staged, size, why))
        return refused(why);
    // From here on only the copy is read: nobody but us can change it.
    if (!signatureMatches(staged.path, size, signature, key))
        return refused("its signature does not match the release key.");
    std::string package;
    std::string version;
    if (!steps.readFields(staged.path, package, version))
        return refused("it is not a readable Debian package.");
    if (package != packageName)
        return refused("it is the package \"" + package + "\", not \"" + packageName + "\".");
    // Compared as text, so "1.0" and "1.00" differ here although Debian order treats them as
    // equal.
    if (version != request.version)
        return refused("it holds version " + version + ", not " + request.version + ".");
    // A signed older release must not be replayed over a newer one.
    const std::string installed = steps.installedVersion();
    // With nothing installed there is nothing to compare. Otherwise an equal version is refused as
    // well as an older one.
    if (!installed.empty() && !steps.isNewer(version, installed))
        return refused("version " + version + " is not newer than the installed " + installed + ".");

    Outcome outcome;
    outcome.exitCode = steps.install(staged.path, outcome.message);
    return outcome;
}

Steps systemSteps() {
    Steps steps;
    steps.readFields = [](const std::string &path, std::string &package, std::string &version) {
        std::string out;
        if (run({"/usr/bin/dpkg-deb", "--field", path, "Package", "Version"}, &out) != 0)
            return false;
        package = fieldOf(out, "Package");
        version = fieldOf(out, "Version");
        return true;
    };
    steps.installedVersion = [] {
        std::string out;
        if (run({"/usr/bin/dpkg-query", "--show", "--showformat=${db:Status-Status} ${Version}", packageName}, &out) != 0)
            return std::string();
        // Only a package that is actually installed counts; "not-installed" has no version that matters.
        if (out.rfind("installed ", 0) != 0)
            return std::string();
        // "installed " has 10 characters, so "installed 2.3-1" gives "2.3-1". The format string
        // adds no line break that would need trimming.
        return out.substr(10);
    };
    steps.isNewer = [](const std::string &a, const std::string &b) {
        // Passed so that `run` keeps the tool's output out of ours. A comparison that cannot run
        // also counts as not newer, which refuses the update.
        std::string ignored;
        return run({"/usr/bin/dpkg", "--compare-versions", a, "gt", b}, &ignored) == 0;
    };
    steps.install = [](const std::string &path, std::string &message) {
        const int code = run(installArgv(path), nullptr);
        if (code != 0)
            message = installFailure(code, {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"});
        return code;
    };
    return steps;
}

// apt-get takes an argument with a slash in it for a file and looks up other words as package
// names, so `path` must contain one. The paths made by copyIn do.
std::vector<std::string> installArgv(const std::string &path) {
    return {"/usr/bin/apt-get", "-o", "DPkg::Lock::Timeout=" + std::to_string(packageLockWaitSeconds),
            "install", "-y", "--no-install-recommends", path};
}

void removeStagedCopyOnSignals() {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        ::signal(sig, onEndingSignal);
}

long lockHolder(const std::string &path) {
    Fd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.fd < 0)
        return 0;
    // F_GETLK reports a lock that would conflict without taking one. Start and length stay zero,
    // which covers the whole file.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd.fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK)
        return 0;
    // A conflicting lock can be reported without a usable process id; that becomes -1, so that it
    // still counts as held.
    return probe.l_pid > 0 ? long(probe.l_pid) : -1;
}

// Looks at the locks after the tool has ended and describes the first one still held, for example
// "process 4321 (apt-get)". If the name cannot be read, the number stands alone.
std::string installFailure(int code, const std::vector<std::string> &lockPaths) {
    for (const std::string &path : lockPaths) {
        const long holder = lockHolder(path);
        if (holder == 0)
            continue;
        std::string who = "another program";
        if (holder > 0) {
            who = "process " + std::to_string(holder);
            std::string name;
            if (Fd comm{::open(("/proc/" + std::to_string(holder) + "/comm").c_str(), O_RDONLY | O_CLOEXEC)}; comm.fd >= 0) {
                char buffer[64];
                const ssize_t n = ::read(comm.fd, buffer, sizeof buffer);
                if (n > 0)
                    name.assign(buffer, std::size_t(n));
            }
            while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
                name.pop_back();
            if (!name.empty())
                who += " (" + name + ")";
        }
        return "The package tool is busy: " + who + " still holds its lock after " +
               std::to_string(packageLockWaitSeconds) + " seconds. Try again when it has finished.";
    }
    return "The package tool failed (exit code " + std::to_string(code) + ").";
}

} // namespace tovi::updateinstall
