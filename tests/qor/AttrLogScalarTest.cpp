// The scalar records of QorConfig and QorStatus, driven by the catalogue:
// the header and value of every attribute's record, the replica following
// each change (NaN, -0.0, 0, 2^32-1, null and non-null references), the
// full replay's order, and the attributes that are never sent.
#include "AttrLogFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace AttrLogTest;

// Flattens all seven header fields into one string, so a single EXPECT_EQ compares the whole
// header and a failure prints both sides in full.
std::string headerText(MsgHeader const& h) {
    std::ostringstream os;
    // The braces widen the flag to a number; a std::uint8_t streamed as it is would print as a
    // character.
    os << "(" << h.entityId.low << "," << h.entityId.high << "," << h.attrId << ","
       << unsigned{h.lengthFlag} << "," << h.payloadLength << "," << h.auxAttrId << ","
       << unsigned{h.extraFlag} << ")";
    return os.str();
}

// Builds the expected header from the id, the attribute and the framing pair (length flag, payload
// length). The auxiliary id and extra flag keep MsgHeader's defaults, so a record that sets either
// to something else fails the comparison.
std::string headerText(EntityId id, AttributeId attr, std::pair<std::uint8_t, std::uint32_t> f) {
    MsgHeader h;
    h.entityId = id;
    h.attrId = attr;
    h.lengthFlag = f.first;
    h.payloadLength = f.second;
    return headerText(h);
}

// The values a round trip sends, each a change from the one before.
std::vector<Value> valuesFor(ScalarCase const& c, ChipWorld& w, Value const& current) {
    switch (c.wire) {
    case Wire::boolean: {
        // Flags travel in the Value as a std::uint32_t. Starting from true this gives false, then
        // true: two changes that end where the attribute began.
        bool now = std::get<std::uint32_t>(current) != 0;
        return {toValue(!now), toValue(now)};
    }
    case Wire::u32:
        return {toValue(std::numeric_limits<unsigned int>::max()), toValue(0u), toValue(7u)};
    case Wire::seconds:
        // Since -0.0 == 0.0, the NaN stands between them; sent directly after 0.0, -0.0 would not
        // count as a change under ==.
        return {toValue(0.0), toValue(std::numeric_limits<double>::quiet_NaN()), toValue(-0.0),
                toValue(1e300)};
    case Wire::reference: {
        auto [a, b] = c.targets(w);
        return {Value(a), Value(static_cast<Kel::Entity*>(nullptr)), Value(b)};
    }
    case Wire::none: break;
    }
    return {};
}

// Tries the number alternatives first, so the final std::get can only meet an entity pointer. The
// sign is spelled out to tell -0.0 from 0.0 in a failure message.
std::string valueText(Value const& v) {
    std::ostringstream os;
    if (auto const* u = std::get_if<std::uint32_t>(&v)) os << *u;
    else if (auto const* d = std::get_if<double>(&v)) os << *d << (std::signbit(*d) ? " (neg)" : "");
    else if (Kel::Entity* e = std::get<Kel::Entity*>(v)) os << "&" << e->name().string();
    else os << "&null";
    return os.str();
}

// The type prefix keeps the names distinct when both classes have an attribute of the same name;
// gtest rejects duplicates.
std::string caseName(::testing::TestParamInfo<ScalarCase> const& info) {
    return info.param.type + "_" + info.param.name;
}

class ScalarRecords : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarRecords, EachChangeIsOneRecordWithItsValueAndTheReplicaFollows) {
    ScalarCase const& c = GetParam();
    ChipWorld w;
    w.mountAll();
    Kel::Entity* src = c.entity(w);
    EntityId const id = w.idOf(*src);
    // Both ends know an entity by the same id, so the source's id finds its replica on side b.
    Ptr<Kel::Entity> rep(w.link.b.d->entity(id));
    ASSERT_TRUE(rep);
    auto const framing = framingOf(c.wire);

    for (Value const& v : valuesFor(c, w, c.get(*src))) {
        SCOPED_TRACE("value " + valueText(v));
        // Marks the tap's position before the change, so the records of the mount and of earlier
        // values are not counted.
        std::size_t from = w.link.tap.sent.size();
        c.set(*src, v);
        w.link.deliver();
        std::vector<Sent> sent = w.link.sentFor(id, from);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(headerText(sent[0].h), headerText(id, c.id, framing));
        // Reads go through a copy, and each takes its value off the front; atEnd below then shows
        // whether anything is left over.
        Payload p = sent[0].payload;
        switch (c.wire) {
        case Wire::boolean: EXPECT_EQ(toValue(p.boolean()), v); break;
        case Wire::u32: EXPECT_EQ(toValue(p.u32()), v); break;
        case Wire::seconds: EXPECT_TRUE(sameValue(toValue(p.seconds()), v)); break;
        case Wire::reference: {
            Kel::Entity* target = std::get<Kel::Entity*>(v);
            // A null reference is sent as id 0.
            EXPECT_EQ(p.u64(), target ? w.idOf(*target).value() : 0u);
            break;
        }
        case Wire::none: break;
        }
        EXPECT_TRUE(p.atEnd()) << "one value, nothing after it";
        // gtest evaluates the streamed message only on failure, so front() is never called on an
        // empty list.
        EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();

        Value got = c.get(*rep);
        if (c.wire == Wire::reference) {
            Kel::Entity* target = std::get<Kel::Entity*>(v);
            Kel::Entity* want = target ? w.link.b.d->entity(w.idOf(*target)) : nullptr;
            // Without this check a missing replica would make want null, and a replica wrongly
            // left at null would pass.
            ASSERT_TRUE(!target || want) << "the target's replica exists";
            EXPECT_EQ(std::get<Kel::Entity*>(got), want);
        } else {
            // A plain == would fail for the NaN, which is unequal to itself.
            EXPECT_TRUE(sameValue(got, v)) << "replica has " << valueText(got);
        }
    }
}

std::vector<ScalarCase> replicatedCases() {
    std::vector<ScalarCase> r = replicatedOf("QorConfig");
    for (auto const& c : replicatedOf("QorStatus")) r.push_back(c);
    return r;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, ScalarRecords, ::testing::ValuesIn(replicatedCases()), caseName);

// --- the full replay ----------------------------------------------------------------

struct Replay : ::testing::Test {
    ChipWorld w;
    void SetUp() override { w.mountAll(); }

    std::vector<AttributeId> attrsSentFor(Kel::Entity const& e) {
        std::vector<AttributeId> r;
        for (Sent const& s : w.link.sentFor(w.idOf(e))) r.push_back(s.h.attrId);
        return r;
    }
};

TEST_F(Replay, SendsIsNondestructingThenEveryReplicatedScalarInIdOrderThenSyncDone) {
    for (std::string type : {"QorConfig", "QorStatus"}) {
        SCOPED_TRACE(type);
        Kel::Entity& e = type == "QorConfig" ? static_cast<Kel::Entity&>(*w.cfg) : *w.st;
        std::vector<AttributeId> want = {Kel::Entity::isNondestructingId};
        for (auto const& c : replicatedOf(type)) want.push_back(c.id);
        want.push_back(Kel::NboAttrLog::Wire::syncModeAttrId);
        // Whole vectors are compared, so a missing, extra, repeated or misplaced record fails.
        EXPECT_EQ(attrsSentFor(e), want);
    }
}

TEST_F(Replay, NeverSendsConstantsOrTheConstructorReference) {
    // 272 is a constant of QorConfig, but QorStatus's currentRngVerifyFails.
    for (auto const& c : scalarCases()) {
        if (c.replicated) continue;
        SCOPED_TRACE(c.type + "." + c.name);
        Kel::Entity& e = c.type == "QorConfig" ? static_cast<Kel::Entity&>(*w.cfg) : *w.st;
        auto sent = attrsSentFor(e);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), c.id), 0);
        // A doNotification for it does nothing either.
        std::size_t before = w.link.a.out->records();
        // Calls the adapter directly, bypassing any mutator, and watches the Out's record counter.
        w.adapterOf(e)->doNotification(c.id, nullptr);
        EXPECT_EQ(w.link.a.out->records(), before);
    }
    auto st = attrsSentFor(*w.st);
    EXPECT_EQ(std::count(st.begin(), st.end(), 272), 1) << "QorStatus's 272 is sent";
}

TEST_F(Replay, TheReplicaHasEveryValueOfTheSource) {
    // Runs over the unreplicated cases too: constants and the constructor reference must match
    // although no record carries them.
    for (auto const& c : scalarCases()) {
        SCOPED_TRACE(c.type + "." + c.name);
        Kel::Entity* src = c.entity(w);
        Ptr<Kel::Entity> rep(w.link.b.d->entity(w.idOf(*src)));
        ASSERT_TRUE(rep);
        Value s = c.get(*src), r = c.get(*rep);
        if (c.wire == Wire::reference) {
            Kel::Entity* t = std::get<Kel::Entity*>(s);
            EXPECT_EQ(std::get<Kel::Entity*>(r), t ? w.link.b.d->entity(w.idOf(*t)) : nullptr);
        } else {
            EXPECT_TRUE(sameValue(s, r));
        }
    }
    EXPECT_TRUE(w.link.refused.empty()) << w.link.refused.front();
}

} // namespace
