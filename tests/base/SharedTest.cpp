/*
 * Checks how SharedInstances creates, replaces and tears down its objects, and that a constructor
 * asking for its own instance aborts. A and B record their destruction in one vector, which the
 * tests read as the teardown order. Instances and vector outlive a single test, so resetAll() runs
 * first and destroyed is cleared after it.
 */
#include "base/Shared.h"

#include <gtest/gtest.h>
#include <vector>

using namespace tovi;

namespace {
std::vector<int> destroyed;

struct A {
    static A &shared() { return SharedInstances::get<A>([] { return std::make_unique<A>(1); }); }
    explicit A(int v) : value(v) {}
    ~A() { destroyed.push_back(value); }
    int value;
};

struct B {
    static B &shared() { return SharedInstances::get<B>([] { return std::make_unique<B>(); }); }
    // Fetching A here makes A the older instance, so a reset destroys B (100) before A (1).
    B() : a(A::shared().value) {}
    ~B() { destroyed.push_back(100); }
    int a;
};

struct Cyclic {
    static Cyclic &shared() { return SharedInstances::get<Cyclic>([] { return std::make_unique<Cyclic>(); }); }
    Cyclic() { Cyclic::shared(); }
};
} // namespace

TEST(SharedInstancesTest, CreatedOnceAndResetNewestFirst) {
    SharedInstances::resetAll();
    destroyed.clear();
    EXPECT_EQ(&A::shared(), &A::shared());
    EXPECT_EQ(B::shared().a, 1);
    SharedInstances::resetAll();
    EXPECT_EQ(destroyed, (std::vector<int>{100, 1}));
    EXPECT_FALSE(SharedInstances::exists<A>());
}

TEST(SharedInstancesTest, InstallReplacesTheInstance) {
    SharedInstances::resetAll();
    destroyed.clear();
    A::shared();
    SharedInstances::install<A>(std::make_unique<A>(2));
    EXPECT_EQ(A::shared().value, 2);
    // Installing the new instance has already destroyed the old one, with no reset needed.
    EXPECT_EQ(destroyed, (std::vector<int>{1}));
    SharedInstances::resetAll();
}

TEST(SharedInstancesDeathTest, ReentrantConstructionAbortsWithTheCycle) {
    EXPECT_DEATH(Cyclic::shared(), "re-entrantly");
}
