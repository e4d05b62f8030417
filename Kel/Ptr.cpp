#include <Kel/Ptr>

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#ifndef KEL_POOL_ALLOC
#define KEL_POOL_ALLOC 1
#endif

namespace Kel {

std::atomic<bool> VFPtrInterface::enableThreadSafePointers{false};

namespace {

std::atomic<long long> liveCount{0};

#if KEL_POOL_ALLOC
constexpr std::size_t granule = 16;
constexpr std::size_t maxPooled = 512;
constexpr std::size_t classes = maxPooled / granule;
constexpr std::size_t chunkBytes = 64 * 1024;

struct FreeNode {
    FreeNode* next;
};

// Chunks are never returned to the system; they stay listed here so that the
// memory remains reachable for the life of the process.
std::mutex chunkMutex;
std::vector<void*>& chunks() {
    static auto* v = new std::vector<void*>();
    return *v;
}

// Each thread allocates from and frees to lists of its own, without a lock.
// A thread that ends hands its lists here, and a thread whose list runs dry
// takes them before it carves a new chunk: without that, every thread's
// share of the pools would be lost when it ends (a thread freeing what
// another allocated keeps the nodes), and a process that starts and ends
// threads would grow without bound. Touched under chunkMutex only.
struct Orphans {
    std::vector<FreeNode*> lists[classes]; // whole lists, taken one at a time
};
Orphans& orphans() {
    static auto* o = new Orphans();
    return *o;
}

struct Pools {
    FreeNode* free[classes] = {};
};
__attribute__((tls_model("initial-exec"))) thread_local Pools pools;
// Set once the thread's lists have been handed over (its thread-locals are
// being destroyed); what it frees or allocates after that goes through the
// shared lists.
constinit __attribute__((tls_model("initial-exec"))) thread_local bool poolsGone = false;

struct PoolsHandover {
    ~PoolsHandover() {
        std::lock_guard<std::mutex> lock(chunkMutex);
        Orphans& o = orphans();
        for (std::size_t c = 0; c < classes; ++c) {
            if (!pools.free[c]) continue;
            o.lists[c].push_back(pools.free[c]);
            pools.free[c] = nullptr;
        }
        poolsGone = true;
    }
};
// Called when a thread's list of a class is empty: the first time, arranges
// the handover at the thread's end.
void handoverArranged() {
    thread_local PoolsHandover handover;
    (void)handover;
}

FreeNode* carve(std::size_t cls) {
    std::size_t size = (cls + 1) * granule;
    char* chunk = static_cast<char*>(::operator new(chunkBytes));
    chunks().push_back(chunk);
    std::size_t n = chunkBytes / size;
    FreeNode* head = nullptr;
    for (std::size_t i = n; i-- > 0;) {
        auto* node = reinterpret_cast<FreeNode*>(chunk + i * size);
        node->next = head;
        head = node;
    }
    return head;
}

// The thread's list of cls is empty: refills it from the orphans or a new
// chunk. Once the thread's lists are gone, one node comes from the shared
// list instead (the caller takes it from pools.free[cls] as usual, which the
// node is put in alone).
void refill(std::size_t cls) {
    if (poolsGone) {
        std::lock_guard<std::mutex> lock(chunkMutex);
        std::vector<FreeNode*>& o = orphans().lists[cls];
        if (o.empty()) o.push_back(carve(cls));
        FreeNode* n = o.back();
        if (n->next) {
            o.back() = n->next;
        } else {
            o.pop_back();
        }
        n->next = nullptr;
        pools.free[cls] = n;
        return;
    }
    handoverArranged();
    std::lock_guard<std::mutex> lock(chunkMutex);
    std::vector<FreeNode*>& o = orphans().lists[cls];
    if (!o.empty()) {
        pools.free[cls] = o.back();
        o.pop_back();
        return;
    }
    pools.free[cls] = carve(cls);
}

// A node freed into an empty list: as below, or to the shared list once the
// thread's lists are gone.
void releaseSlow(std::size_t cls, FreeNode* n) {
    if (poolsGone) {
        std::lock_guard<std::mutex> lock(chunkMutex);
        n->next = nullptr;
        orphans().lists[cls].push_back(n);
        return;
    }
    handoverArranged();
    n->next = nullptr;
    pools.free[cls] = n;
}
#endif

} // namespace

void* VFPtrInterface::operator new(std::size_t size) {
    liveCount.fetch_add(1, std::memory_order_relaxed);
#if KEL_POOL_ALLOC
    if (size != 0 && size <= maxPooled) {
        std::size_t cls = (size - 1) / granule;
        FreeNode* n = pools.free[cls];
        if (!n) {
            refill(cls);
            n = pools.free[cls];
        }
        pools.free[cls] = n->next;
        return n;
    }
#endif
    return ::operator new(size);
}

void VFPtrInterface::operator delete(void* p, std::size_t size) noexcept {
    if (!p) return;
    liveCount.fetch_sub(1, std::memory_order_relaxed);
#if KEL_POOL_ALLOC
    if (size != 0 && size <= maxPooled) {
        std::size_t cls = (size - 1) / granule;
        auto* n = static_cast<FreeNode*>(p);
        FreeNode* head = pools.free[cls];
        if (!head) [[unlikely]] {
            releaseSlow(cls, n);
            return;
        }
        n->next = head;
        pools.free[cls] = n;
        return;
    }
#endif
#if defined(__cpp_sized_deallocation)
    ::operator delete(p, size);
#else
    (void)size;
    ::operator delete(p); // clang before 19 does not declare the sized form by default
#endif
}

long long VFPtrInterface::liveObjects() { return liveCount.load(std::memory_order_relaxed); }

std::size_t VFPtrInterface::poolChunks() {
#if KEL_POOL_ALLOC
    std::lock_guard<std::mutex> lock(chunkMutex);
    return chunks().size();
#else
    return 0;
#endif
}

unsigned PtrInterface::kelAuditErrors(unsigned level) const { return auditErrors(level); }
unsigned PtrInterface::auditErrors(unsigned) const { return 0; }
KelType const* PtrInterface::fwkType() const { return _fwkType(); }

void PtrInterface::lastReferenceGone(RefWord w) const {
    if (w & destroyingBit) return; // a reference taken and dropped by a destructor
    auto* self = const_cast<PtrInterface*>(this);
    if (w & nondestructingBit) {
        self->zeroReferencesIs(true);
        return;
    }
    self->bitIs(destroyingBit, true);
    delete self;
}

} // namespace Kel
