// A model test of the attribute log's collections: a generator drives a
// random sequence of operations on a source model (two cells, their
// descriptors, configurations and statuses, the two directories listing some
// of them; creations, removals, scalar changes, listings, whole collections
// cleared, a reader that stalls, a connection that drops and comes back) from
// a seed, over a real Unix-socket connection. At each quiescent point (the
// source's flow-outs idle, a barrier answered by the mirror) the mirror's
// whole model, read through the generic interface, equals the source's.
//
// QOR_MODEL_SEED and QOR_MODEL_OPS give another seed and count, for longer
// runs (QOR_MODEL_DEBUG=1 prints what the generator did); a failure prints
// the seed, the step and the first difference.
#include "ModelSnapshot.h"
#include "SocketLinkFixture.h"

#include <Kel/Entity>
#include <Kel/GenericIf>
#include <Kel/Strep>
#include <Kel/Type>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using Kel::Ptr;
using SocketLink::Link;
namespace Q = Hardware::Qor;

// The whole model as text, and the first difference of two.
using namespace ModelSnapshot;

// --- the source's model and the generator ------------------------------------------------

std::uint64_t envNumber(char const* name, std::uint64_t fallback) {
    // An unset and an empty variable both give the fallback. Base 0 lets the text choose its
    // radix, so 0x10 reads as 16 and 010 as 8; text that starts with no number reads as 0, not as
    // the fallback.
    char const* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 0);
}

// One engine feeds each random choice of a run, so what a seed does depends on the order of the
// draws. Adding, removing or moving a draw anywhere changes what the same seed does from there on,
// and a seed noted from an earlier failure then no longer leads to it.
class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}
    std::uint64_t next() { return rng_(); }
    // With n of 0 it returns 0 and draws nothing, which avoids a division by zero; the result is
    // then no valid index, so a container indexed with it must not be empty.
    std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(rng_() % n) : 0; }
    // The draw lies in 0 to 99, so chance(20) is true for 0 to 19, chance(0) is false for each
    // draw and chance(100) true for each.
    bool chance(unsigned percent) { return below(100) < percent; }

    // The branch is chosen at compile time from the attribute's type, so the setter macros below
    // need no list of types. A type that matches no branch before the last two must be
    // constructible from a std::uint8_t.
    template <class T>
    T value() {
        if constexpr (std::is_same_v<T, bool>) {
            return below(2) == 1;
        } else if constexpr (std::is_same_v<T, unsigned int>) {
            // Small values collide often: a value stored again is no change.
            return below(4) == 0 ? static_cast<unsigned>(rng_()) : static_cast<unsigned>(below(8));
        } else if constexpr (std::is_same_v<T, double>) {
            // NaN is unequal even to itself, so a plain == would take a NaN stored a second time
            // for a change. The default case gives eighths from 0 to 124.875, which a double holds
            // exactly.
            switch (below(6)) {
            case 0: return std::nan("");
            case 1: return 0.0;
            case 2: return -1.5;
            default: return static_cast<double>(below(1000)) / 8.0;
            }
        } else if constexpr (std::is_same_v<T, Hardware::SmbusAddrSize>) {
            return static_cast<Hardware::SmbusAddrSize>(below(3));
        } else if constexpr (std::is_same_v<T, Hardware::SmbusDelay>) {
            static constexpr Hardware::SmbusDelay all[] = {
                Hardware::SmbusDelay::delay0us, Hardware::SmbusDelay::delay10us, Hardware::SmbusDelay::delay50us,
                Hardware::SmbusDelay::delay100us, Hardware::SmbusDelay::delay1ms};
            // The value is picked from a list instead of being cast from a number, so nothing
            // depends on how the enumerators are numbered. The bound must stay equal to the length
            // of the list.
            return all[below(5)];
        } else if constexpr (std::is_same_v<T, Hardware::SmbusTimeout>) {
            static constexpr Hardware::SmbusTimeout all[] = {
                Hardware::SmbusTimeout::timeout25ms, Hardware::SmbusTimeout::timeout35ms,
                Hardware::SmbusTimeout::timeout100ms, Hardware::SmbusTimeout::timeout1s};
            return all[below(4)];
        } else if constexpr (requires { T::maxValue; }) {
            // Within the contract: the receiver refuses more.
            return T(static_cast<std::uint8_t>(below(T::maxValue + 1u)));
        } else {
            // A type without a maxValue gets the full range of a byte, 0 to 255.
            return T(static_cast<std::uint8_t>(below(256)));
        }
    }

private:
    std::mt19937_64 rng_;
};

// The pools of names are small so that operations keep meeting the same members: a creation often
// finds the name taken, and a removal or change often finds it present. With 12 names the
// configurations are c0 to c11.
constexpr int configNames = 12;
constexpr int vandNames = 6;
constexpr int statusNames = 12;

std::string nameOf(char const* stem, std::size_t i) { return stem + std::to_string(i); }

// The generator adds and removes members of the cell, the status and the two directories. The
// devices, gpos and pins are made once and stay for the whole run, so references and descriptors
// can point at them at any time.
struct Model {
    std::vector<Ptr<Hardware::SmbusDevice>> devices;
    std::vector<Ptr<Fru::Gpo>> gpos;
    std::vector<Ptr<Hardware::Gpio::PinConfig>> pins;
    Ptr<Q::CellConfig> cell = Q::cellConfigFactory("mcell");
    Ptr<Q::CellStatus> status = Q::cellStatusFactory("mstatus");
    Ptr<Q::AllConfigDir> configs = Q::allConfigDirFactory("mconfigs");
    Ptr<Q::AllStatusDir> statuses = Q::allStatusDirFactory("mstatuses");

    Model() {
        for (int i = 0; i < 3; ++i) {
            devices.push_back(Hardware::SmbusDevice::smbusDeviceNew(Kel::Name(nameOf("msmbus", i))));
            gpos.push_back(Fru::Gpo::gpoNew(Kel::Name(nameOf("mgpo", i))));
            pins.push_back(Hardware::Gpio::PinConfig::pinConfigNew(Kel::Name(nameOf("mpin", i))));
        }
    }
    // The directories first: their entries wait for the cells' members.
    std::vector<Ptr<Kel::Entity>> roots() const {
        // The loop bound must match the one in the constructor. compare() walks this list once for
        // both sides, so entry i of the source is held against entry i of the mirror.
        std::vector<Ptr<Kel::Entity>> r{configs, statuses, cell, status};
        for (int i = 0; i < 3; ++i) {
            r.push_back(devices[i]);
            r.push_back(gpos[i]);
            r.push_back(pins[i]);
        }
        return r;
    }
};

using ConfigSetter = std::function<void(Gen&, Model&, Q::QorConfig&)>;
using StatusSetter = std::function<void(Gen&, Q::QorStatus&)>;
using VandSetter = std::function<void(Gen&, SmbusVand::VandDesc&)>;

// A null in one of five calls makes the setters clear references as well as move them. A T other
// than Fru::Gpo is taken to be a PinConfig; a further reference type needs its own branch and its
// own pool.
template <class T>
Ptr<T> pooled(Gen& g, Model& m) {
    if (g.chance(20)) return nullptr;
    if constexpr (std::is_same_v<T, Fru::Gpo>) {
        return m.gpos[g.below(m.gpos.size())];
    } else {
        return m.pins[g.below(m.pins.size())];
    }
}

#define MODEL_CFG_value(name, T) [](Gen& g, Model&, Q::QorConfig& c) { c.name##Is(g.value<T>()); },
#define MODEL_CFG_counter(name, T) MODEL_CFG_value(name, T)
#define MODEL_CFG_reference(name, T) [](Gen& g, Model& m, Q::QorConfig& c) { c.name##Is(pooled<T>(g, m)); },
// Expands to nothing, so rows of this kind put no entry in the setter list.
#define MODEL_CFG_ctorRef(name, T)
#define MODEL_CFG_constant(name, T)
#define MODEL_CFG(name, Cap, id, kind, T, def) MODEL_CFG_##kind(name, T)

#define MODEL_ST_value(name, T) [](Gen& g, Q::QorStatus& s) { s.name##Is(g.value<T>()); },
// A status counter is moved by an increment of 0, 1 or 2 instead of being set, so 0 covers an
// increment that leaves the number as it was.
#define MODEL_ST_counter(name, T) [](Gen& g, Q::QorStatus& s) { s.name##Inc(static_cast<T>(g.below(3))); },
#define MODEL_ST_reference(name, T)
#define MODEL_ST_ctorRef(name, T)
#define MODEL_ST_constant(name, T)
#define MODEL_ST(name, Cap, id, kind, T, def) MODEL_ST_##kind(name, T)

#define MODEL_VD(n, N, id, T, P) [](Gen& g, SmbusVand::VandDesc& v) { v.n##Is(g.value<T>()); },

// Built on the first call and constant afterwards. The number k in a step's text, as in "change
// attribute 3 of c5", is a position in this list; rows that expand to nothing are not counted, so
// it need not be the attribute's id.
std::vector<ConfigSetter> const& configSetters() {
    static std::vector<ConfigSetter> const s{HWQOR_QOR_CONFIG_ATTRS(MODEL_CFG)};
    return s;
}
std::vector<StatusSetter> const& statusSetters() {
    static std::vector<StatusSetter> const s{HWQOR_QOR_STATUS_ATTRS(MODEL_ST)};
    return s;
}
std::vector<VandSetter> const& vandSetters() {
    static std::vector<VandSetter> const s{SMBUSVAND_VANDDESC_SETTINGS(MODEL_VD)};
    return s;
}

// One run: the model, the link, the generator, and a log of the last steps.
class Run {
public:
    Run(std::uint64_t seed, Kel::ActivityConfig* mirrorLoop) : seed_(seed), gen_(seed), link_({}, {}, mirrorLoop) {
        // Small enough that a stalled reader pushes the source into its
        // flow-outs within a few steps.
        link_.limits.capacity = 2 << 10;
        // The roots are entered before the connection is made, so the first comparison in runModel
        // covers a mirror that had to build them from the initial transfer.
        for (auto const& e : model_.roots()) link_.source->entityIs(e);
        // A small send buffer: a stalled reader fills the socket soon.
        link_.connectBySocketpair(1);
    }

    // To repeat a failure, run with the printed seed and with QOR_MODEL_OPS at least as large as
    // the printed step.
    std::string header(std::size_t step) const {
        std::ostringstream o;
        o << "seed " << seed_ << " (QOR_MODEL_SEED=" << seed_ << "), step " << step << "; the last steps:";
        for (auto const& s : recent_) o << "\n  " << s;
        return o.str();
    }

    // Runs the loops until the mirror is live and everything is applied.
    bool quiesce(std::string& why) {
        // The mirror has to be live before settling makes sense, since a fresh connection may
        // still be bringing it up to date. The text in why is written only when the result is
        // false.
        if (!link_.run([&] { return link_.live(); }, std::chrono::seconds(20))) {
            why = "the mirror did not turn live: " + std::string(link_.mirror->reason().c_str());
            return false;
        }
        if (!link_.settle()) {
            why = "the source and mirror did not settle";
            return false;
        }
        return true;
    }

    // Looks up each root's counterpart in the mirror by name. Each snapshot is given the path its
    // roots live under, empty for the source, because the mirror's entities sit below mirrorDir.
    // An empty result means the two are equal.
    std::string compare() const {
        std::vector<Kel::Entity*> src, dst;
        for (auto const& e : model_.roots()) {
            src.push_back(e.ptr());
            dst.push_back(link_.mirrorDir->entity(e->name()));
        }
        Snapshot a = snapshotOf(src, "");
        Snapshot b = snapshotOf(dst, link_.mirrorDir->uriPath().str());
        return firstDifference(a, b);
    }

    // Reports the mirror's first error before the source's, and an empty string when neither has
    // one. Nothing here clears the lists, so an error raised while the reader was stalled still
    // shows at the next quiescent point. The static string keeps the returned reference valid.
    std::string const& errors() const {
        static std::string none;
        if (!link_.mirrorLocalErrors.empty()) return link_.mirrorLocalErrors.front();
        if (!link_.sourceLocalErrors.empty()) return link_.sourceLocalErrors.front();
        return none;
    }

    // One random operation; returns what it did.
    void step() {
        std::string what = operate();
        // Counts by the first two words of the text: "change attribute 3 of c5" is cut at its
        // second space and counted as "change attribute". For "nothing" the inner find returns
        // npos, npos + 1 wraps to 0, the outer find returns npos too, and the whole text is the
        // key.
        ++done_[what.substr(0, what.find(' ', what.find(' ') + 1))];
        // Counts the steps after which the source had no room left to send, so the debug output
        // shows whether the stalls really caused that. The connection is looked at only while it
        // is up.
        if (connected_ && !link_.sourceConn->out()->hasSufficientBuffer()) ++done_["(deferring)"];
        recent_.push_back(what);
        if (recent_.size() > 12) recent_.pop_front();
    }

    bool quiescent() const { return !stalled_ && connected_; }
    // Ends a stall or an outage before its countdown is over, so that the last step of a run can
    // be compared too.
    void endDisruptions() {
        if (stalled_) resume();
        if (!connected_) reconnect();
    }

private:
    // These lookups give null when the name is not in use at the moment, which is common; callers
    // either test for it or, for a configuration's descriptor, use it as "no descriptor".
    Ptr<Q::QorConfig> configAt(std::size_t i) const { return model_.cell->qorConfig(Kel::Name(nameOf("c", i))); }
    Ptr<SmbusVand::VandDesc> vandAt(std::size_t i) const { return model_.cell->vandDesc(Kel::Name(nameOf("v", i))); }
    Ptr<Q::QorStatus> statusAt(std::size_t i) const { return model_.status->qorStatus(Kel::Name(nameOf("s", i))); }

    // Scans the cell's configurations for one that refers to this very object. operate() asks
    // before it removes a descriptor, so no configuration is left pointing at one that the cell
    // has dropped.
    bool vandInUse(SmbusVand::VandDesc const* v) const {
        for (auto it = model_.cell->qorConfigCollection().begin(); it; ++it) {
            if (it->vandDesc().ptr() == v) return true;
        }
        return false;
    }

    void stall() {
        stalled_ = true;
        // operate() tests the count and then lowers it. With 1, the next step finds 1 and does a
        // normal operation, and the step after it finds 0 and resumes. The count wraps below 0 at
        // that point, which is harmless because the next stall sets it afresh.
        stallLeft_ = 1 + gen_.below(100);
    }
    // Only the flag changes; the mirror catches up when runBetween() or quiesce() next runs its
    // loop.
    void resume() { stalled_ = false; }
    // A drop can also hit a stalled reader. The run below then drives the mirror's loop in spite
    // of the stall, and the stall's own countdown goes on afterwards.
    void drop() {
        link_.sourceConn->close("dropped by the model test");
        // The mirror learns of it on its own loop; run both until it has.
        link_.run([&] { return link_.mirror->state() == Kel::Mount::State::stale; }, std::chrono::seconds(10));
        connected_ = false;
        // A count of 0 is allowed and makes the very next step reconnect, unless that step is
        // spent on resuming the reader.
        downLeft_ = gen_.below(20);
    }
    void reconnect() {
        // Draws 0 to 2 go through a listener, 3 to 7 through a socket pair with the same argument
        // as in the constructor, and 8 and 9 through one with 0, so later connections differ in
        // how they are made and buffered.
        std::size_t const how = gen_.below(10);
        if (how < 3) {
            link_.connectByListener();
        } else {
            link_.connectBySocketpair(how < 8 ? 1 : 0);
        }
        connected_ = true;
    }

    std::string operate() {
        // The disruptions run out by themselves.
        if (stalled_ && stallLeft_-- == 0) {
            resume();
            return "resume the reader";
        }
        if (!connected_ && downLeft_-- == 0) {
            reconnect();
            return "reconnect";
        }
        // The bounds below are cumulative, so each operation's weight in percent is its bound less
        // the one before: creating a configuration has 12, removing one 18 - 12 = 6, changing an
        // attribute 36 - 18 = 18. The tests must stay in rising order, and changing one bound also
        // changes the weight of the next operation.
        std::size_t const op = gen_.below(100);
        Model& m = model_;
        if (op < 12) { // create (or re-create with another descriptor) a configuration
            std::size_t i = gen_.below(configNames);
            Kel::Name n(nameOf("c", i));
            Ptr<Hardware::VandDesc> vd;
            // No descriptor results from the 30 percent left over and also when the chosen name is
            // not in use.
            if (gen_.chance(70)) vd = vandAt(gen_.below(vandNames)).ptr();
            Ptr<Q::QorConfig> old = m.cell->qorConfig(n);
            // A configuration takes its descriptor when it is created, so another descriptor means
            // a new object under the same name. The old one leaves the directory before it leaves
            // the cell, and the new one is listed again only if the old one was; otherwise the
            // directory would hold an object the cell no longer has.
            if (old && old->vandDesc() != vd) {
                bool listed = bool(m.configs->qorConfig(n));
                m.configs->qorConfigDel(n);
                m.cell->qorConfigDel(n);
                Ptr<Q::QorConfig> c = m.cell->qorConfigIs(n, vd).ptr();
                if (listed) m.configs->qorConfigIs(c);
                return "re-create " + n.string().str() + " with " + (vd ? vd->name().string().str() : "no descriptor");
            }
            // Also reached when the configuration exists with the same descriptor, which tests a
            // creation that asks for what is already there.
            m.cell->qorConfigIs(n, vd);
            return "create " + n.string().str();
        }
        if (op < 18) { // remove a configuration (and its listing)
            Kel::Name n(nameOf("c", gen_.below(configNames)));
            // The listing goes first, so the directory holds only configurations that are in the
            // cell. Neither call checks that the name is in use, so removing an absent member is
            // tested as well.
            m.configs->qorConfigDel(n);
            m.cell->qorConfigDel(n);
            return "remove " + n.string().str();
        }
        if (op < 36) { // change a configuration's attribute
            Ptr<Q::QorConfig> c = configAt(gen_.below(configNames));
            if (!c) return "change no configuration";
            if (gen_.chance(10)) {
                // A burst: more than a stalled reader's buffer holds.
                for (int i = 0; i < 40; ++i) configSetters()[gen_.below(configSetters().size())](gen_, m, *c);
                return "change many attributes of " + c->name().string().str();
            }
            // The index is drawn separately from the value because the step's text needs it.
            std::size_t k = gen_.below(configSetters().size());
            configSetters()[k](gen_, m, *c);
            return "change attribute " + std::to_string(k) + " of " + c->name().string().str();
        }
        if (op < 42) { // create a descriptor, or update one in place
            std::size_t i = gen_.below(vandNames);
            Kel::Name n(nameOf("v", i));
            Ptr<Hardware::SmbusDevice> dev = m.devices[gen_.below(m.devices.size())];
            Ptr<SmbusVand::VandDesc> old = m.cell->vandDesc(n);
            // An existing descriptor keeps its device and only its other settings are drawn anew,
            // so this call updates it in place. The device drawn above counts only for a new
            // descriptor or when it happens to be the same.
            if (old && old->device() != dev) dev = old->device();
            m.cell->vandDescIs(n, dev, gen_.value<Hardware::PlexaAccelId>(), gen_.value<Hardware::SmbusId>(),
                               gen_.value<Hardware::SmbusDeviceId>(), gen_.value<Hardware::SmbusAddrSize>(),
                               gen_.value<bool>(), gen_.value<Hardware::SmbusDelay>(),
                               gen_.value<Hardware::SmbusDelay>(), gen_.value<bool>(),
                               gen_.value<Hardware::SmbusTimeout>(), gen_.value<Hardware::PlexaAgentId>());
            return (old ? "update descriptor " : "create descriptor ") + n.string().str();
        }
        if (op < 47) { // change a descriptor's setting
            Ptr<SmbusVand::VandDesc> v = vandAt(gen_.below(vandNames));
            if (!v) return "change no descriptor";
            std::size_t k = gen_.below(vandSetters().size());
            vandSetters()[k](gen_, *v);
            return "change setting " + std::to_string(k) + " of " + v->name().string().str();
        }
        if (op < 50) { // remove a descriptor no configuration uses
            // The Ptr keeps the descriptor alive after its removal, so its name can still be read
            // for the text.
            Ptr<SmbusVand::VandDesc> v = vandAt(gen_.below(vandNames));
            if (!v || vandInUse(v.ptr())) return "remove no descriptor";
            m.cell->vandDescDel(v->name());
            return "remove descriptor " + v->name().string().str();
        }
        if (op < 56) { // create a status
            Kel::Name n(nameOf("s", gen_.below(statusNames)));
            m.status->qorStatusIs(n);
            return "create status " + n.string().str();
        }
        if (op < 59) { // remove a status (and its listing)
            Kel::Name n(nameOf("s", gen_.below(statusNames)));
            m.statuses->qorStatusDel(n);
            m.status->qorStatusDel(n);
            return "remove status " + n.string().str();
        }
        if (op < 72) { // change a status
            Ptr<Q::QorStatus> s = statusAt(gen_.below(statusNames));
            if (!s) return "change no status";
            std::size_t k = gen_.below(statusSetters().size());
            statusSetters()[k](gen_, *s);
            return "change attribute " + std::to_string(k) + " of status " + s->name().string().str();
        }
        if (op < 78) { // list or unlist a configuration
            Kel::Name n(nameOf("c", gen_.below(configNames)));
            Ptr<Q::QorConfig> c = m.cell->qorConfig(n);
            // Only a configuration found in the cell is listed. An absent one goes on to the
            // removal below, as do 40 percent of those present, whether they are listed or not.
            if (c && gen_.chance(60)) {
                m.configs->qorConfigIs(c);
                return "list " + n.string().str();
            }
            m.configs->qorConfigDel(n);
            return "unlist " + n.string().str();
        }
        if (op < 84) { // list or unlist a status
            Kel::Name n(nameOf("s", gen_.below(statusNames)));
            Ptr<Q::QorStatus> s = m.status->qorStatus(n);
            if (s && gen_.chance(60)) {
                m.statuses->qorStatusIs(s);
                return "list status " + n.string().str();
            }
            m.statuses->qorStatusDel(n);
            return "unlist status " + n.string().str();
        }
        if (op < 88) { // clear a whole collection
            // Where members are cleared, their directory is cleared first, for the same reason as
            // in the single removals. Descriptors are cleared only when the cell has no
            // configurations, since any of those might refer to one.
            switch (gen_.below(5)) {
            case 0:
                m.configs->qorConfigDelAll();
                return "clear the configuration directory";
            case 1:
                m.statuses->qorStatusDelAll();
                return "clear the status directory";
            case 2:
                m.configs->qorConfigDelAll();
                m.cell->qorConfigDelAll();
                return "clear the configurations";
            case 3:
                m.statuses->qorStatusDelAll();
                m.status->qorStatusDelAll();
                return "clear the statuses";
            default:
                if (m.cell->qorConfigCount() != 0) return "clear no descriptors";
                m.cell->vandDescDelAll();
                return "clear the descriptors";
            }
        }
        // A draw of 88 to 91 that cannot stall falls through: with the reader already stalled on a
        // live connection it drops the connection instead, and with the connection down it does
        // nothing. Draws from 95 up do nothing in any case.
        if (op < 92 && !stalled_ && connected_) {
            stall();
            return "stall the reader for " + std::to_string(stallLeft_) + " steps";
        }
        if (op < 95 && connected_) {
            drop();
            return "drop the connection for " + std::to_string(downLeft_) + " steps";
        }
        return "nothing";
    }

public:
    // Between steps: the source's loop always runs; the mirror's only when
    // it is not stalled.
    void runBetween() {
        // Two rounds give what one loop sent a chance to be handled by the other without waiting
        // for the link to settle; that is left to quiesce(). During a stall only the source
        // advances, so its unsent changes pile up.
        for (int i = 0; i < 2; ++i) {
            Kel::ActivityConfig::current()->runOnce(0);
            if (!stalled_ && link_.loops().size() > 1) link_.loops()[1]->runOnce(0);
        }
    }

private:
public:
    std::map<std::string, int> done_;
    Link& link() { return link_; }

private:
    std::uint64_t seed_;
    Gen gen_;
    Model model_;
    // Declared after model_ and therefore destroyed before it, while the model still holds the
    // entities that were entered into the link.
    Link link_;
    std::deque<std::string> recent_;
    bool stalled_ = false;
    std::size_t stallLeft_ = 0;
    bool connected_ = true;
    std::size_t downLeft_ = 0;
};

void runModel(std::uint64_t seed, std::size_t ops) {
    // Declared before the run so that it outlives the link, which is given a pointer to it.
    Kel::ActivityConfig mirrorLoop;
    Run run(seed, &mirrorLoop);
    std::string why;
    // The ASSERT macros return from the enclosing function, so the first failure ends the run here
    // and later steps cannot bury it. This first check, before any step, shows that the initial
    // transfer alone gives equal models.
    ASSERT_TRUE(run.quiesce(why)) << run.header(0) << "\n" << why;
    std::string diff = run.compare();
    ASSERT_EQ(diff, "") << run.header(0) << "\nfirst difference: " << diff;
    for (std::size_t step = 1; step <= ops; ++step) {
        run.step();
        run.runBetween();
        // Has to come before the test for quiescence, so that a run ending in a stall or an outage
        // still finishes with a comparison.
        if (step == ops) run.endDisruptions();
        // Changes made while the reader is stalled or the connection is down add up unchecked, and
        // are compared together at the next quiescent point.
        if (!run.quiescent()) continue;
        ASSERT_TRUE(run.quiesce(why)) << run.header(step) << "\n" << why;
        diff = run.compare();
        ASSERT_EQ(diff, "") << run.header(step) << "\nfirst difference: " << diff;
        // Checked even though the models are equal, because a refused record need not leave a
        // visible difference.
        ASSERT_EQ(run.errors(), "") << run.header(step) << "\na refused record";
        if (step % 500 == 0 && std::getenv("QOR_MODEL_DEBUG")) {
            for (auto const& [p, a] : snapshotOf({run.link().mirrorDir->entity("mcell")}, "/mirror")) {
                std::printf("%s: %zu attrs\n", p.c_str(), a.size());
            }
        }
    }
    if (std::getenv("QOR_MODEL_DEBUG")) {
        for (auto const& [k, n] : run.done_) std::printf("%6d %s\n", n, k.c_str());
    }
}

// The default seed is fixed, so an ordinary run does the same work each time and a new failure
// points to a change in the code, not to chance.
TEST(AttrLogModel, TheMirrorEqualsTheSourceAtEveryQuiescentPoint) {
    std::uint64_t const seed = envNumber("QOR_MODEL_SEED", 20240611);
    std::size_t const ops = envNumber("QOR_MODEL_OPS", 3000);
    runModel(seed, ops);
}

// The snapshot sees what it must: a difference in a scalar, a member, a
// directory entry or a reference's target is a difference.
TEST(AttrLogModel, TheComparisonSeesEachKindOfDifference) {
    // Two separate models with the same names and no link between them, so what is tested is the
    // comparison itself. If it missed a kind of difference, the model test above could pass on a
    // wrong mirror.
    Model a;
    Model b;
    auto roots = [](Model const& m) {
        std::vector<Kel::Entity*> r;
        for (auto const& e : m.roots()) r.push_back(e.ptr());
        return r;
    };
    auto same = [&] { return firstDifference(snapshotOf(roots(a), ""), snapshotOf(roots(b), "")); };
    for (Model* m : {&a, &b}) {
        m->cell->qorConfigIs("c0", nullptr)->rngBytesIs(5);
        m->configs->qorConfigIs(m->cell->qorConfig("c0"));
        m->status->qorStatusIs("s0");
    }
    // The models must start equal, and all but the last difference are undone and checked again,
    // so each EXPECT_NE sees one difference alone and not the remains of an earlier one.
    ASSERT_EQ(same(), "");
    b.cell->qorConfig("c0")->rngBytesIs(6);
    EXPECT_NE(same(), "") << "a scalar";
    b.cell->qorConfig("c0")->rngBytesIs(5);
    ASSERT_EQ(same(), "");
    b.cell->qorConfig("c0")->resetIs(b.gpos[1]);
    // Both references are set, to targets of different names, so the difference lies in the target
    // and not in one side being null.
    a.cell->qorConfig("c0")->resetIs(a.gpos[2]);
    EXPECT_NE(same(), "") << "a reference's target";
    // The two gpos are distinct objects with the same name, so being equal here also shows that
    // references are not compared by address.
    a.cell->qorConfig("c0")->resetIs(a.gpos[1]);
    ASSERT_EQ(same(), "");
    // Only the listing goes; the configuration stays in the cell, so the difference must come from
    // the directory.
    b.configs->qorConfigDel("c0");
    EXPECT_NE(same(), "") << "a directory entry";
    b.configs->qorConfigIs(b.cell->qorConfig("c0"));
    ASSERT_EQ(same(), "");
    b.status->qorStatusIs("s1");
    EXPECT_NE(same(), "") << "a member";
}

} // namespace
