// Finding and adding chip configurations by name: a CellConfig's collection
// (an intrusive Kel::HashMap keyed by Kel::Name) against
// std::unordered_map<std::string, std::shared_ptr<T>> with the same keys.
//
//   BM_CellLookup              cell->qorConfig(name), precomputed Kel::Name keys;
//                              returns a counted Kel::Ptr
//   BM_CellFind                cell->qorConfigCollection().find(name): raw pointer
//   BM_CellLookupFreshName     cell->qorConfig(Kel::Name(text)): the key is made
//                              (copied and hashed) each time
//   BM_MapLookup               map.find(key)->second copied: a counted shared_ptr
//   BM_MapFind                 map.find(key)->second.get(): raw pointer
//   BM_MapLookupFreshString    map.find(std::string(text)), copied shared_ptr
//   BM_CellInsert/N            a new cell, N newQorConfig, the cell destroyed
//   BM_MapInsert/N             a new map, N emplace(make_shared), the map destroyed
//   BM_CellInsertOnly/N, BM_MapInsertOnly/N
//                              the same with the destruction left out of the timing
//
// Keys are "chip0" ... "chip999"; lookups walk them in a fixed shuffled order.
#include <qor/HwQor>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Hardware::Qor::CellConfig;
using Hardware::Qor::QorConfig;

constexpr int keyCount = 1000;

// What the map holds: a named record of about the same payload.
struct Chip {
    explicit Chip(std::string n) : name(std::move(n)) {}
    std::string name;
    unsigned rngBytes = 64;
    unsigned m2InfoBytes = 18;
    double resetWait = 3.0;
};
using Map = std::unordered_map<std::string, std::shared_ptr<Chip>>;

struct Keys {
    std::vector<std::string> text; // in lookup order
    std::vector<Kel::Name> names;  // the same, as names
    Keys() {
        for (int i = 0; i < keyCount; ++i) text.push_back("chip" + std::to_string(i));
        std::shuffle(text.begin(), text.end(), std::mt19937(42));
        for (auto const& t : text) names.emplace_back(t);
    }
};
Keys const& keys() {
    static Keys const k;
    return k;
}

Kel::Ptr<CellConfig> filledCell() {
    Kel::Ptr<CellConfig> cell = Hardware::Qor::cellConfigFactory("cell0");
    for (auto const& n : keys().names) cell->newQorConfig(n, nullptr);
    return cell;
}

Map filledMap() {
    Map m;
    for (auto const& t : keys().text) m.emplace(t, std::make_shared<Chip>(t));
    return m;
}

void BM_CellLookup(benchmark::State& state) {
    auto cell = filledCell();
    auto const& names = keys().names;
    std::size_t i = 0;
    for (auto _ : state) {
        Kel::Ptr<QorConfig> c = cell->qorConfig(names[i]);
        benchmark::DoNotOptimize(c.ptr());
        if (++i == names.size()) i = 0;
    }
}
BENCHMARK(BM_CellLookup);

void BM_CellFind(benchmark::State& state) {
    auto cell = filledCell();
    auto const& names = keys().names;
    auto const& coll = cell->qorConfigCollection();
    std::size_t i = 0;
    for (auto _ : state) {
        QorConfig* c = coll.find(names[i]);
        benchmark::DoNotOptimize(c);
        if (++i == names.size()) i = 0;
    }
}
BENCHMARK(BM_CellFind);

void BM_CellLookupFreshName(benchmark::State& state) {
    auto cell = filledCell();
    auto const& text = keys().text;
    std::size_t i = 0;
    for (auto _ : state) {
        char const* t = text[i].c_str();
        benchmark::DoNotOptimize(t);
        Kel::Ptr<QorConfig> c = cell->qorConfig(Kel::Name(t));
        benchmark::DoNotOptimize(c.ptr());
        if (++i == text.size()) i = 0;
    }
}
BENCHMARK(BM_CellLookupFreshName);

void BM_MapLookup(benchmark::State& state) {
    Map m = filledMap();
    auto const& text = keys().text;
    std::size_t i = 0;
    for (auto _ : state) {
        std::shared_ptr<Chip> c = m.find(text[i])->second;
        benchmark::DoNotOptimize(c.get());
        if (++i == text.size()) i = 0;
    }
}
BENCHMARK(BM_MapLookup);

void BM_MapFind(benchmark::State& state) {
    Map m = filledMap();
    auto const& text = keys().text;
    std::size_t i = 0;
    for (auto _ : state) {
        Chip* c = m.find(text[i])->second.get();
        benchmark::DoNotOptimize(c);
        if (++i == text.size()) i = 0;
    }
}
BENCHMARK(BM_MapFind);

void BM_MapLookupFreshString(benchmark::State& state) {
    Map m = filledMap();
    auto const& text = keys().text;
    std::size_t i = 0;
    for (auto _ : state) {
        char const* t = text[i].c_str();
        benchmark::DoNotOptimize(t);
        std::shared_ptr<Chip> c = m.find(std::string(t))->second;
        benchmark::DoNotOptimize(c.get());
        if (++i == text.size()) i = 0;
    }
}
BENCHMARK(BM_MapLookupFreshString);

void BM_CellInsert(benchmark::State& state) {
    auto const& names = keys().names;
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Kel::Ptr<CellConfig> cell = Hardware::Qor::cellConfigFactory("cell0");
        for (std::size_t i = 0; i < n; ++i) cell->newQorConfig(names[i], nullptr);
        benchmark::DoNotOptimize(cell.ptr());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CellInsert)->Arg(16)->Arg(1000);

void BM_MapInsert(benchmark::State& state) {
    auto const& text = keys().text;
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Map m;
        for (std::size_t i = 0; i < n; ++i) m.emplace(text[i], std::make_shared<Chip>(text[i]));
        benchmark::DoNotOptimize(&m);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapInsert)->Arg(16)->Arg(1000);

void BM_CellInsertOnly(benchmark::State& state) {
    auto const& names = keys().names;
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Kel::Ptr<CellConfig> cell = Hardware::Qor::cellConfigFactory("cell0");
        for (std::size_t i = 0; i < n; ++i) cell->newQorConfig(names[i], nullptr);
        benchmark::DoNotOptimize(cell.ptr());
        state.PauseTiming();
        cell = nullptr;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CellInsertOnly)->Arg(1000);

void BM_MapInsertOnly(benchmark::State& state) {
    auto const& text = keys().text;
    std::size_t const n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto m = std::make_unique<Map>();
        for (std::size_t i = 0; i < n; ++i) m->emplace(text[i], std::make_shared<Chip>(text[i]));
        benchmark::DoNotOptimize(m.get());
        state.PauseTiming();
        m = nullptr;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapInsertOnly)->Arg(1000);

} // namespace
