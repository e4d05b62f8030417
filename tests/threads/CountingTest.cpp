// Reference counts of objects that several threads hold at once: with
// thread-safe pointers on, every reference taken and dropped on any thread
// is counted, so the count ends where it began and nothing is destroyed
// early. (Without the switch the changes are plain, and ThreadSanitizer
// reports an object shared this way.)
#include <Kel/Entity>
#include <Kel/Ptr>
#include <Kel/Type>
#include <qor/HwQor>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Shared {
    char const* name;
    std::function<Kel::Ptr<Kel::PtrInterface const>()> make;
};

void PrintTo(Shared const& s, std::ostream* os) { *os << s.name; }

Shared const shared[] = {
    {"TypeObject", [] { return Kel::Ptr<Kel::PtrInterface const>(Hardware::Qor::QorConfig::_fwkType()); }},
    {"Entity", [] { return Kel::Ptr<Kel::PtrInterface const>(Hardware::Qor::cellConfigFactory("shared")); }},
};

class SharedCounts : public ::testing::TestWithParam<Shared> {
protected:
    void SetUp() override { Kel::VFPtrInterface::enableThreadSafePointersIs(true); }
};

TEST_P(SharedCounts, ReferencesTakenOnManyThreadsAtOnceAreAllCounted) {
    Kel::Ptr<Kel::PtrInterface const> p = GetParam().make();
    Kel::PtrInterface::RefWord const before = p->referenceWord();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([q = p.ptr()] {
            std::vector<Kel::Ptr<Kel::PtrInterface const>> held;
            for (int i = 0; i < 200000; ++i) {
                held.emplace_back(q);
                if (held.size() == 64) held.clear();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(p->referenceWord(), before);
}

INSTANTIATE_TEST_SUITE_P(Objects, SharedCounts, ::testing::ValuesIn(shared),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
