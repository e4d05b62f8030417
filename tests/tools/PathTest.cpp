// qorctl's path resolution (tools/qorctl/Reflect.cpp, compiled in here) over
// models built for the purpose: both path forms, awkward names, and a step
// that two collections could mean.
#include "../../tools/qorctl/Reflect.cpp"

#include <AwkwardNames.h>
#include <CaseNames>

#include <hardware/Smbus>
#include <hardware/SmbusVand>
#include <qor/HwQor>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

namespace Q = Hardware::Qor;
using Qorctl::CommandFailure;
using Qorctl::resolvePath;

// A cell "cell" in the root directory, with a chip and a descriptor of the
// same name "twin", a chip named like the descriptor collection, and a
// directory "dir" listing the chips; gone from the root with the fixture.
class QorctlPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        Hardware::Qor::kelInitHwQor();
        smbus_ = Hardware::SmbusDevice::smbusDeviceNew("bus");
        cell_ = Q::cellConfigFactory("cell");
        root()->entryIs(cell_);
        vand_ = cell_->vandDescIs("twin", smbus_, Hardware::PlexaAccelId(1), Hardware::SmbusId(2),
                                  Hardware::SmbusDeviceId(0x50), Hardware::SmbusAddrSize::oneByte,
                                  false, Hardware::SmbusDelay::delay10us,
                                  Hardware::SmbusDelay::delay50us, false,
                                  Hardware::SmbusTimeout::timeout35ms, Hardware::PlexaAgentId(4))
                    .ptr();
        twin_ = cell_->qorConfigIs("twin", nullptr).ptr();
        named_ = cell_->qorConfigIs("vandDesc", nullptr).ptr();
        dir_ = Q::allConfigDirFactory("dir");
        root()->entryIs(dir_);
        dir_->qorConfigIs(twin_);
    }
    void TearDown() override {
        root()->entryDel("dir");
        root()->entryDel("cell");
    }
    static Kel::Dir* root() { return Kel::Dir::root(); }

    // The entity the path resolves to.
    static Kel::Entity const* at(std::string const& path) {
        Qorctl::GPtr g = resolvePath(path, true);
        auto const* e = dynamic_cast<Kel::GenericIfEntity const*>(g.ptr());
        return e ? e->entityPtr() : nullptr;
    }
    // The message resolving path fails with; "" if it does not fail.
    static std::string failure(std::string const& path) {
        try {
            resolvePath(path, true);
        } catch (CommandFailure const& e) {
            return e.what();
        }
        return "";
    }

    Kel::Ptr<Hardware::SmbusDevice> smbus_;
    Kel::Ptr<Q::CellConfig> cell_;
    Kel::Ptr<SmbusVand::VandDesc> vand_;
    Kel::Ptr<Q::QorConfig> twin_;
    Kel::Ptr<Q::QorConfig> named_;
    Kel::Ptr<Q::AllConfigDir> dir_;
};

TEST_F(QorctlPaths, CollectionAndKeyNameEitherTwin) {
    EXPECT_EQ(at("/cell/qorConfig/twin"), twin_.ptr());
    EXPECT_EQ(at("/cell/vandDesc/twin"), vand_.ptr());
}

TEST_F(QorctlPaths, AKeyTwoCollectionsHoldIsRefusedNamingBoth) {
    std::string m = failure("/cell/twin");
    EXPECT_NE(m.find("'/cell/twin' could mean"), std::string::npos) << m;
    EXPECT_NE(m.find("'/cell/qorConfig/twin'"), std::string::npos) << m;
    EXPECT_NE(m.find("'/cell/vandDesc/twin'"), std::string::npos) << m;
    // Also further down, and with a trailing slash.
    EXPECT_NE(failure("/cell/twin/").find("could mean"), std::string::npos);
}

TEST_F(QorctlPaths, AKeyOneCollectionHoldsNeedsNoCollection) {
    EXPECT_EQ(at("/dir/twin"), twin_.ptr()); // the directory lists only the chip
    EXPECT_EQ(at("/dir/qorConfig/twin"), twin_.ptr());
}

// A last step that names a collection and also a member: there is no key
// after it, so it can only mean the member.
TEST_F(QorctlPaths, ACollectionsNameAsTheLastStepIsAMember) {
    EXPECT_EQ(at("/cell/vandDesc"), named_.ptr());
    EXPECT_EQ(at("/cell/vandDesc/"), named_.ptr());
    EXPECT_EQ(at("/cell/qorConfig/vandDesc"), named_.ptr());
    // Without such a member it names the collection.
    EXPECT_NE(failure("/cell/qorConfig").find("names the collection qorConfig of '/cell'"),
              std::string::npos)
        << failure("/cell/qorConfig");
}

TEST_F(QorctlPaths, TheRootAndItsEntries) {
    EXPECT_EQ(at("/"), root());
    EXPECT_EQ(at("/cell"), cell_.ptr());
    EXPECT_EQ(at("/cell/"), cell_.ptr());
}

TEST_F(QorctlPaths, WhatTheEntityWritesResolvesToIt) {
    for (Kel::Entity const* e : std::vector<Kel::Entity const*>{twin_.ptr(), vand_.ptr(),
                                                               named_.ptr(), cell_.ptr()}) {
        EXPECT_EQ(at(e->uriPath().str()), e) << e->uriPath().str();
    }
    EXPECT_EQ(at(named_->fullName().str()), named_.ptr()) << named_->fullName().str();
}

// --- awkward names ----------------------------------------------------------------

using AwkwardNames::AwkwardName;

} // namespace

namespace AwkwardNames {
void PrintTo(AwkwardName const& n, std::ostream* os) { *os << n.label; }
} // namespace AwkwardNames

namespace {

class QorctlAwkwardPaths : public QorctlPaths,
                           public ::testing::WithParamInterface<AwkwardName> {};

// A chip of any name is reached by the step the library writes for it, in
// both forms, and failures quote the step as written.
TEST_P(QorctlAwkwardPaths, ReachTheChipInBothForms) {
    AwkwardName const& n = GetParam();
    Kel::Ptr<Q::QorConfig> chip = cell_->qorConfigIs(Kel::Name(n.name), nullptr).ptr();
    std::string segment = n.segment;
    EXPECT_EQ(at("/cell/qorConfig/" + segment), chip.ptr());
    EXPECT_EQ(at("/cell/" + segment), chip.ptr());
    EXPECT_EQ(at(chip->uriPath().str()), chip.ptr());
    EXPECT_EQ(Qorctl::pathOf(*resolvePath("/cell/" + segment, true)), chip->uriPath().str());
    std::string m = failure("/cell/qorConfig/" + segment + "x%2F");
    EXPECT_NE(m.find(Qorctl::quote("/cell/qorConfig/" + segment + "x%2F")), std::string::npos)
        << m;
}

INSTANTIATE_TEST_SUITE_P(Names, QorctlAwkwardPaths,
                         ::testing::ValuesIn(AwkwardNames::awkwardNames),
                         CaseNames::ByPrintTo());

} // namespace
