// tovi-update-install <package file> <version> <signature>
//
// Run by the app through pkexec when the user chooses "Restart Now". It
// takes nothing from the user but these three words: the release key is the
// one this package was built with, and the file is copied into a folder only
// root can write before anything of it is checked or installed.

#include "update/installer/VerifiedPackageInstall.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TOVI_UPDATE_PUBLIC_KEY
#define TOVI_UPDATE_PUBLIC_KEY ""
#endif

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <package file> <version> <signature>\n", argv[0]);
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "The update installer must run as root (through pkexec).\n");
        return 2;
    }
    ::umask(077);
    tovi::updateinstall::removeStagedCopyOnSignals();
    const tovi::updateinstall::Request request{argv[1], argv[2], argv[3]};
    ::mkdir("/var/cache", 0755);
    const tovi::updateinstall::Outcome outcome = tovi::updateinstall::installVerified(
        request, TOVI_UPDATE_PUBLIC_KEY, "/var/cache/tovi-update", tovi::updateinstall::systemSteps());
    if (outcome.exitCode != 0 && !outcome.message.empty())
        std::fprintf(stderr, "%s\n", outcome.message.c_str());
    return outcome.exitCode;
}
