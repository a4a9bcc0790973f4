#pragma once

#include <functional>
#include <memory>
#include <typeindex>

namespace tovi {

// Process-wide lazily created instances, one per type (`X::shared()`).
//
// Every shared manager and every platform service goes through this one
// registry, so tests have a single switch: `resetAll()` destroys every
// instance (newest first) and `install<T>()` puts a fake in place before the
// first use. A construction that asks, directly or indirectly, for the
// instance being constructed aborts with the cycle named: such a manager must
// move the call out of its constructor into a separate start step.
class SharedInstances {
public:
    template <class T>
    static T &get(std::function<std::unique_ptr<T>()> factory) {
        return *static_cast<T *>(getErased(typeid(T), [f = std::move(factory)]() -> Holder {
            std::unique_ptr<T> obj = f();
            T *raw = obj.release();
            return Holder{raw, [](void *p) { delete static_cast<T *>(p); }};
        }));
    }

    // Replaces (or pre-empts) the instance of T. The previous one is destroyed.
    template <class T>
    static T &install(std::unique_ptr<T> instance) {
        T *raw = instance.release();
        installErased(typeid(T), Holder{raw, [](void *p) { delete static_cast<T *>(p); }});
        return *raw;
    }

    template <class T>
    static bool exists() {
        return existsErased(typeid(T));
    }

    // Destroys every instance, newest first. Called between test cases and
    // once at process exit while the application object still lives.
    static void resetAll();

private:
    struct Holder {
        void *ptr = nullptr;
        void (*deleter)(void *) = nullptr;
    };
    static void *getErased(std::type_index type, const std::function<Holder()> &make);
    static void installErased(std::type_index type, Holder holder);
    static bool existsErased(std::type_index type);
};

} // namespace tovi
