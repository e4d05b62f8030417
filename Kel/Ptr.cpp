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

struct Pools {
    FreeNode* free[classes] = {};
};
__attribute__((tls_model("initial-exec"))) thread_local Pools pools;

void refill(std::size_t cls) {
    std::size_t size = (cls + 1) * granule;
    char* chunk = static_cast<char*>(::operator new(chunkBytes));
    {
        std::lock_guard<std::mutex> lock(chunkMutex);
        chunks().push_back(chunk);
    }
    std::size_t n = chunkBytes / size;
    FreeNode* head = pools.free[cls];
    for (std::size_t i = n; i-- > 0;) {
        auto* node = reinterpret_cast<FreeNode*>(chunk + i * size);
        node->next = head;
        head = node;
    }
    pools.free[cls] = head;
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
        n->next = pools.free[cls];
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

unsigned PtrInterface::kelAuditErrors(unsigned level) const { return auditErrors(level); }
unsigned PtrInterface::auditErrors(unsigned) const { return 0; }
KelType const* PtrInterface::fwkType() const { return _fwkType(); }

void PtrInterface::kelLastReferenceGone(RefWord w) const {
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
