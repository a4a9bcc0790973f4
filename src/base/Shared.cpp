/*
 * Keeps process-wide, type-erased instances in one registry, keyed by type and ordered by when
 * they were added. A lookup that finds nothing runs the factory with the registry's mutex held, so
 * two threads cannot both build the same type. Replacing and resetting take the entry out under
 * the lock and run its deleter after releasing it.
 */
#include "base/Shared.h"

#include <QtGlobal>
#include <mutex>
#include <string>
#include <vector>

namespace tovi {

namespace {
struct Entry {
    std::type_index type;
    void *ptr;
    void (*deleter)(void *);
};

struct Registry {
    // Recursive because getErased() holds it while make() runs, and a constructor may ask for a
    // different shared instance on the same thread.
    std::recursive_mutex mutex;
    std::vector<Entry> entries; // creation order
    // Used as a stack: the innermost construction is last.
    std::vector<std::type_index> constructing;
};

// Never destroyed by static destruction: instances may be QObjects that must
// go while the application object still exists, so resetAll() does that.
Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

Entry *find(Registry &r, std::type_index type) {
    for (auto &e : r.entries)
        if (e.type == type)
            return &e;
    return nullptr;
}
} // namespace

void *SharedInstances::getErased(std::type_index type, const std::function<Holder()> &make) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    if (Entry *e = find(r, type))
        return e->ptr;
    // If A's constructor asks for B and B's asks for A, the stack holds A, B and the message reads
    // "A -> B -> A".
    for (const auto &t : r.constructing) {
        if (t == type) {
            std::string chain;
            for (const auto &c : r.constructing)
                chain += std::string(c.name()) + " -> ";
            chain += type.name();
            qFatal("shared instance constructed re-entrantly: %s", chain.c_str());
        }
    }
    r.constructing.push_back(type);
    Holder h;
    try {
        h = make();
    } catch (...) {
        r.constructing.pop_back();
        throw;
    }
    r.constructing.pop_back();
    // The factory may have installed an instance of the same type meanwhile.
    if (Entry *e = find(r, type)) {
        // The installed instance wins, so callers that already hold a reference to it stay valid.
        h.deleter(h.ptr);
        return e->ptr;
    }
    r.entries.push_back(Entry{type, h.ptr, h.deleter});
    return h.ptr;
}

void SharedInstances::installErased(std::type_index type, Holder holder) {
    Registry &r = registry();
    Entry old{type, nullptr, nullptr};
    {
        std::lock_guard lock(r.mutex);
        for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
            if (it->type == type) {
                old = *it;
                r.entries.erase(it);
                break;
            }
        }
        r.entries.push_back(Entry{type, holder.ptr, holder.deleter});
    }
    if (old.ptr)
        old.deleter(old.ptr);
}

bool SharedInstances::existsErased(std::type_index type) {
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    return find(r, type) != nullptr;
}

void SharedInstances::resetAll() {
    Registry &r = registry();
    // Looks at the list afresh on each round, so an instance created by a destructor is destroyed
    // too before this returns.
    for (;;) {
        Entry last{typeid(void), nullptr, nullptr};
        {
            std::lock_guard lock(r.mutex);
            if (r.entries.empty())
                return;
            last = r.entries.back();
            r.entries.pop_back();
        }
        // Destroyed outside the lock: a destructor may look up other instances.
        last.deleter(last.ptr);
    }
}

} // namespace tovi
