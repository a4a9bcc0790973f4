// A tiny DNS server for the namespace labs: answers A queries for one name
// with one address, NXDOMAIN for every other name, on UDP and TCP port 53
// of the given address, and prints every question name, one a line, so a
// test can tell which server a lookup reached, followed by when it came
// (CLOCK_MONOTONIC, microseconds: the same clock in every process).
// Questions for names that end in SILENT-SUFFIX are never answered.
//
//   lab-dns-responder [--hold] LISTEN-ADDRESS NAME ANSWER-ADDRESS [SILENT-SUFFIX]
//
// With --hold, UDP questions for NAME get no answer until a line comes on
// stdin: a test can tell when a lookup is under way and let it end when it
// wants.
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// The question's name in dotted lower case and where the question ends; the
// end is 0 for a packet we do not answer.
size_t parseQuestion(const unsigned char *p, size_t n, std::string &name, unsigned &qtype) {
    if (n < 12 || (p[2] & 0x80) || p[4] != 0 || p[5] != 1)
        return 0;
    size_t i = 12;
    name.clear();
    while (i < n && p[i] != 0) {
        const size_t len = p[i];
        if (len > 63 || i + 1 + len > n)
            return 0;
        if (!name.empty())
            name += '.';
        for (size_t k = 0; k < len; ++k)
            name += char(std::tolower(p[i + 1 + k]));
        i += 1 + len;
    }
    if (i + 5 > n)
        return 0;
    qtype = unsigned(p[i + 1]) << 8 | p[i + 2];
    return i + 5;
}

std::string silent;

// The reply to query `q`, or nothing.
std::string answer(const unsigned char *q, size_t n, const std::string &want, const in_addr &addr) {
    std::string name;
    unsigned qtype = 0;
    const size_t end = parseQuestion(q, n, name, qtype);
    if (end == 0)
        return {};
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("%s %lld\n", name.c_str(), (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000);
    std::fflush(stdout);
    if (!silent.empty() && name.size() >= silent.size() && name.compare(name.size() - silent.size(), silent.size(), silent) == 0)
        return {};
    std::string r(reinterpret_cast<const char *>(q), end);
    const bool known = name == want;
    const bool withAnswer = known && qtype == 1;
    r[2] = char(0x84 | (q[2] & 0x01)); // response, authoritative, RD copied
    r[3] = char(known ? 0x80 : 0x83);  // RA; NXDOMAIN for names we do not have
    r[6] = 0;
    r[7] = withAnswer ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0; // no authority, no additional (so no EDNS)
    if (withAnswer) {
        const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4};
        r.append(reinterpret_cast<const char *>(rr), sizeof rr);
        r.append(reinterpret_cast<const char *>(&addr.s_addr), 4);
    }
    return r;
}

} // namespace

int main(int argc, char **argv) {
    bool hold = argc > 1 && std::string(argv[1]) == "--hold";
    if (hold) {
        --argc;
        ++argv;
    }
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s [--hold] LISTEN-ADDRESS NAME ANSWER-ADDRESS [SILENT-SUFFIX]\n", argv[0]);
        return 2;
    }
    if (argc == 5)
        silent = argv[4];
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    in_addr answerAddr{};
    if (inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1 || inet_pton(AF_INET, argv[3], &answerAddr) != 1) {
        std::fprintf(stderr, "bad address\n");
        return 2;
    }
    std::string want = argv[2];
    for (char &c : want)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(udp, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        bind(tcp, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(tcp, 8) != 0) {
        std::perror("bind");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    struct Held {
        sockaddr_in from;
        socklen_t fromLength;
        std::string reply;
    };
    std::vector<Held> held;
    pollfd fds[3] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}, {hold ? 0 : -1, POLLIN, 0}};
    unsigned char buf[4096];
    for (;;) {
        if (poll(fds, 3, -1) < 0)
            continue;
        if (fds[2].revents & (POLLIN | POLLHUP)) {
            // Released: every held question is answered, later ones at once.
            (void)!read(0, buf, sizeof buf);
            hold = false;
            fds[2].fd = -1;
            for (const Held &h : held)
                sendto(udp, h.reply.data(), h.reply.size(), 0, reinterpret_cast<const sockaddr *>(&h.from), h.fromLength);
            held.clear();
        }
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n > 0) {
                const std::string r = answer(buf, size_t(n), want, answerAddr);
                std::string name;
                unsigned qtype = 0;
                if (!r.empty() && hold && parseQuestion(buf, size_t(n), name, qtype) && name == want)
                    held.push_back({from, fl, r});
                else if (!r.empty())
                    sendto(udp, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
            }
        }
        if (fds[1].revents & POLLIN) {
            const int c = accept(tcp, nullptr, nullptr);
            if (c < 0)
                continue;
            timeval tv{2, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            unsigned char len[2];
            if (recv(c, len, 2, MSG_WAITALL) == 2) {
                const size_t want_n = size_t(len[0]) << 8 | len[1];
                if (want_n <= sizeof buf && recv(c, buf, want_n, MSG_WAITALL) == ssize_t(want_n)) {
                    const std::string r = answer(buf, want_n, want, answerAddr);
                    if (!r.empty()) {
                        const unsigned char l[2] = {static_cast<unsigned char>(r.size() >> 8),
                                                    static_cast<unsigned char>(r.size() & 0xff)};
                        send(c, l, 2, MSG_NOSIGNAL);
                        send(c, r.data(), r.size(), MSG_NOSIGNAL);
                    }
                }
            }
            close(c);
        }
    }
}
