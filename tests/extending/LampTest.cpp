// The entity type of docs/extending.md, a lamp with two scalars and a
// collection of the chip model's statuses: it registers its catalogue,
// replicates over a Unix socket like the chip model, and answers the
// generic interface.
#include "Lamp.h"

#include "qor/SocketLinkFixture.h"

#include <Kel/Connection>
#include <Kel/GenericIf>
#include <Kel/Mount>
#include <Kel/Transport>
#include <qor/detail/Registration>

#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using Extending::Lamp;
using Extending::Rgb;
using Kel::Ptr;
using Op = Kel::GenericIf::AttributeOp;
namespace Id = Extending::AttrId::Lamp;

// Gives null both when no catalogue has been recorded and when no type bears the full name, so a
// caller has to check before it dereferences.
Kel::CatalogueType const* recorded(std::string const& fullName) {
    Kel::CatalogueRecorder const* c = Kel::recordedCatalogue();
    if (!c)
        return nullptr;
    for (auto const& t : c->types()) {
        if (t.fullName == fullName)
            return &t;
    }
    return nullptr;
}

// Linear search by the attribute's name; null when the type has no such entry.
Kel::CatalogueEntry const* entry(Kel::CatalogueType const& t, char const* name) {
    for (auto const& a : t.attributes) {
        if (a.name == name)
            return &a;
    }
    return nullptr;
}

TEST(Lamp, RegistersItsCatalogue) {
    EXPECT_EQ(Kel::KelType::typeNode("Extending::Lamp"), Lamp::_fwkType());
    Kel::CatalogueType const* t = recorded("Extending::Lamp");
    ASSERT_NE(t, nullptr) << "no Extending::Lamp in the recorded catalogue";
    EXPECT_TRUE(t->isEntity);
    EXPECT_EQ(t->base, Kel::Entity::_fwkType());
    EXPECT_EQ(t->ctorArgNames, std::vector<Kel::String8>{"name"});

    struct Want {
        char const* name;
        Kel::AttributeId id;
        Hardware::Qor::AttrKind kind;
        Kel::KelType const* type;
    };
    // Restates the lists in Lamp.h with literal ids, so renumbering an attribute there fails here.
    // A collection's type is its member's, QorStatus, not the map's, and the list's "owned" is
    // expected as instantiatingCollection.
    Want const want[] = {
        {"brightness", 258, Hardware::Qor::AttrKind::value, Kel::Builtin<unsigned int>::_fwkType()},
        {"tint", 259, Hardware::Qor::AttrKind::value, Kel::typeOfCached<Rgb>()},
        {"statuses", 260, Hardware::Qor::AttrKind::instantiatingCollection,
         Hardware::Qor::QorStatus::_fwkType()},
    };
    for (Want const& w : want) {
        SCOPED_TRACE(w.name);
        Kel::CatalogueEntry const* e = entry(*t, w.name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->id, w.id);
        auto const flags = Hardware::Qor::attrKindFlags(w.kind);
        EXPECT_EQ(e->flags.word0, flags.flags.word0);
        EXPECT_EQ(e->flags.word1, flags.flags.word1);
        // Looks the attribute up by id in the cache and by name in the type; both must give the
        // same one.
        EXPECT_EQ(e->valueType, w.type);
        // Every attribute of the type's own is cached for its adapter.
        EXPECT_EQ(Hardware::Qor::cachedAttr(Lamp::_fwkType(), w.id),
                  Lamp::_fwkType()->attr(Kel::Name(w.name)));
    }
    // Dereferenced without a check: the loop above has already asserted that "statuses" has an
    // entry, and a failed assertion leaves the test.
    EXPECT_EQ(entry(*t, "statuses")->ctorArgNames, std::vector<Kel::String8>{"name"});

    // The library's own types only are in libHwQor's .kel.type.
    auto const& section = Hardware::Qor::detail::chipTypeSection;
    // The length is passed explicitly, so the search does not stop at a zero byte in the section.
    std::string_view const bytes(section.bytes, sizeof section.bytes);
    EXPECT_EQ(bytes.find("Lamp"), std::string_view::npos);
}

// Tells what it is told, in order.
class LampWatch : public Lamp::Notifiee {
public:
    std::vector<std::string> told;
    void onBrightness() override { told.push_back("brightness"); }
    void onTint() override { told.push_back("tint"); }
    // Overrides only the overload that takes a key; the one without arguments keeps its empty
    // body, so it adds nothing to told.
    void onStatuses(Kel::Name key) override { told.push_back("statuses " + key.string().str()); }
};

// A source mount with a lamp and a mirror mount, over a Unix socket in a
// directory of the test's own.
class LampLink {
public:
    // The lamp gets its values and its first status before anything is mounted or connected, so
    // the mirror has to learn them from the initial state rather than from later updates.
    LampLink() {
        lamp->brightnessIs(40);
        lamp->tintIs(Rgb(0x336699));
        lamp->statusesIs("chip0")->cmdSuccessInc(2);
        source = Kel::Mount::mountNew(nullptr, {});
        source->entityIs(lamp);
        mirrorDir = Kel::Dir::dirNew("mirror");
        mirror = Kel::Mount::mountNew(mirrorDir, {});

        // The listener must exist before the connect, which would otherwise find no socket at the
        // path. The connect can then finish before accept is called, so one thread can do both.
        listener_ = Kel::unixListenerNew(dir_.path() + "/socket");
        Ptr<Kel::Transport> mirrorEnd = Kel::unixConnect(dir_.path() + "/socket");
        Ptr<Kel::Transport> sourceEnd;
        // Up to 500 tries, each waiting at most 10 ms for the listener to become readable: about 5
        // seconds before giving up.
        for (int i = 0; i < 500 && !sourceEnd; ++i) {
            sourceEnd = listener_->accept();
            pollfd p{listener_->fd(), POLLIN, 0};
            if (!sourceEnd)
                ::poll(&p, 1, 10);
        }
        if (!sourceEnd)
            throw std::runtime_error("the listener accepted nothing");
        sourceConn = Kel::Connection::connectionNew(sourceEnd, options(true));
        mirrorConn = Kel::Connection::connectionNew(mirrorEnd, options(false));
        source->connectionIs(sourceConn);
        mirror->connectionIs(mirrorConn);
    }
    // Closes both connections, then detaches them from the mounts. The last passes of the loop
    // give work still queued by that a chance to run while the members exist.
    ~LampLink() {
        for (auto const& c : {sourceConn, mirrorConn})
            c->close("the test is over");
        source->connectionIs(nullptr);
        mirror->connectionIs(nullptr);
        listener_->close();
        for (int i = 0; i < 4; ++i)
            Kel::ActivityConfig::current()->runOnce(0);
    }

    // One loop drives both ends, so neither side makes progress unless a test calls this.
    bool run(std::function<bool()> const& done) {
        return SocketLink::runUntil(done, {Kel::ActivityConfig::current()});
    }
    // Null while the mirror's directory has no lamp0, or if the entity there is not a Lamp;
    // callers wait for it before using it.
    Ptr<Lamp> replica() const { return Ptr<Lamp>(dynamic_cast<Lamp*>(mirrorDir->entity("lamp0"))); }

    Ptr<Lamp> lamp = Extending::lampFactory("lamp0");
    Ptr<Kel::Mount> source, mirror;
    Ptr<Kel::Dir> mirrorDir;
    Ptr<Kel::Connection> sourceConn, mirrorConn;

private:
    // The ends take opposite roles, and the mirror gets an id space of its own because both live
    // in one process.
    static Kel::Connection::Options options(bool ofSource) {
        Kel::Connection::Options o;
        o.role = ofSource ? Kel::NboAttrLog::Wire::Role::acceptor
                          : Kel::NboAttrLog::Wire::Role::initiator;
        o.name = ofSource ? "source" : "mirror";
        if (!ofSource)
            o.idSpace = SocketLink::mirrorIdSpace();
        return o;
    }

    // Declared before listener_, so it is destroyed after it and the directory outlasts the
    // listener.
    SocketLink::PrivateDir dir_;
    Ptr<Kel::Listener> listener_;
};

TEST(Lamp, ReplicatesOverASocket) {
    LampLink link;
    // The replica can appear before its status does, so both are awaited; the null check comes
    // first to guard the count.
    ASSERT_TRUE(link.run([&] { return link.replica() && link.replica()->statusesCount() == 1; }))
        << "no replica of the lamp and its status";
    Ptr<Lamp> copy = link.replica();
    EXPECT_EQ(copy->brightness(), 40u);
    EXPECT_EQ(copy->tint(), Rgb(0x336699));
    ASSERT_NE(copy->statuses("chip0"), nullptr);
    // Awaited, not compared at once: the counter may arrive after the member that holds it.
    EXPECT_TRUE(link.run([&] { return copy->statuses("chip0")->cmdSuccess() == 2u; }));
    EXPECT_EQ(copy->statuses("chip0")->parent(), copy.ptr());

    // Attached only once the initial state has arrived, so told holds just the changes made below,
    // not the 40 or chip0.
    Ptr<LampWatch> watch = new LampWatch;
    watch->reactTo(copy);
    link.lamp->brightnessIs(75);
    link.lamp->tintIs(Rgb(0x00ff00));
    link.lamp->newStatuses("chip1");
    link.lamp->statusesNotify("chip1");
    // Brightness is not part of the wait: it was written before the tint and the status, so it is
    // expected to be there once they are.
    EXPECT_TRUE(
        link.run([&] { return copy->statusesCount() == 2 && copy->tint() == Rgb(0x00ff00); }));
    EXPECT_EQ(copy->brightness(), 75u);
    EXPECT_NE(copy->statuses("chip1"), nullptr);
    // Compares the whole list, so a repeated, missing or reordered notification fails.
    EXPECT_EQ(watch->told, (std::vector<std::string>{"brightness", "tint", "statuses chip1"}));

    // Takes the count from 2 to 1, leaving chip1.
    link.lamp->statusesDel("chip0");
    EXPECT_TRUE(link.run([&] { return copy->statusesCount() == 1; }));
    EXPECT_EQ(copy->statuses("chip0"), nullptr);
    watch->reactTo(nullptr);
}

TEST(Lamp, AnswersTheGenericInterface) {
    Ptr<Lamp> lamp = Extending::lampFactory("lamp1");
    Ptr<LampWatch> watch = new LampWatch;
    watch->reactTo(lamp);
    Ptr<Kel::GenericIf> g = Kel::KelType::genericIf(lamp.ptr(), false);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->attributeId("brightness"), Id::brightness);
    EXPECT_EQ(g->attributeId("tint"), Id::tint);
    EXPECT_EQ(g->attributeId("statuses"), Id::statuses);

    // Shortens a generic call to attribute, operation, index and value. Gets and counts use the
    // returned value; the scalar sets below ignore it.
    auto op = [&](Kel::AttributeId id, std::int32_t opId, Ptr<Kel::GenericIf const> const& index,
                  Ptr<Kel::GenericIf> const& value) {
        return g->attributeOp(Op{id, opId}, index, value);
    };
    // Nothing has been set yet, so this is the default from the lamp's attribute list.
    EXPECT_EQ(Kel::nativeValue<unsigned int>(*op(Id::brightness, Op::opGet, nullptr, nullptr)),
              100u);
    op(Id::brightness, Op::opSet, nullptr, Kel::genericValue(7u, false));
    // The value is parsed from its text form, quotes included: '#010203' becomes Rgb(0x010203),
    // and the get below must print the same text.
    op(Id::tint, Op::opSet, nullptr,
       Kel::typeOfCached<Rgb>()->genericIf(Kel::String8("'#010203'"), false));
    EXPECT_EQ(lamp->brightness(), 7u);
    EXPECT_EQ(lamp->tint(), Rgb(0x010203));
    EXPECT_EQ(op(Id::tint, Op::opGet, nullptr, nullptr)->strRep().str(), "'#010203'");

    // A member made from a generic list of its constructor's arguments.
    Ptr<Kel::GenericIf> made =
        op(Id::statuses, Op::opSet, nullptr,
           Kel::GenericIf::List_::listNew({Kel::genericValue(Kel::Name("chip9"), false)}));
    // Setting the collection with no index makes a member and returns it; its key, chip9, comes
    // from the argument list.
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(Kel::nativeValue<unsigned int>(*op(Id::statuses, Op::opCount, nullptr, nullptr)), 1u);
    // No statusesNotify is called here, unlike in the socket test: the generic set alone must
    // announce the member.
    EXPECT_EQ(watch->told, (std::vector<std::string>{"brightness", "tint", "statuses chip9"}))
        << "every generic write goes through the mutator";

    std::vector<std::string> walked;
    // Walks the collection through a const view until the iterator is null, and reads each key
    // back as a Name.
    for (auto it = Ptr<Kel::GenericIf const>(g)->attributeIteratorConst(Id::statuses); it.nonNull();
         ++it) {
        walked.push_back(Kel::nativeValue<Kel::Name>(*it.key()).string().str());
    }
    EXPECT_EQ(walked, std::vector<std::string>{"chip9"});
    watch->reactTo(nullptr);
}

} // namespace
