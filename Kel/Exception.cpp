/*
 * Reports a raised exception to a process-wide hook unless a guard on the raising thread expects
 * it. The guards form a linked list for each thread, searched from the innermost outwards.
 */
#include <Kel/Exception>

#include <atomic>

namespace Kel {

namespace {
std::atomic<Expect::UnexpectedHook> unexpectedHook{nullptr};
} // namespace

constinit thread_local Expect* Expect::innermost = nullptr;

bool Expect::expecting(ExceptionId id) {
    for (Expect* g = innermost; g; g = g->outer_) {
        if (g->id_ == ExceptionIds::any || g->id_ == id) return true;
    }
    return false;
}

int Expect::depth() {
    int n = 0;
    for (Expect* g = innermost; g; g = g->outer_) ++n;
    return n;
}

void Expect::unexpectedExceptionHookIs(UnexpectedHook hook) { unexpectedHook.store(hook); }

void noteRaised(Exception const& e) {
    // Loaded once into a local, so clearing the hook on another thread cannot turn the call into a
    // null call.
    if (auto hook = unexpectedHook.load(std::memory_order_relaxed)) {
        if (!Expect::expecting(e.id())) hook(e);
    }
}

void throwRangeException(String8 const& message) { raise(RangeException(message)); }
void throwInternalException(String8 const& message) { raise(InternalException(message)); }
void throwNameInUseException(String8 const& message) { raise(NameInUseException(message)); }

} // namespace Kel
