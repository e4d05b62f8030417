// The model of the two-process collection test, shared by its source
// (qor_test_server --configs) and its mirror: a cell of QorConfigs listed in
// an AllConfigDir, the random changes the source makes from a seed, and a
// digest of the whole model's state, so that the mirror can tell that it
// holds exactly what the source printed.
#pragma once

#include <qor/HwQor>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace ReplicationModel {

namespace Q = Hardware::Qor;

inline std::string configName(unsigned i) { return "q" + std::to_string(i); }

// The cell and its directory, with n members all listed.
struct Model {
    Kel::Ptr<Q::CellConfig> cell = Q::cellConfigFactory("cell0");
    Kel::Ptr<Q::AllConfigDir> configs = Q::allConfigDirFactory("configs");
    unsigned nextName = 0;

    explicit Model(unsigned n) {
        for (; nextName < n; ++nextName) {
            Kel::Ptr<Q::QorConfig> c = cell->qorConfigIs(Kel::Name(configName(nextName)), nullptr).ptr();
            c->rngBytesIs(nextName);
            configs->qorConfigIs(c);
        }
    }
};

// 64-bit FNV-1a.
class Digest {
public:
    void add(void const* p, std::size_t n) {
        auto const* b = static_cast<unsigned char const*>(p);
        for (std::size_t i = 0; i < n; ++i) h_ = (h_ ^ b[i]) * 0x100000001b3ull;
    }
    void add(std::string const& s) {
        add(s.data(), s.size());
        add("", 1);
    }
    template <class T>
    void addValue(T v) {
        if constexpr (std::is_same_v<T, double>) {
            if (std::isnan(v)) v = std::nan(""); // every NaN alike
        }
        add(&v, sizeof v);
    }
    std::string hex() const {
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h_));
        return buf;
    }

private:
    std::uint64_t h_ = 0xcbf29ce484222325ull;
};

inline std::string nameOf(Kel::Entity const* e) { return e ? e->name().string().str() : "(null)"; }

#define REPLICATION_DIGEST_value(name) d.addValue(c->name());
#define REPLICATION_DIGEST_counter(name) d.addValue(c->name());
#define REPLICATION_DIGEST_reference(name) d.add(nameOf(c->name().ptr()));
#define REPLICATION_DIGEST_ctorRef(name) d.add(nameOf(c->name().ptr()));
#define REPLICATION_DIGEST_constant(name)
#define REPLICATION_DIGEST(name, Cap, id, kind, T, def) REPLICATION_DIGEST_##kind(name)

// Every member of the cell by name with every attribute, then the
// directory's entries by name, each with the cell it lives in; in name order,
// so that the digest does not depend on the collections' order.
inline std::string digestOf(Q::CellConfig const& cell, Q::AllConfigDir const& dir) {
    Digest d;
    std::vector<Q::QorConfig const*> members;
    for (auto it = cell.qorConfigCollection().begin(); it; ++it) members.push_back(it.ptr());
    std::sort(members.begin(), members.end(),
              [](auto* a, auto* b) { return a->name().string().str() < b->name().string().str(); });
    d.addValue(members.size());
    for (Q::QorConfig const* c : members) {
        d.add(nameOf(c));
        HWQOR_QOR_CONFIG_ATTRS(REPLICATION_DIGEST)
    }
    std::vector<std::string> entries;
    for (auto it = dir.qorConfigCollection().begin(); it; ++it) {
        entries.push_back(nameOf(it.value()) + "@" + nameOf(it.value() ? it.value()->parent() : nullptr));
    }
    std::sort(entries.begin(), entries.end());
    d.addValue(entries.size());
    for (auto const& e : entries) d.add(e);
    return d.hex();
}

#undef REPLICATION_DIGEST_value
#undef REPLICATION_DIGEST_counter
#undef REPLICATION_DIGEST_reference
#undef REPLICATION_DIGEST_ctorRef
#undef REPLICATION_DIGEST_constant
#undef REPLICATION_DIGEST

// One random change of the model: mostly an attribute of a member, else a
// member added (listed or not), removed (and unlisted), listed or unlisted.
class Changer {
public:
    explicit Changer(std::uint64_t seed) : rng_(seed) {}

    void change(Model& m) {
        std::size_t const n = m.cell->qorConfigCount();
        unsigned const op = below(100);
        if (op < 10 || n == 0) {
            Kel::Name name(configName(m.nextName++));
            Kel::Ptr<Q::QorConfig> c = m.cell->qorConfigIs(name, nullptr).ptr();
            c->maxResponseSizeIs(below(5000));
            if (below(10) < 7) m.configs->qorConfigIs(c);
            return;
        }
        Q::QorConfig* c = memberAt(m, below(static_cast<unsigned>(n)));
        Kel::Name const name = c->name();
        if (op < 20) {
            m.configs->qorConfigDel(name);
            m.cell->qorConfigDel(name);
        } else if (op < 25) {
            if (m.configs->qorConfig(name)) {
                m.configs->qorConfigDel(name);
            } else {
                m.configs->qorConfigIs(Kel::Ptr<Q::QorConfig>(c));
            }
        } else {
            switch (below(6)) {
            case 0: c->hasBoardMacIs(below(2) == 1); break;
            case 1: c->rngBytesIs(below(100000)); break;
            case 2: c->maxConsecutiveResetsIs(below(50)); break;
            case 3: c->resetWaitIs(below(1000) / 4.0); break;
            case 4: c->cmdTimeoutIs(below(10) == 0 ? std::nan("") : below(100) / 2.0); break;
            default: c->cmdCompletionPollIs(below(1000000)); break;
            }
        }
    }

private:
    unsigned below(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    // The i-th member in the collection's order (the same in every run of
    // the same changes: the order depends on the names only).
    static Q::QorConfig* memberAt(Model& m, unsigned i) {
        auto it = m.cell->qorConfigCollection().begin();
        for (unsigned k = 0; k < i && it; ++k) ++it;
        return it.ptr();
    }
    std::mt19937_64 rng_;
};

} // namespace ReplicationModel
