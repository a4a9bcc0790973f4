/*
 * Checks how DebUpdateEngine orders Debian version strings and which strings it accepts as
 * versions.
 */
#include "update/ombrel/DebUpdateEngine.h"

#include <gtest/gtest.h>

using tovi::DebUpdateEngine;

TEST(DebVersionOrder, FollowsDpkg) {
    struct Case {
        const char *a;
        const char *b;
        int expected;
    };
    // Among the rules covered, an epoch outweighs all that follows (1:0.1 beats 9.9), digits
    // compare as numbers (2 is below 10), and a tilde sorts before the end of the string.
    const Case cases[] = {
        {"1.0.0", "1.0.0", 0},
        {"1.0.1", "1.0.0", 1},
        {"1.10.0", "1.9.0", 1},
        {"1.0.0~rc1", "1.0.0", -1},
        {"1.0.0", "1.0.0+b1", -1},
        {"1.0", "1.0.0", -1},
        {"1:0.1", "9.9", 1},
        {"1.0-2", "1.0-10", -1},
        {"1.0-1", "1.0", 1},
        {"001.002", "1.2", 0},
        {"1.0a", "1.0", 1},
        {"1.0~~", "1.0~", -1},
        {"1.0.0", "0.1.0", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DebUpdateEngine::compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must give exactly the negated result.
        EXPECT_EQ(DebUpdateEngine::compareVersions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(DebVersionOrder, AcceptsOnlyVersionShapedBuilds) {
    for (const char *ok : {"1.0.0", "2:1.0-3", "1.0~rc1+deb12u1", "0"})
        EXPECT_TRUE(DebUpdateEngine::isValidVersion(ok)) << ok;
    for (const char *bad : {"", "v1.0", "1.0 beta", "../1", "1.0/2", "1:", "a:1.0", "1.0\n"})
        EXPECT_FALSE(DebUpdateEngine::isValidVersion(bad)) << bad;
}
