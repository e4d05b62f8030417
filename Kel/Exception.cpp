#include <Kel/Exception>

#include <atomic>

namespace Kel {

namespace {
__attribute__((tls_model("initial-exec"))) thread_local Expect* innermost = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local int openGuards = 0;
std::atomic<Expect::UnexpectedHook> unexpectedHook{nullptr};
} // namespace

Expect::Expect(ExceptionId id) : id_(id), outer_(innermost) {
    innermost = this;
    ++openGuards;
}

Expect::~Expect() {
    innermost = outer_;
    --openGuards;
}

bool Expect::expecting(ExceptionId id) {
    for (Expect* g = innermost; g; g = g->outer_) {
        if (g->id_ == ExceptionIds::any || g->id_ == id) return true;
    }
    return false;
}

int Expect::depth() { return openGuards; }

void Expect::unexpectedExceptionHookIs(UnexpectedHook hook) { unexpectedHook.store(hook); }

void kelNoteRaised(Exception const& e) {
    if (auto hook = unexpectedHook.load(std::memory_order_relaxed)) {
        if (!Expect::expecting(e.id())) hook(e);
    }
}

void throwRangeException(String8 const& message) { raise(RangeException(message)); }
void throwInternalException(String8 const& message) { raise(InternalException(message)); }
void throwNameInUseException(String8 const& message) { raise(NameInUseException(message)); }

} // namespace Kel
