#pragma once
// Rounds of measurements reported as median and spread, and comparisons of
// two sides run alternately (A B A B ...), so that a machine that gets busier
// or quieter during the run moves both sides alike. Each benchmark that uses
// it accepts:
//   --rounds N   rounds per side (a benchmark's default is enough for a
//                stable median on a quiet machine)
//   --check      exit 1 when a goal is missed (otherwise the result is only
//                printed and the exit status is 0)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <ctime>
#include <vector>

namespace tovi::bench {

struct Options {
    int rounds = 0;
    bool check = false;
};

// Takes --rounds and --check out of argv; anything else is left for the caller.
inline Options parseOptions(int &argc, char **argv, int defaultRounds) {
    Options o;
    o.rounds = defaultRounds;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0) {
            o.check = true;
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            o.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            o.rounds = std::max(1, std::atoi(argv[i] + 9));
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    argv[argc] = nullptr;
    return o;
}

struct Stats {
    int n = 0;
    double median = 0, q1 = 0, q3 = 0, min = 0, max = 0;
    // Half the interquartile range relative to the median: "± x %".
    double spread() const { return median != 0 ? (q3 - q1) / 2 / std::fabs(median) : 0; }
};

inline double quantile(const std::vector<double> &sorted, double q) {
    if (sorted.empty())
        return 0;
    const double pos = q * double(sorted.size() - 1);
    const auto lo = std::size_t(std::floor(pos));
    const auto hi = std::min(lo + 1, sorted.size() - 1);
    return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - double(lo));
}

inline Stats statsOf(std::vector<double> v) {
    Stats s;
    s.n = int(v.size());
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.median = quantile(v, 0.5);
    s.q1 = quantile(v, 0.25);
    s.q3 = quantile(v, 0.75);
    s.min = v.front();
    s.max = v.back();
    return s;
}

// How a sample is shown: `scale` turns the measured value into `unit`.
struct Unit {
    const char *name;
    double scale;
};
inline constexpr Unit kMs{"ms", 1e3};
inline constexpr Unit kMbps{"Mbit/s", 8e-6};

inline void printStats(const char *label, const Stats &s, Unit unit) {
    std::printf("  %-22s median %9.2f %s  ± %4.1f %%  (IQR %.2f–%.2f, min %.2f, max %.2f, n=%d)\n", label,
                s.median * unit.scale, unit.name, s.spread() * 100, s.q1 * unit.scale, s.q3 * unit.scale,
                s.min * unit.scale, s.max * unit.scale, s.n);
}

// One side of a comparison: measures one sample (seconds, bytes per second,
// ...) or returns nothing after printing why it could not.
struct Side {
    const char *name;
    std::function<std::optional<double>()> measure;
};

struct Comparison {
    Stats a, b;
    Stats pairRatios; // a_i / b_i of the same round: how much the ratio moves
    bool ok = false;
    double ratio() const { return b.median != 0 ? a.median / b.median : 0; }
};

// Runs `rounds` rounds of a then b (b then a on odd rounds, so neither side
// always goes first), and prints both sides and the ratio of their medians.
inline Comparison compare(const char *title, const Side &a, const Side &b, int rounds, Unit unit) {
    Comparison c;
    std::vector<double> as, bs, ratios;
    std::printf("%s: %d rounds per side, interleaved\n", title, rounds);
    std::fflush(stdout);
    for (int i = 0; i < rounds; ++i) {
        std::optional<double> x, y;
        if (i % 2 == 0) {
            x = a.measure();
            y = x ? b.measure() : std::nullopt;
        } else {
            y = b.measure();
            x = y ? a.measure() : std::nullopt;
        }
        if (!x || !y) {
            std::printf("  round %d failed\n", i + 1);
            return c;
        }
        as.push_back(*x);
        bs.push_back(*y);
        if (*y != 0)
            ratios.push_back(*x / *y);
    }
    c.a = statsOf(as);
    c.b = statsOf(bs);
    c.pairRatios = statsOf(ratios);
    c.ok = true;
    printStats(a.name, c.a, unit);
    printStats(b.name, c.b, unit);
    std::printf("  ratio of medians %.3f  (per-round ratios: median %.3f, IQR %.3f–%.3f)\n", c.ratio(),
                c.pairRatios.median, c.pairRatios.q1, c.pairRatios.q3);
    std::fflush(stdout);
    return c;
}

inline double cpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

inline double wallSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Time per call of `body` on this thread: CPU time, which other processes on
// a busy machine barely move, and wall time. Each round is `perRound` calls.
struct Timing {
    Stats cpu, wall;
};

inline Timing timeRounds(const char *title, int rounds, int perRound, const std::function<void()> &body) {
    std::vector<double> cpu, wall;
    body(); // warm caches and lazy set-up outside the rounds
    for (int i = 0; i < rounds; ++i) {
        const double c0 = cpuSeconds(), w0 = wallSeconds();
        for (int k = 0; k < perRound; ++k)
            body();
        cpu.push_back((cpuSeconds() - c0) / perRound);
        wall.push_back((wallSeconds() - w0) / perRound);
    }
    Timing t{statsOf(cpu), statsOf(wall)};
    std::printf("%s: %d rounds of %d calls\n", title, rounds, perRound);
    printStats("CPU per call", t.cpu, kMs);
    printStats("wall per call", t.wall, kMs);
    std::fflush(stdout);
    return t;
}

// Collects goal results; `exitCode` is 1 only with --check and a miss or a
// failed measurement.
class Goals {
public:
    explicit Goals(const Options &o) : m_check(o.check) {}

    void atMost(const char *what, double value, double goal, bool measured = true) {
        record(what, value, goal, measured && value <= goal, "<=", measured);
    }
    void atLeast(const char *what, double value, double goal, bool measured = true) {
        record(what, value, goal, measured && value >= goal, ">=", measured);
    }
    int exitCode() const { return m_check && m_missed ? 1 : 0; }

private:
    void record(const char *what, double value, double goal, bool met, const char *op, bool measured) {
        if (!measured)
            std::printf("goal %s: not measured\n", what);
        else
            std::printf("goal %s: %.3f %s %.3f: %s\n", what, value, op, goal, met ? "met" : "MISSED");
        m_missed = m_missed || !met;
    }
    bool m_check = false;
    bool m_missed = false;
};

} // namespace tovi::bench
