// SmbusVand::VandDesc: construction, the change-notifying mutators, the
// reactor lifecycle, attribute names and membership of a Kel::HashMap.
#include <hardware/SmbusVand>

#include <Kel/HashMap>
#include <Kel/Ptr>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Hardware;
using Desc = SmbusVand::VandDesc;
using Kel::Ptr;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These arguments are the baseline of the whole suite: changes() picks a different value for each
// attribute, and one test sets exactly these values again to show that nothing is reported.
Ptr<Desc> descNew(Kel::Name name, Ptr<SmbusDevice> const& device) {
    return new Desc(std::move(name), device, PlexaAccelId(1), SmbusId(2), SmbusDeviceId(0x50),
                    SmbusAddrSize::oneByte, false, SmbusDelay::delay10us, SmbusDelay::delay50us,
                    false, SmbusTimeout::timeout35ms, PlexaAgentId(4));
}

// Every attribute as text, by attribute name.
std::map<std::string, std::string> attributes(Desc const& d) {
    // Ids become decimal text, so 0x50 reads "80". The device is represented by its name, which
    // means two devices can be told apart only if their names differ, as smbus0 and smbus1 do.
    return {
        {"device", d.device() ? d.device()->name().c_str() : "null"},
        {"plexaAccelId", std::to_string(d.plexaAccelId().value)},
        {"busId", std::to_string(d.busId().value)},
        {"deviceId", std::to_string(d.deviceId().value)},
        {"addrSize", stringValue(d.addrSize()).str()},
        {"writeNoStopReadCurrent", d.writeNoStopReadCurrent() ? "true" : "false"},
        {"writeDelay", stringValue(d.writeDelay()).str()},
        {"readDelay", stringValue(d.readDelay()).str()},
        {"bug30005ExtraDelays", d.bug30005ExtraDelays() ? "true" : "false"},
        {"busTimeout", stringValue(d.busTimeout()).str()},
        {"smbusAgentId", std::to_string(d.smbusAgentId().value)},
    };
}

// Keys whose values differ between a and b.
std::vector<std::string> changed(std::map<std::string, std::string> const& a,
                                 std::map<std::string, std::string> const& b) {
    // Both maps are expected to have the same keys, since at() throws for a missing one. The
    // result follows the order of the map, not that of the attributes' ids.
    std::vector<std::string> r;
    for (auto const& [k, v] : a) {
        if (b.at(k) != v) r.push_back(k);
    }
    return r;
}

// A reactor that logs "label:attribute" for each callback, runs an optional
// hook, and throws from its callbacks when asked to.
class Recorder : public Desc::Notifiee {
public:
    // The weak setting is made before the notifier is given, so it is already in force when the
    // reactor attaches to the descriptor. The log is borrowed and must outlive the reactor.
    static Ptr<Recorder> recorderNew(std::string label, std::vector<std::string>* log,
                                     Ptr<Desc> const& desc, bool weak = false) {
        Ptr<Recorder> r = new Recorder(std::move(label), log);
        r->isWeakReferenceIs(weak);
        r->notifierIs(desc);
        r->isRegisteredNotifieeIs(true);
        return r;
    }

    // The hook runs inside the callback, so a test can look at the descriptor or release another
    // reactor in the middle of a notification round.
    std::function<void()> hook;
    bool throws = false;
    std::vector<Kel::AttributeId> failures; // identifiers given to onNotificationException

    void onDevice() override { called("device"); }
    void onPlexaAccelId() override { called("plexaAccelId"); }
    void onBusId() override { called("busId"); }
    void onDeviceId() override { called("deviceId"); }
    void onAddrSize() override { called("addrSize"); }
    void onWriteNoStopReadCurrent() override { called("writeNoStopReadCurrent"); }
    void onWriteDelay() override { called("writeDelay"); }
    void onReadDelay() override { called("readDelay"); }
    void onBug30005ExtraDelays() override { called("bug30005ExtraDelays"); }
    void onBusTimeout() override { called("busTimeout"); }
    void onSmbusAgentId() override { called("smbusAgentId"); }

    using Desc::Notifiee::onNotificationException;
    // Overriding one overload would hide the base's others of the same name; the using declaration
    // keeps them visible.
    void onNotificationException(Kel::AttributeId id) override { failures.push_back(id); }

private:
    Recorder(std::string label, std::vector<std::string>* log)
        : label_(std::move(label)), log_(log) {}

    // The entry is written before the hook and the throw, so the log shows that the reactor was
    // told even when the callback fails.
    void called(char const* attr) {
        log_->push_back(label_ + ":" + attr);
        if (hook) hook();
        if (throws) throw std::runtime_error(attr);
    }

    std::string label_;
    std::vector<std::string>* log_;
};

class VandDescTest : public ::testing::Test {
protected:
    // The tests count this device's references to learn whether a descriptor is gone. The fixture
    // holds one, and each descriptor using the device adds another.
    Ptr<SmbusDevice> device = SmbusDevice::smbusDeviceNew("smbus0");
    Ptr<SmbusDevice> otherDevice = SmbusDevice::smbusDeviceNew("smbus1");
    Ptr<Desc> desc = descNew("chip0", device);
    // Recorders are local to the test bodies and keep a pointer to this vector. They are destroyed
    // before the fixture is, so the pointer stays valid.
    std::vector<std::string> log;
};

TEST_F(VandDescTest, ConstructorArgumentsLandInTheirAttributes) {
    EXPECT_EQ(desc->name(), Kel::Name("chip0"));
    std::map<std::string, std::string> const expected = {
        {"device", "smbus0"},         {"plexaAccelId", "1"},
        {"busId", "2"},               {"deviceId", "80"},
        {"addrSize", "oneByte"},      {"writeNoStopReadCurrent", "false"},
        {"writeDelay", "delay10us"},  {"readDelay", "delay50us"},
        {"bug30005ExtraDelays", "false"}, {"busTimeout", "timeout35ms"},
        {"smbusAgentId", "4"},
    };
    EXPECT_EQ(attributes(*desc), expected);
    // The two flags are told apart.
    Ptr<Desc> d = new Desc("chip1", device, PlexaAccelId(1), SmbusId(2), SmbusDeviceId(3),
                           SmbusAddrSize::none, true, SmbusDelay::delay0us,
                           SmbusDelay::delay0us, false, SmbusTimeout::timeout25ms,
                           PlexaAgentId(0));
    // In the first descriptor both flags are false, so exchanged arguments would go unseen there.
    // Here only the first flag is true.
    EXPECT_TRUE(d->writeNoStopReadCurrent());
    EXPECT_FALSE(d->bug30005ExtraDelays());
}

// One change per attribute, to a value other than the one descNew gives.
struct Change {
    // The name is the key used by attributes() and the text the recorder logs, so one field serves
    // both comparisons.
    char const* attr;
    Kel::AttributeId id;
    std::function<void(Desc&)> apply;
};

// The ids are written as numbers, so a renumbered attribute fails the test. The lambda for the
// device captures the Ptr by value and so keeps the device alive as long as the returned list.
std::vector<Change> changes(Ptr<SmbusDevice> const& otherDevice) {
    return {
        {"device", 258, [otherDevice](Desc& d) { d.deviceIs(otherDevice); }},
        {"plexaAccelId", 259, [](Desc& d) { d.plexaAccelIdIs(PlexaAccelId(9)); }},
        {"busId", 260, [](Desc& d) { d.busIdIs(SmbusId(3)); }},
        {"deviceId", 261, [](Desc& d) { d.deviceIdIs(SmbusDeviceId(0x51)); }},
        {"addrSize", 262, [](Desc& d) { d.addrSizeIs(SmbusAddrSize::twoBytes); }},
        {"writeNoStopReadCurrent", 263, [](Desc& d) { d.writeNoStopReadCurrentIs(true); }},
        {"writeDelay", 264, [](Desc& d) { d.writeDelayIs(SmbusDelay::delay100us); }},
        {"readDelay", 265, [](Desc& d) { d.readDelayIs(SmbusDelay::delay1ms); }},
        {"bug30005ExtraDelays", 266, [](Desc& d) { d.bug30005ExtraDelaysIs(true); }},
        {"busTimeout", 267, [](Desc& d) { d.busTimeoutIs(SmbusTimeout::timeout1s); }},
        {"smbusAgentId", 268, [](Desc& d) { d.smbusAgentIdIs(PlexaAgentId(5)); }},
    };
}

TEST_F(VandDescTest, ChangeTellsEveryReactorOnceAfterStoring) {
    for (Change const& c : changes(otherDevice)) {
        SCOPED_TRACE(c.attr);
        // The fixture's log is shared by all rounds and has to be emptied. Each round also makes a
        // new descriptor, so a change starts from the baseline and not from the previous round's
        // values.
        log.clear();
        Ptr<Desc> d = descNew("chip", device);
        auto before = attributes(*d);
        std::map<std::string, std::string> seen; // attributes as the first reactor saw them
        // The first reactor throws: that is reported to it with the
        // attribute's identifier and does not keep the second from being told.
        Ptr<Recorder> a = Recorder::recorderNew("a", &log, d);
        // The second reactor is attached after the first and is told after it, which puts it
        // behind the exception.
        Ptr<Recorder> b = Recorder::recorderNew("b", &log, d);
        a->throws = true;
        // The snapshot is taken during the callback. If the value were stored only after the
        // reactors had run, it would match the earlier state and the comparison below would fail.
        a->hook = [&] { seen = attributes(*a->notifier()); };

        c.apply(*d);
        auto after = attributes(*d);
        // Exactly one key may differ, which also catches a mutator that writes to a neighbouring
        // attribute.
        EXPECT_THAT(changed(before, after), ElementsAre(c.attr));
        EXPECT_EQ(seen, after) << "reactors are told after the value is stored";
        std::string const attr = c.attr;
        EXPECT_THAT(log, ElementsAre("a:" + attr, "b:" + attr));
        // The failure is reported only to the reactor that threw, with the id of the attribute
        // being told.
        EXPECT_THAT(a->failures, ElementsAre(c.id));
        EXPECT_THAT(b->failures, IsEmpty());

        // The same value again is no change.
        c.apply(*d);
        // Two entries are still those of the first call, one for each reactor.
        EXPECT_EQ(log.size(), 2u);
        EXPECT_EQ(attributes(*d), after);
    }
}

// The same changes run with an empty notifiee list, where storing must not depend on someone
// listening.
TEST_F(VandDescTest, ChangeWithoutReactorsStoresOnly) {
    for (Change const& c : changes(otherDevice)) {
        SCOPED_TRACE(c.attr);
        Ptr<Desc> d = descNew("chip", device);
        auto before = attributes(*d);
        c.apply(*d);
        EXPECT_THAT(changed(before, attributes(*d)), ElementsAre(c.attr));
    }
}

// Each mutator gets the value descNew passed to the constructor, so one that notifies without
// comparing leaves an entry in the log.
TEST_F(VandDescTest, ValueGivenAtConstructionIsNoChange) {
    Ptr<Recorder> r = Recorder::recorderNew("r", &log, desc);
    desc->deviceIs(device);
    desc->plexaAccelIdIs(PlexaAccelId(1));
    desc->busIdIs(SmbusId(2));
    desc->deviceIdIs(SmbusDeviceId(0x50));
    desc->addrSizeIs(SmbusAddrSize::oneByte);
    desc->writeNoStopReadCurrentIs(false);
    desc->writeDelayIs(SmbusDelay::delay10us);
    desc->readDelayIs(SmbusDelay::delay50us);
    desc->bug30005ExtraDelaysIs(false);
    desc->busTimeoutIs(SmbusTimeout::timeout35ms);
    desc->smbusAgentIdIs(PlexaAgentId(4));
    EXPECT_THAT(log, IsEmpty());
}

TEST_F(VandDescTest, UnregisteredReactorIsNotTold) {
    Ptr<Recorder> r = Recorder::recorderNew("r", &log, desc);
    // The reactor keeps its notifier while unregistered. The change to 9 is not made up for on
    // registering again, so only the change to 10 appears in the log.
    r->isRegisteredNotifieeIs(false);
    desc->busIdIs(SmbusId(9));
    EXPECT_THAT(log, IsEmpty());
    r->isRegisteredNotifieeIs(true);
    desc->busIdIs(SmbusId(10));
    EXPECT_THAT(log, ElementsAre("r:busId"));
}

TEST_F(VandDescTest, ReactorReleasedDuringTheLoopIsSkipped) {
    Ptr<Recorder> a = Recorder::recorderNew("a", &log, desc);
    Ptr<Recorder> b = Recorder::recorderNew("b", &log, desc);
    Ptr<Recorder> c = Recorder::recorderNew("c", &log, desc);
    // The test's Ptr is the only reference to b, so clearing it destroys the reactor while the
    // descriptor is still going through its list. The loop must skip b and still reach c.
    a->hook = [&] { b = nullptr; };
    desc->readDelayIs(SmbusDelay::delay1ms);
    EXPECT_THAT(log, ElementsAre("a:readDelay", "c:readDelay"));
    EXPECT_EQ(Desc::notifieeListOf(*desc).size(), 2u) << "the released reactor left the list";
    // The hook has done its work, and the second change shows that the shortened list still tells
    // both remaining reactors. The log is not cleared, so it holds four entries.
    a->hook = nullptr;
    desc->readDelayIs(SmbusDelay::delay0us);
    EXPECT_THAT(log, ElementsAre("a:readDelay", "c:readDelay", "a:readDelay", "c:readDelay"));
}

TEST_F(VandDescTest, DestroyedDescriptorLeavesWeakReactorWithoutNotifier) {
    Ptr<Recorder> weak = Recorder::recorderNew("weak", &log, desc, true);
    EXPECT_EQ(weak->notifier(), desc.ptr());
    EXPECT_EQ(weak->name(), Kel::String8("chip0"));
    // One reference is the fixture's and the other the descriptor's. The count falls to 1 once the
    // descriptor is destroyed.
    EXPECT_EQ(device->references(), 2u);

    desc = nullptr; // the weak reactor holds no reference: this was the last
    EXPECT_EQ(device->references(), 1u) << "the descriptor released its device";
    EXPECT_EQ(weak->notifier(), nullptr);
    // The reactor's name is that of its notifier, so it turns from "chip0" to the empty string
    // along with it.
    EXPECT_EQ(weak->name(), Kel::String8());
    EXPECT_THAT(log, IsEmpty()) << "destruction calls no reactor";

    // The reactor can watch another descriptor.
    Ptr<Desc> next = descNew("chip1", device);
    // The reactor is still registered from recorderNew, so giving it a new notifier is enough for
    // it to be told again.
    weak->notifierIs(next);
    next->busIdIs(SmbusId(7));
    EXPECT_THAT(log, ElementsAre("weak:busId"));
    EXPECT_EQ(Desc::notifieeListOf(*next).size(), 1u);
}

TEST_F(VandDescTest, StrongReactorKeepsDescriptorAlive) {
    Ptr<Recorder> strong = Recorder::recorderNew("strong", &log, desc);
    // The plain pointer holds no reference. It is valid only while the reactor keeps the
    // descriptor alive, and must not be used after strong is cleared below.
    Desc* raw = desc.ptr();
    desc = nullptr;
    ASSERT_EQ(strong->notifier(), raw);
    raw->busIdIs(SmbusId(5));
    EXPECT_THAT(log, ElementsAre("strong:busId"));
    strong = nullptr;
    // The descriptor can no longer be asked, so its end is read from the device, whose count drops
    // when the descriptor lets go of it.
    EXPECT_EQ(device->references(), 1u) << "the descriptor went with its last reactor";
}

TEST_F(VandDescTest, NothingOutlivesItsReferences) {
    // Type objects are made once and kept; make them before counting.
    SmbusVand::VandDesc::_fwkType();
    // The fixture's own objects are included in this number and in the one at the end, so they
    // cancel out. Only what the inner block makes and fails to release can cause a difference.
    long long const live = Kel::VFPtrInterface::liveObjects();
    {
        Ptr<SmbusDevice> dev = SmbusDevice::smbusDeviceNew("dev");
        Ptr<Desc> d = descNew("chip", dev);
        Ptr<Recorder> strong = Recorder::recorderNew("s", &log, d);
        Ptr<Recorder> weak = Recorder::recorderNew("w", &log, d, true);
        // The device change passes the device that the descriptor already has and so does nothing;
        // the other ten changes notify both reactors. The null set afterwards covers giving up a
        // device while reactors are attached.
        for (Change const& c : changes(dev)) c.apply(*d);
        d->deviceIs(nullptr);
    }
    EXPECT_EQ(Kel::VFPtrInterface::liveObjects(), live);
}

TEST_F(VandDescTest, AttributeNames) {
    // The ids 257 and 269 lie just outside the descriptor's range of 258 to 268. They get the
    // fallback text, "attr" followed by the number.
    std::pair<Kel::AttributeId, char const*> const names[] = {
        {258, "device"},
        {259, "plexaAccelId"},
        {260, "busId"},
        {261, "deviceId"},
        {262, "addrSize"},
        {263, "writeNoStopReadCurrent"},
        {264, "writeDelay"},
        {265, "readDelay"},
        {266, "bug30005ExtraDelays"},
        {267, "busTimeout"},
        {268, "smbusAgentId"},
        // Those of every entity, and unknown ones, as Kel::Entity names them.
        {Kel::Entity::nameId, "name"},
        {Kel::Entity::parentId, "parent"},
        {257, "attr257"},
        {269, "attr269"},
    };
    // Calling through the base class checks that the descriptor's names are found by code that
    // knows it only as an entity.
    Kel::Entity const& asEntity = *desc;
    for (auto const& [id, name] : names) {
        SCOPED_TRACE(id);
        EXPECT_EQ(asEntity.attributeString(id), name);
    }
}

TEST_F(VandDescTest, HashMapMembership) {
    Kel::HashMap<Desc> map;
    Ptr<Desc> b = descNew("chip1", device);
    Ptr<Desc> c = descNew("chip2", device);
    EXPECT_TRUE(map.insert(desc));
    EXPECT_TRUE(map.insert(b));
    EXPECT_TRUE(map.insert(c));
    // The key is the name, so a different object called "chip1" is turned away. The temporary is
    // then released, and the lookup below still finds the first one.
    EXPECT_FALSE(map.insert(descNew("chip1", device))) << "a name is there once";
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.find("chip0"), desc.ptr());
    EXPECT_EQ(map.find("chip1"), b.ptr());
    EXPECT_EQ(map.find("chip2"), c.ptr());
    // The other reference is the test's own.
    EXPECT_EQ(b->references(), 2u) << "the map holds one reference";

    // The removed descriptor is handed back to the caller, so it would survive even if the map had
    // held the last reference.
    Ptr<Desc> removed = map.remove("chip1");
    EXPECT_EQ(removed, b);
    EXPECT_EQ(map.find("chip1"), nullptr);
    // The link to the next element lives in the descriptor itself, so removal has to clear it or
    // it would go on pointing at an element of the map.
    EXPECT_EQ(b->hashNext_, nullptr);
    std::vector<std::string> walked;
    // The iterator turns false at the end of the map. The order depends on the hash of the names,
    // which is why the comparison ignores it.
    for (auto it = map.begin(); it; ++it) walked.push_back(it->name().c_str());
    EXPECT_THAT(walked, ::testing::UnorderedElementsAre("chip0", "chip2"));

    map.clear();
    // After clear() only the test's own pointers are left, so the map gave back each reference it
    // had taken.
    EXPECT_EQ(desc->references(), 1u);
    EXPECT_EQ(c->references(), 1u);
}

} // namespace
