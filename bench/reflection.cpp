// Reflective attribute access: the generic interface of a QorConfig against
// its direct accessors and mutators, and against RTTR on a plain class with
// the same two properties.
//
// HWQOR_BENCH_NEEDS_RTTR
//
// Cases, each for rngBytes (unsigned int, id 262) and cmdTimeout (double,
// id 277):
//   Get/direct        q->rngBytes()
//   Get/ours          g->attributeOp({262, opGet}, nullptr, nullptr), then
//                     Kel::nativeValue<unsigned int>(*result)
//   Get/rttrAccessor  prop.get_value(obj).get_value<unsigned>() on a property
//                     bound to accessor and mutator member functions
//   Get/rttrField     the same on a property bound to the data member
//   Set/...           the same for writing; the two values are prepared once
//                     and alternate so that every write changes the value
//   Set/directNoReactor  the mutator of a QorConfig that nobody watches (no
//                     generic interface, so no notification runs)
//   LookupGet/...     the name as a string every iteration, then the get:
//                     g->attributeId("rngBytes") then opGet, against
//                     type.get_property("rngBytes") then get_value
#include <qor/HwQor>

#include <Kel/GenericIf>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <rttr/registration>
#include <rttr/type>

namespace {

using Hardware::Qor::CellConfig;
using Hardware::Qor::QorConfig;
using Kel::GenericIf;
using Kel::Ptr;
using Op = Kel::GenericIf::AttributeOp;

// --- the RTTR peer ------------------------------------------------------------

// The same two properties as QorConfig's rngBytes and cmdTimeout, with the
// same defaults and the same change test in the mutators.
struct PlainConfig {
    unsigned rngBytes() const { return rngBytes_; }
    void rngBytesIs(unsigned v) {
        if (rngBytes_ != v) rngBytes_ = v;
    }
    double cmdTimeout() const { return cmdTimeout_; }
    void cmdTimeoutIs(double v) {
        if (cmdTimeout_ != v) cmdTimeout_ = v;
    }

    unsigned rngBytes_ = 64;
    double cmdTimeout_ = 10.0;
};

} // namespace

RTTR_REGISTRATION {
    rttr::registration::class_<PlainConfig>("PlainConfig")
        .constructor<>()
        .property("rngBytes", &PlainConfig::rngBytes, &PlainConfig::rngBytesIs)
        .property("cmdTimeout", &PlainConfig::cmdTimeout, &PlainConfig::cmdTimeoutIs)
        .property("rngBytesField", &PlainConfig::rngBytes_)
        .property("cmdTimeoutField", &PlainConfig::cmdTimeout_);
}

namespace {

// --- the attributes -----------------------------------------------------------

struct RngBytes {
    using T = unsigned int;
    static constexpr Kel::AttributeId id = 262;
    static constexpr char const* name = "rngBytes";
    static constexpr char const* field = "rngBytesField";
    static constexpr T a = 4096u, b = 2048u;
    static T get(QorConfig const& q) { return q.rngBytes(); }
    static void set(QorConfig& q, T v) { q.rngBytesIs(v); }
};

struct CmdTimeout {
    using T = double;
    static constexpr Kel::AttributeId id = 277;
    static constexpr char const* name = "cmdTimeout";
    static constexpr char const* field = "cmdTimeoutField";
    static constexpr T a = 20.0, b = 5.0;
    static T get(QorConfig const& q) { return q.cmdTimeout(); }
    static void set(QorConfig& q, T v) { q.cmdTimeoutIs(v); }
};

// --- fixtures -----------------------------------------------------------------

// One chip configuration in a cell, with its generic interface (which, like
// every generic interface, watches the entity through its adapter), and one
// more that nobody watches.
struct Model {
    Ptr<CellConfig> cell = Hardware::Qor::cellConfigFactory("benchCell");
    Ptr<QorConfig> q = cell->qorConfigIs("chip0", nullptr);
    Ptr<QorConfig> unwatched = cell->qorConfigIs("chip1", nullptr);
    Ptr<GenericIf> g = Kel::KelType::genericIf(q.ptr(), false);

    static Model& get() {
        static Model* m = new Model();
        return *m;
    }
};

PlainConfig& plain() {
    static PlainConfig* p = new PlainConfig();
    return *p;
}

rttr::property rttrProperty(char const* name) {
    rttr::property p = rttr::type::get<PlainConfig>().get_property(name);
    if (!p.is_valid()) std::abort();
    return p;
}

// --- get ----------------------------------------------------------------------

template <class A>
void getDirect(benchmark::State& state) {
    QorConfig* q = Model::get().q.ptr();
    for (auto _ : state) {
        benchmark::DoNotOptimize(q);
        typename A::T v = A::get(*q);
        benchmark::DoNotOptimize(v);
    }
}

template <class A>
void getOurs(benchmark::State& state) {
    GenericIf* g = Model::get().g.ptr();
    for (auto _ : state) {
        Ptr<GenericIf> r = g->attributeOp(Op{A::id, Op::opGet}, nullptr, nullptr);
        typename A::T v = Kel::nativeValue<typename A::T>(*r);
        benchmark::DoNotOptimize(v);
    }
}

template <class A, bool field>
void getRttr(benchmark::State& state) {
    PlainConfig& obj = plain();
    rttr::property const prop = rttrProperty(field ? A::field : A::name);
    for (auto _ : state) {
        rttr::variant r = prop.get_value(obj);
        typename A::T v = r.template get_value<typename A::T>();
        benchmark::DoNotOptimize(v);
    }
}

// --- set ----------------------------------------------------------------------

template <class A>
void setDirect(benchmark::State& state) {
    QorConfig* q = Model::get().q.ptr();
    typename A::T const values[2] = {A::a, A::b};
    unsigned i = 0;
    for (auto _ : state) {
        A::set(*q, values[i++ & 1]);
        benchmark::ClobberMemory();
    }
    A::set(*q, A::a);
}

template <class A>
void setDirectNoReactor(benchmark::State& state) {
    QorConfig* q = Model::get().unwatched.ptr();
    typename A::T const values[2] = {A::a, A::b};
    unsigned i = 0;
    for (auto _ : state) {
        A::set(*q, values[i++ & 1]);
        benchmark::ClobberMemory();
    }
}

template <class A>
void setOurs(benchmark::State& state) {
    Model& m = Model::get();
    GenericIf* g = m.g.ptr();
    Ptr<GenericIf> const values[2] = {Kel::genericValue(A::a, false),
                                      Kel::genericValue(A::b, false)};
    unsigned i = 0;
    for (auto _ : state) {
        Ptr<GenericIf> r = g->attributeOp(Op{A::id, Op::opSet}, nullptr, values[i++ & 1]);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    if (A::get(*m.q) != (i & 1 ? A::a : A::b)) state.SkipWithError("value not written");
}

template <class A, bool field>
void setRttr(benchmark::State& state) {
    PlainConfig& obj = plain();
    rttr::property const prop = rttrProperty(field ? A::field : A::name);
    rttr::variant const values[2] = {A::a, A::b};
    unsigned i = 0;
    for (auto _ : state) {
        bool ok = prop.set_value(obj, values[i++ & 1]);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    typename A::T now = prop.get_value(obj).template get_value<typename A::T>();
    if (now != (i & 1 ? A::a : A::b)) state.SkipWithError("value not written");
}

// --- name lookup, then get ----------------------------------------------------

template <class A>
void lookupGetOurs(benchmark::State& state) {
    GenericIf* g = Model::get().g.ptr();
    for (auto _ : state) {
        Kel::AttributeId id = g->attributeId(A::name);
        Ptr<GenericIf> r = g->attributeOp(Op{id, Op::opGet}, nullptr, nullptr);
        typename A::T v = Kel::nativeValue<typename A::T>(*r);
        benchmark::DoNotOptimize(v);
    }
}

template <class A, bool field>
void lookupGetRttr(benchmark::State& state) {
    PlainConfig& obj = plain();
    rttr::type const t = rttr::type::get<PlainConfig>();
    char const* name = field ? A::field : A::name;
    for (auto _ : state) {
        benchmark::DoNotOptimize(name);
        rttr::variant r = t.get_property(name).get_value(obj);
        typename A::T v = r.template get_value<typename A::T>();
        benchmark::DoNotOptimize(v);
    }
}

#define REFLECTION_CASES(A, attr)                                                                  \
    BENCHMARK(getDirect<A>)->Name("Get/direct/" attr);                                             \
    BENCHMARK(getOurs<A>)->Name("Get/ours/" attr);                                                 \
    BENCHMARK(getRttr<A, false>)->Name("Get/rttrAccessor/" attr);                                  \
    BENCHMARK(getRttr<A, true>)->Name("Get/rttrField/" attr);                                      \
    BENCHMARK(setDirect<A>)->Name("Set/direct/" attr);                                             \
    BENCHMARK(setDirectNoReactor<A>)->Name("Set/directNoReactor/" attr);                           \
    BENCHMARK(setOurs<A>)->Name("Set/ours/" attr);                                                 \
    BENCHMARK(setRttr<A, false>)->Name("Set/rttrAccessor/" attr);                                  \
    BENCHMARK(setRttr<A, true>)->Name("Set/rttrField/" attr);                                      \
    BENCHMARK(lookupGetOurs<A>)->Name("LookupGet/ours/" attr);                                     \
    BENCHMARK(lookupGetRttr<A, false>)->Name("LookupGet/rttrAccessor/" attr);                      \
    BENCHMARK(lookupGetRttr<A, true>)->Name("LookupGet/rttrField/" attr);

REFLECTION_CASES(RngBytes, "rngBytes")
REFLECTION_CASES(CmdTimeout, "cmdTimeout")

} // namespace
