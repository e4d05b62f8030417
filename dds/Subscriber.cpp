// Replicas of a model published on DDS (dds/Subscriber).
#include <dds/Subscriber>

#include "Samples.h"
#include "Wakeup.h"
#include "Writes.h"

#include <qor/HwQor>

#include <hardware/Fru>
#include <hardware/Gpio>
#include <hardware/Smbus>

#include <Kel/GenericIf>
#include <Kel/Strep>
#include <Kel/Type>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <unordered_set>

namespace Hardware::Qor::Dds {

namespace {

namespace Q = Hardware::Qor;
using Op = Kel::GenericIf::AttributeOp;

// A sample that is wrong in itself (not one that waits for another): it is
// refused whole, nothing of it applied.
class Refusal : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A null string from C becomes empty here, since building a std::string from a null pointer is
// undefined.
std::string text(char const* s) { return s ? s : ""; }

// The entity at path (as the source's uriPath() wrote it) in dir; null if
// nothing is there yet. A path that does not read is refused.
Kel::Entity* resolveIn(Kel::Dir& dir, std::string const& path) {
    std::vector<Kel::Name> steps;
    // A readable path has an odd number of steps: a top-level name, then pairs of collection and
    // member name. "a/b/c" has three steps and is accepted; "a/b" has two, so it names a
    // collection without a member and is refused.
    if (!Kel::entityPathSegments(path, steps) || steps.empty() || steps.size() % 2 == 0)
        throw Refusal("not an entity path: '" + path + "'");
    Kel::Entity* e = dir.entity(steps[0]);
    // With the five steps a/b/c/d/e, i is 1 and then 3: member c of b in a, then member e of d in
    // that. The walk stops at the first entity that is not there, and the caller sees null, which
    // it takes as a reason to wait rather than to refuse.
    for (std::size_t i = 1; e && i + 1 < steps.size(); i += 2)
        e = e->memberNamed(steps[i], steps[i + 1]);
    return e;
}

// The top-level types a model can hold, made by name.
struct TopType {
    // The type is held as a function, so _fwkType() runs when a sample is matched against the
    // table, not while static data is being initialised.
    Kel::KelType const* (*type)();
    Kel::Ptr<Kel::Entity> (*make)(Kel::Name);
};
template <class T> Kel::KelType const* typeOf() { return T::_fwkType(); }
// applyEntity searches this table for a top-level entity it must make. A type that is absent here
// is refused, unless an entity of that same type already stands at the path.
TopType const topTypes[] = {
    {typeOf<Q::CellConfig>,
     [](Kel::Name n) -> Kel::Ptr<Kel::Entity> { return Q::cellConfigFactory(n); }},
    {typeOf<Q::CellStatus>,
     [](Kel::Name n) -> Kel::Ptr<Kel::Entity> { return Q::cellStatusFactory(n); }},
    {typeOf<Q::AllConfigDir>,
     [](Kel::Name n) -> Kel::Ptr<Kel::Entity> { return Q::allConfigDirFactory(n); }},
    {typeOf<Q::AllStatusDir>,
     [](Kel::Name n) -> Kel::Ptr<Kel::Entity> { return Q::allStatusDirFactory(n); }},
    {typeOf<Hardware::SmbusDevice>,
     [](Kel::Name n) -> Kel::Ptr<Kel::Entity> { return Hardware::SmbusDevice::smbusDeviceNew(n); }},
    {typeOf<Fru::Gpo>, [](Kel::Name n) -> Kel::Ptr<Kel::Entity> { return Fru::Gpo::gpoNew(n); }},
    {typeOf<Hardware::Gpio::PinConfig>,
     [](Kel::Name n) -> Kel::Ptr<Kel::Entity> {
         return Hardware::Gpio::PinConfig::pinConfigNew(n);
     }},
};

// The strings are owned copies, because a sample that waits in ModelRec::pending is applied long
// after the C struct it was read from. args holds one constructor argument per line, values one
// "name=text" per line.
struct EntitySample {
    std::string model, path, type, args, values;
};
struct DirEntrySample {
    std::string model, dir, collection, name, target;
};

// Whether the sample applied, or waits for another.
enum class Applied { done, waits };

} // namespace

class Subscriber::Impl {
  public:
    Impl(Subscriber& self, Participant& p, Kel::Ptr<Kel::Dir> const& replicas, Options const& o,
         Kel::ActivityConfig* loop)
        : self_(self), options_(o), topics_(p, o.partition, o.deadline), loop_(loop),
          replicas_(replicas),
          wakeup_(loop, [this] { take(); }) {
        // The readers are made in the body, once wakeup_ exists, because each is given its
        // listener. For the same reason readers_ is declared after wakeup_, so that it is
        // destroyed first.
        for (Topic t : stateTopics)
            readers_[static_cast<unsigned>(t)] = topics_.readerNew(t, wakeup_.listener());
        // What came before the listener was there.
        wakeup_.poke();
    }

    // The arrays are indexed by the numeric value of a Topic. Closures in pending keep the address
    // of their record; that holds because a std::map never moves its nodes and no code here erases
    // a model.
    struct ModelRec {
        Model m;
        bool manifest = false;
        bool writerLost = false;
        // The instance counts the manifest announced. updateState compares them with the sizes of
        // the alive sets.
        unsigned expected[4] = {0, 0, 0, 0};
        // Keys of the instances whose samples were applied. A key can be here and in pending at
        // once, when an applied instance has a newer sample that still waits.
        std::unordered_set<std::string> alive[4];
        // Samples that wait for what they refer to, by instance key.
        std::map<std::string, std::function<Applied()>> pending;
        // Statuses that missed their deadline, until they are written again.
        std::set<std::string> overdue;
    };

    void take();
    State state() const;
    std::string reason() const;

    Subscriber& self_;
    Options options_;
    Topics topics_;
    Kel::ActivityConfig* loop_;
    Kel::Ptr<Kel::Dir> replicas_;
    Wakeup wakeup_;
    Handle readers_[4];
    std::unique_ptr<WriteClient> writes_;
    std::map<std::string, ModelRec> models_;
    // The overall state last reported through onState, kept only to notice a change; state()
    // computes the current one from the models.
    State state_ = State::idle;
    std::uint64_t taken_ = 0, refused_ = 0;
    std::string lastRefusal_;

  private:
    ModelRec* modelOf(std::string const& name);
    void takeTopic(Topic t);
    template <class F> void offer(ModelRec& m, Topic t, std::string const& key, F&& f);
    template <class F> void gone(ModelRec& m, Topic t, std::string const& key, F&& f);
    void retryPending(ModelRec& m);
    void takeDeadlines();
    void updateState(ModelRec& m);
    void refuse(std::string const& why);

    Applied applyEntity(ModelRec& m, EntitySample const& s);
    void disposeEntity(ModelRec& m, std::string const& path);
    template <class E> Applied applyChip(ModelRec& m, typename Traits<E>::Sample const& s);
    template <class E>
    void disposeChip(ModelRec& m, std::string const& cell, std::string const& name);
    Applied applyDirEntry(ModelRec& m, DirEntrySample const& s);
    void disposeDirEntry(ModelRec& m, std::string const& dir, std::string const& collection,
                         std::string const& name);
};

Subscriber::Impl::ModelRec* Subscriber::Impl::modelOf(std::string const& name) {
    // Without allModels, samples of another model are passed over: the callers stop at null, and
    // no record is made and no refusal counted.
    if (!options_.allModels && name != options_.model)
        return nullptr;
    auto [it, added] = models_.try_emplace(name);
    if (added) {
        it->second.m.name = name;
        // With allModels, each model gets a directory of its own name under replicas_; otherwise
        // its entities go straight into replicas_. Paths in samples are resolved from m.dir in
        // both cases, so the code that applies them need not know which it is.
        if (options_.allModels) {
            Kel::Ptr<Kel::Dir> d = Kel::Dir::dirNew(Kel::Name(name));
            replicas_->entryIs(d);
            it->second.m.dir = d;
        } else {
            it->second.m.dir = replicas_;
        }
    }
    return &it->second;
}

void Subscriber::Impl::refuse(std::string const& why) {
    ++refused_;
    lastRefusal_ = why;
}

// f applies a sample: now if it can, or once what it refers to has come. A
// newer sample of the same instance replaces a waiting one. Only a sample
// that waits is kept (a copy in the pending map), so the common case costs
// no allocation.
template <class F>
void Subscriber::Impl::offer(ModelRec& m, Topic t, std::string const& key, F&& f) {
    // The older waiting sample goes first, whatever becomes of the newer one. Left in place, it
    // would later overwrite newer values, and emplace would not replace it.
    if (!m.pending.empty())
        m.pending.erase(key);
    // f is moved into the closure only after it has returned waits, so its captured sample is
    // still whole. It must therefore leave its sample unchanged and apply nothing before it
    // returns waits, as it will be run again from the start.
    try {
        if (f() == Applied::done) {
            m.alive[static_cast<unsigned>(t)].insert(key);
            return;
        }
        m.pending.emplace(key, [&m, t, key, f = std::forward<F>(f)]() mutable {
            Applied a = f();
            if (a == Applied::done)
                m.alive[static_cast<unsigned>(t)].insert(key);
            return a;
        });
    } catch (std::exception const& e) {
        refuse(e.what());
    }
}

// Undoes an instance that was disposed of. The key leaves alive before f runs, so the count is
// right even if f throws.
template <class F>
void Subscriber::Impl::gone(ModelRec& m, Topic t, std::string const& key, F&& f) {
    m.pending.erase(key);
    // An instance that only waited, or was refused, never reached the replicas, so there is
    // nothing to remove.
    if (!m.alive[static_cast<unsigned>(t)].erase(key))
        return;
    try {
        f();
    } catch (std::exception const& e) {
        refuse(e.what());
    }
}

void Subscriber::Impl::retryPending(ModelRec& m) {
    // Each pass applies what the previous one made possible.
    bool progress = true;
    // If a waits for b, b waits for c, and c can now be applied, the first pass applies c, the
    // second b and the third a, as the map is walked in key order. Each further pass needs at
    // least one entry removed by the last, so the loop ends even when samples refer to each other
    // in a circle.
    while (progress && !m.pending.empty()) {
        progress = false;
        for (auto it = m.pending.begin(); it != m.pending.end();) {
            Applied a;
            try {
                a = it->second();
            } catch (std::exception const& e) {
                // A sample can turn out wrong only once its references exist. It is dropped like
                // an applied one, but its key does not enter alive, since the closure adds that
                // only after f returns done.
                refuse(e.what());
                a = Applied::done;
            }
            if (a == Applied::done) {
                it = m.pending.erase(it);
                progress = true;
            } else {
                ++it;
            }
        }
    }
}

// --- entities -----------------------------------------------------------------------

namespace {

// The model's manifest: "Qor_Entity=N Qor_QorConfig=N ..."; false if it
// does not read.
bool readManifest(std::string const& args, unsigned (&expected)[4]) {
    // The counts are gathered apart, so a manifest that does not read leaves the expected counts
    // of the previous one in place.
    unsigned got[4] = {0, 0, 0, 0};
    std::istringstream in(args);
    std::string item;
    unsigned seen = 0;
    while (in >> item) {
        auto eq = item.find('=');
        if (eq == std::string::npos)
            return false;
        std::string const name = item.substr(0, eq);
        std::string const n = item.substr(eq + 1);
        // Digits only, and at most nine of them: 999999999 still fits a 32-bit unsigned, so
        // neither stoul nor the cast can overflow.
        if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos)
            return false;
        for (unsigned i = 0; i < stateTopics.size(); ++i) {
            if (name == topicName(stateTopics[i])) {
                got[static_cast<unsigned>(stateTopics[i])] = static_cast<unsigned>(std::stoul(n));
                ++seen;
            }
        }
    }
    // Names that match no state topic were ignored above, but a manifest with too few known counts
    // is refused. Empty args end here too, with seen at 0.
    if (seen != stateTopics.size())
        return false;
    for (unsigned i = 0; i < 4; ++i)
        expected[i] = got[i];
    return true;
}

// Keeps empty lines: "a\n" gives "a" and "", and an empty string gives one empty line. Callers to
// whom an empty string means no lines must test for it first, as valuesFor does.
std::vector<std::string> lines(std::string const& s) {
    std::vector<std::string> r;
    std::string::size_type at = 0;
    while (at <= s.size()) {
        auto nl = s.find('\n', at);
        if (nl == std::string::npos)
            nl = s.size();
        r.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return r;
}

using Values = std::vector<std::pair<Kel::AttributeId, Kel::Ptr<Kel::GenericIf>>>;

// The values of an entity's sample ("name=text" lines), read for its type:
// one that names no scalar attribute of it, or does not read, refuses the
// whole sample.
Values valuesFor(Kel::KelType const& type, EntitySample const& s) {
    Values r;
    if (s.values.empty())
        return r;
    for (std::string const& line : lines(s.values)) {
        // Only the first '=' separates, so the text may contain more of them: "x=a=b" sets x to
        // "a=b".
        auto eq = line.find('=');
        Kel::KelAttr const* a =
            eq == std::string::npos ? nullptr : type.attr(Kel::Name(line.substr(0, eq)));
        // Collections, entity references and constants are not set through values. They come by
        // other ways: members and directory entries as samples of their own, constructor arguments
        // in args.
        if (!a || a->isCollection() || a->isEntityReference() || a->isConstant() ||
            !a->valueType())
            throw Refusal("'" + s.path + "': " + type.fullName().str() +
                          " has no value to set in '" + line + "'");
        try {
            r.emplace_back(a->id(), a->valueType()->genericIf(Kel::String8(line.substr(eq + 1)),
                                                              false));
        } catch (std::exception const& e) {
            // The parser's message is wrapped with the path and the attribute, so that
            // lastRefusal() tells which value of which entity did not read.
            throw Refusal("'" + s.path + "' " + a->name().string().str() + ": " + e.what());
        }
    }
    return r;
}

// Sets each value through the type's generic interface. The ids must come from the type of e,
// which is why callers read the values with valuesFor for that type first.
void valuesIs(Kel::Entity& e, Values const& values) {
    if (values.empty())
        return;
    Kel::Ptr<Kel::GenericIf> g = Kel::KelType::genericIf(&e, false);
    for (auto const& [id, v] : values)
        g->attributeOp(Op{id, Op::opSet}, nullptr, v);
}

// The entity a generic value stands for (null for none, or a value).
Kel::Entity const* entityOf(Kel::GenericIf const* v) {
    auto const* ge = dynamic_cast<Kel::GenericIfEntity const*>(v);
    return ge ? ge->entityPtr() : nullptr;
}

} // namespace

// Handles two shapes of path: one step for a top-level entity, three for a member of a collection
// of one. All text is read before the model is touched, so that a refusal or a wait leaves it as
// it was.
Applied Subscriber::Impl::applyEntity(ModelRec& m, EntitySample const& s) {
    std::vector<Kel::Name> steps;
    if (!Kel::entityPathSegments(s.path, steps) || (steps.size() != 1 && steps.size() != 3))
        throw Refusal("not the path of a top-level entity or of a member: '" + s.path + "'");
    Kel::Dir& dir = *m.m.dir;
    if (steps.size() == 1) {
        Kel::Entity* e = dir.entity(steps[0]);
        // An entity of the right type is updated in place, so references to it stay good. One of
        // another type is not reused: the code below makes a new entity under the same name.
        if (e && e->fwkType()->fullName().view() == s.type) {
            valuesIs(*e, valuesFor(*e->fwkType(), s));
            return Applied::done;
        }
        for (TopType const& t : topTypes) {
            if (t.type()->fullName().view() == s.type) {
                // The order matters: the values are read before anything is made, and set before
                // the entity enters the directory. A refusal thus leaves the directory alone, and
                // whoever watches it finds the new entity with its values already there.
                Values const values = valuesFor(*t.type(), s);
                Kel::Ptr<Kel::Entity> made = t.make(steps[0]);
                valuesIs(*made, values);
                dir.entryIs(made);
                return Applied::done;
            }
        }
        throw Refusal("no type '" + s.type + "' to make '" + s.path + "' with");
    }
    // A member of an instantiating collection, made from its arguments.
    Kel::Entity* parent = dir.entity(steps[0]);
    // DDS gives no order between instances, so a member can arrive before its parent. It waits,
    // and retryPending tries it again.
    if (!parent)
        return Applied::waits;
    Kel::KelAttr const* a = parent->fwkType()->attr(steps[1]);
    // Only collections that make their members from arguments belong here. Those that merely list
    // existing entities are filled by applyDirEntry, which makes the opposite test.
    if (!a || !a->isCollection() || !a->instantiates())
        throw Refusal("'" + s.path + "': " + parent->fwkType()->fullName().str() +
                      " makes no members in '" + steps[1].string().str() + "'");
    // Arguments are matched to the constructor's by position, one line each, so the number of
    // lines must agree exactly.
    std::vector<std::string> items = lines(s.args);
    auto const& types = a->ctorArgTypes();
    if (items.size() != types.size())
        throw Refusal("'" + s.path + "': " + std::to_string(items.size()) + " arguments for " +
                      std::to_string(types.size()));
    Kel::GenericIf::List list;
    for (std::size_t i = 0; i < items.size(); ++i) {
        Kel::KelType const* t = Kel::KelType::typeNode(types[i]);
        if (!t)
            throw Refusal("no type object named " + types[i].str());
        std::string const& item = items[i];
        // For an argument of entity type, "&" followed by a path refers to an entity of the same
        // model, and "&null" to none. The type is tested as well, so a plain text value that
        // starts with "&" is still read as a value.
        if (t->isEntity() && item.starts_with("&")) {
            if (item == "&null") {
                list.push_back(nullptr);
                continue;
            }
            Kel::String8 path = Kel::strepToValue(Kel::String8(item.substr(1)),
                                                  static_cast<Kel::String8*>(nullptr));
            Kel::Entity* e = resolveIn(dir, path.str());
            // Leaving halfway is harmless: up to here only the local list was filled, and the next
            // try builds it afresh.
            if (!e)
                return Applied::waits;
            list.push_back(Kel::KelType::genericIf(e, false));
            continue;
        }
        list.push_back(t->genericIf(Kel::String8(item), false));
    }
    Kel::KelType const* memberType = Kel::KelType::typeNode(Kel::String8(s.type));
    if (!memberType || !memberType->isEntity())
        throw Refusal("no type '" + s.type + "' to make '" + s.path + "' with");
    Values const values = valuesFor(*memberType, s);
    // A member made with the same entities (a descriptor of the same
    // device) is the same member: what else changed is set through its own
    // mutators, as on the source, where it changed in place.
    Kel::Entity* member = parent->memberNamed(steps[1], steps[2]);
    // To be kept, the member must have exactly the type named by the sample and hold the same
    // entities as the new arguments. Plain values do not count in this comparison, since they can
    // be changed afterwards.
    bool same = member && member->fwkType() == memberType;
    Kel::Ptr<Kel::GenericIf> mg = same ? Kel::KelType::genericIf(member, false) : nullptr;
    auto const& names = a->ctorArgNames();
    for (std::size_t i = 0; same && i < list.size(); ++i) {
        Kel::KelType const* t = Kel::KelType::typeNode(types[i]);
        // Entities are compared by identity, not by path or content. Two null references compare
        // equal, so an argument of "&null" matches an attribute that holds none.
        if (t->isEntity())
            same = entityOf(mg->attributeOp(Op{mg->attributeId(names[i]), Op::opGet}, nullptr,
                                            nullptr)
                                .ptr()) == entityOf(list[i].ptr());
    }
    if (same) {
        // Only what differs (its name, for one, is no value to set).
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Entity arguments were just found equal, so only plain values are left to compare, by
            // their text form.
            if (Kel::KelType::typeNode(types[i])->isEntity())
                continue;
            Kel::AttributeId const id = mg->attributeId(names[i]);
            Kel::Ptr<Kel::GenericIf> now = mg->attributeOp(Op{id, Op::opGet}, nullptr, nullptr);
            if (!now || now->strRep() != list[i]->strRep())
                mg->attributeOp(Op{id, Op::opSet}, nullptr, list[i]);
        }
    } else {
        // Setting the collection with the whole argument list makes the member. It is then looked
        // up by name, because the values that are not constructor arguments still have to be set
        // on it.
        Kel::Ptr<Kel::GenericIf> g = Kel::KelType::genericIf(parent, false);
        g->attributeOp(Op{a->id(), Op::opSet}, nullptr,
                       Kel::GenericIf::List_::listNew(std::move(list)));
        member = parent->memberNamed(steps[1], steps[2]);
    }
    if (member)
        valuesIs(*member, values);
    return Applied::done;
}

// Reached through gone(), so only for a path that was applied. If the parent of a member has
// already left the directory, there is nothing to delete.
void Subscriber::Impl::disposeEntity(ModelRec& m, std::string const& path) {
    std::vector<Kel::Name> steps;
    if (!Kel::entityPathSegments(path, steps))
        return;
    Kel::Dir& dir = *m.m.dir;
    if (steps.size() == 1) {
        dir.entryDel(steps[0]);
    } else if (steps.size() == 3) {
        if (Kel::Entity* parent = dir.entity(steps[0])) {
            Kel::Ptr<Kel::GenericIf> g = Kel::KelType::genericIf(parent, false);
            g->attributeOp(Op{g->attributeId(steps[1].string()), Op::opDel},
                           Kel::GenericValue<Kel::Name>::valueNew(steps[2]), nullptr);
        }
    }
}

// --- chips ----------------------------------------------------------------------------

namespace {

// What differs between the two kinds of chip: the cell type that holds them, how they are made,
// and whether a descriptor is part of that. applyChip and disposeChip are written once against
// this interface.
template <class E> struct CellOf;
template <> struct CellOf<Q::QorConfig> {
    using Cell = Q::CellConfig;
    template <class S>
    static Kel::Ptr<Q::QorConfig> member(Cell& c, S const& s,
                                         Kel::Ptr<Hardware::VandDesc> const& vd) {
        Kel::Ptr<Q::QorConfig> e = c.qorConfig(Kel::Name(s.name));
        if (e && e->vandDesc() != vd) {
            // Made with another descriptor: the new one replaces it.
            c.qorConfigDel(Kel::Name(s.name));
            e = nullptr;
        }
        return e ? e : Kel::Ptr<Q::QorConfig>(c.qorConfigIs(Kel::Name(s.name), vd).ptr());
    }
    static void del(Cell& c, Kel::Name const& n) { c.qorConfigDel(n); }
    // Asked for a chip at the top of the model, where no cell collection decides on reuse. A
    // different descriptor means a new chip, as in member() above.
    static bool sameArgs(Q::QorConfig const& e, Kel::Ptr<Hardware::VandDesc> const& vd) {
        return e.vandDesc() == vd;
    }
    static Kel::Ptr<Q::QorConfig> make(Kel::Name n, Kel::Ptr<Hardware::VandDesc> const& vd) {
        return new Q::QorConfig(std::move(n), vd);
    }
};
template <> struct CellOf<Q::QorStatus> {
    using Cell = Q::CellStatus;
    template <class S>
    static Kel::Ptr<Q::QorStatus> member(Cell& c, S const& s, Kel::Ptr<Hardware::VandDesc> const&) {
        return Kel::Ptr<Q::QorStatus>(c.qorStatusIs(Kel::Name(s.name)).ptr());
    }
    static void del(Cell& c, Kel::Name const& n) { c.qorStatusDel(n); }
    static bool sameArgs(Q::QorStatus const&, Kel::Ptr<Hardware::VandDesc> const&) { return true; }
    static Kel::Ptr<Q::QorStatus> make(Kel::Name n, Kel::Ptr<Hardware::VandDesc> const&) {
        return new Q::QorStatus(std::move(n));
    }
};

// The descriptor a chip is made with (QorConfig only).
template <class S> auto ctorDescriptor(S const& s, int) -> decltype(s.vandDesc, std::string()) {
    return s.vandDesc;
}
// The fallback for samples without a vandDesc member. Callers pass 0, an int, so the overload
// above wins whenever it compiles; without the member it drops out and this one takes the 0 as a
// long. The empty path it returns then resolves to a null descriptor.
template <class S> std::string ctorDescriptor(S const&, long) { return {}; }

} // namespace

template <class E>
Applied Subscriber::Impl::applyChip(ModelRec& m, typename Traits<E>::Sample const& s) {
    Kel::Dir& dir = *m.m.dir;
    typename CellOf<E>::Cell* cell = nullptr;
    // An empty cell path means a chip at the top of the model, so cell stays null.
    if (!s.cell.empty()) {
        Kel::Entity* cellEntity = resolveIn(dir, s.cell);
        if (!cellEntity)
            return Applied::waits;
        cell = dynamic_cast<typename CellOf<E>::Cell*>(cellEntity);
        // Waiting is for entities that are not there yet. One that is there with the wrong type is
        // an error of the sample, so it is refused.
        if (!cell)
            throw Refusal("'" + s.cell + "' is no " +
                          CellOf<E>::Cell::_fwkType()->fullName().str());
    }
    // What the sample refers to must be there before anything is applied.
    auto resolve = [&]<class T>(std::string const& path, Kel::Ptr<T>& out) {
        // An empty path is a null reference and counts as resolved; returning false here would
        // make a sample without that reference wait for ever.
        if (path.empty()) {
            out = nullptr;
            return true;
        }
        Kel::Entity* e = resolveIn(dir, path);
        if (!e)
            return false;
        auto* t = dynamic_cast<T*>(e);
        if (!t)
            throw Refusal("'" + path + "' is no " + T::_fwkType()->fullName().str());
        out = Kel::Ptr<T>(t);
        return true;
    };
    Kel::Ptr<Hardware::VandDesc> vd;
    // All references are checked before the chip is made or replaced. Otherwise a sample that has
    // to wait could already have removed a chip made with another descriptor, or left a new one
    // without its values.
    if (!resolve(ctorDescriptor(s, 0), vd) || !Traits<E>::resolves(s, resolve))
        return Applied::waits;
    Kel::Ptr<E> e;
    if (cell) {
        e = CellOf<E>::member(*cell, s, vd);
    } else {
        // A chip at the top of the model.
        Kel::Name const n(s.name);
        // The cast gives null when the name is free and also when an entity of another type holds
        // it. In both cases a new chip is made and entered under the name.
        e = Kel::Ptr<E>(dynamic_cast<E*>(dir.entity(n)));
        if (!e || !CellOf<E>::sameArgs(*e, vd)) {
            e = CellOf<E>::make(n, vd);
            dir.entryIs(e);
        }
    }
    // apply() resolves the references once more for itself. Its result is not needed, as
    // resolves() has just found them all.
    Traits<E>::apply(*e, s, resolve);
    return Applied::done;
}

template <class E>
void Subscriber::Impl::disposeChip(ModelRec& m, std::string const& cellPath,
                                   std::string const& name) {
    if (cellPath.empty()) {
        m.m.dir->entryDel(Kel::Name(name));
        return;
    }
    // If the cell is already gone, c is null, the cast yields null as well, and nothing is
    // deleted.
    Kel::Entity* c = resolveIn(*m.m.dir, cellPath);
    if (auto* cell = dynamic_cast<typename CellOf<E>::Cell*>(c))
        CellOf<E>::del(*cell, Kel::Name(name));
}

// --- directory entries --------------------------------------------------------------

Applied Subscriber::Impl::applyDirEntry(ModelRec& m, DirEntrySample const& s) {
    Kel::Dir& dir = *m.m.dir;
    Kel::Entity* d = resolveIn(dir, s.dir);
    Kel::Entity* target = resolveIn(dir, s.target);
    // An entry links two existing entities, so it waits until both the directory and the target
    // are there.
    if (!d || !target)
        return Applied::waits;
    Kel::KelAttr const* a = d->fwkType()->attr(Kel::Name(s.collection));
    if (!a || !a->isCollection() || a->instantiates())
        throw Refusal("'" + s.dir + "' has no directory collection '" + s.collection + "'");
    Kel::Ptr<Kel::GenericIf> g = Kel::KelType::genericIf(d, false);
    // Only the target is handed to the collection. The sample's name serves for the instance key
    // and for the later delete.
    g->attributeOp(Op{a->id(), Op::opSet}, nullptr, Kel::KelType::genericIf(target, false));
    return Applied::done;
}

void Subscriber::Impl::disposeDirEntry(ModelRec& m, std::string const& dirPath,
                                       std::string const& collection, std::string const& name) {
    Kel::Entity* d = resolveIn(*m.m.dir, dirPath);
    if (!d)
        return;
    Kel::Ptr<Kel::GenericIf> g = Kel::KelType::genericIf(d, false);
    g->attributeOp(Op{g->attributeId(Kel::String8(collection)), Op::opDel},
                   Kel::GenericValue<Kel::Name>::valueNew(Kel::Name(name)), nullptr);
}

// --- taking -------------------------------------------------------------------------------

void Subscriber::Impl::takeTopic(Topic t) {
    takeEach(readers_[static_cast<unsigned>(t)].get(), [&](void* sample,
                                                           dds_sample_info_t const& info) {
        // Counts each sample handed over, including those of other models, those without data and
        // those refused later.
        ++taken_;
        // The instance's state counts, not only the sample's: a dispose
        // that comes while the last value is still unread leaves that
        // value, marked disposed, and no sample of its own.
        bool const disposed = info.instance_state == DDS_IST_NOT_ALIVE_DISPOSED;
        bool const noWriters = info.instance_state == DDS_IST_NOT_ALIVE_NO_WRITERS;
        // No data and an instance that is still alive: there is nothing to apply and nothing to
        // undo.
        if (!info.valid_data && !disposed && !noWriters)
            return;
        // The try is inside the loop over samples, so a refused one is counted and the rest are
        // still taken.
        try {
            switch (t) {
            case Topic::entity: {
                auto const& c = *static_cast<Qor_Entity const*>(sample);
                ModelRec* m = modelOf(text(c.model));
                if (!m)
                    break;
                EntitySample s{text(c.model), text(c.path), text(c.type), text(c.args),
                               text(c.values)};
                // An entity sample with an empty path stands for the model itself, not for an
                // entity in it. It is never offered or counted as alive.
                if (s.path.empty()) {
                    // The manifest: the model's writer is there, or lost.
                    if (info.valid_data) {
                        if (!readManifest(s.args, m->expected))
                            throw Refusal("a manifest that does not read: '" + s.args + "'");
                        m->manifest = true;
                    }
                    // Set from each manifest sample, so a manifest from a writer that is back
                    // clears it again.
                    m->writerLost = noWriters || disposed;
                    break;
                }
                // An instance left without writers but not disposed of is kept with its last
                // values. The loss shows in the model's state, through the manifest, not by
                // entities vanishing.
                if (disposed)
                    gone(*m, t, s.path, [this, m, p = s.path] { disposeEntity(*m, p); });
                else if (info.valid_data) {
                    // The key is copied out because the closure takes s by move.
                    std::string key = s.path;
                    offer(*m, t, key, [this, m, s = std::move(s)] { return applyEntity(*m, s); });
                }
                break;
            }
// One case per typed topic. For cell "c", a collection q and name "n" the key is "c/q/n"; without
// a cell it is "/n". takeDeadlines builds the same key for statuses, and the two must agree, or an
// overdue status would never be struck off. Only data or a dispose strikes it off, not the loss of
// its writers.
#define HWQOR_DDS_TAKE_TYPED(Type, ATTRS, collection)                                              \
    case Topic::collection: {                                                                      \
        auto const& c = *static_cast<Traits<Q::Type>::C const*>(sample);                           \
        ModelRec* m = modelOf(text(c.model));                                                      \
        if (!m)                                                                                    \
            break;                                                                                 \
        Traits<Q::Type>::Sample s;                                                                 \
        Traits<Q::Type>::fromC(s, c);                                                              \
        std::string key = (s.cell.empty() ? std::string() : s.cell + "/" #collection) + "/" +      \
                          Kel::pathSegment(s.name).str();                                          \
        if (!m->overdue.empty() && (info.valid_data || disposed))                                  \
            m->overdue.erase(key);                                                                 \
        if (disposed)                                                                              \
            gone(*m, t, key, [this, m, s] { disposeChip<Q::Type>(*m, s.cell, s.name); });          \
        else if (info.valid_data)                                                                  \
            offer(*m, t, key, [this, m, s = std::move(s)] { return applyChip<Q::Type>(*m, s); });  \
        break;                                                                                     \
    }
                HWQOR_DDS_TYPED_TOPICS(HWQOR_DDS_TAKE_TYPED)
#undef HWQOR_DDS_TAKE_TYPED
            case Topic::dirEntry: {
                auto const& c = *static_cast<Qor_DirEntry const*>(sample);
                ModelRec* m = modelOf(text(c.model));
                if (!m)
                    break;
                DirEntrySample s{text(c.model), text(c.dir), text(c.collection), text(c.name),
                                 text(c.target)};
                std::string key = s.dir + "/" + s.collection + "/" + Kel::pathSegment(s.name).str();
                if (disposed)
                    gone(*m, t, key,
                         [this, m, s] { disposeDirEntry(*m, s.dir, s.collection, s.name); });
                else if (info.valid_data)
                    offer(*m, t, key, [this, m, s = std::move(s)] { return applyDirEntry(*m, s); });
                break;
            }
            default:
                break;
            }
        } catch (std::exception const& e) {
            refuse(e.what());
        }
    });
}

void Subscriber::Impl::updateState(ModelRec& m) {
    State s = State::syncing;
    std::string reason;
    // The order gives the precedence: a lost writer hides missed deadlines, and both hide whether
    // the model is complete.
    if (m.writerLost) {
        s = State::stale;
        reason = "dds: model '" + m.m.name + "' lost its writer";
    } else if (!m.overdue.empty()) {
        s = State::stale;
        reason = "dds: model '" + m.m.name + "' missed the deadline of " +
                 std::to_string(options_.deadline.count()) + " ms: " + *m.overdue.begin();
        // With three overdue keys the reason names the first in sort order and adds "and 2 more".
        if (m.overdue.size() > 1)
            reason += " and " + std::to_string(m.overdue.size() - 1) + " more";
    } else if (m.manifest && m.pending.empty()) {
        bool all = true;
        // Live needs the manifest, no waiting samples, and exactly the announced count on each
        // topic. With 3 entities expected and 2 applied the model stays syncing, and so it does
        // after a refused sample, which is not counted as alive.
        for (Topic t : stateTopics)
            all = all &&
                  m.alive[static_cast<unsigned>(t)].size() == m.expected[static_cast<unsigned>(t)];
        if (all)
            s = State::live;
    }
    // onModelState is called only when the state or the reason changed, although this runs for
    // each model on every take().
    if (s == m.m.state && reason == m.m.reason)
        return;
    m.m.state = s;
    m.m.reason = reason;
    if (self_.onModelState)
        self_.onModelState(m.m);
}

// Statuses whose deadline passed: their models are stale until they are
// written again.
void Subscriber::Impl::takeDeadlines() {
    for (auto const& [reader, handle] : wakeup_.deadlinesMissed()) {
        Qor_QorStatus key{};
        // DDS reports a missed deadline by instance handle; the key fields are needed to find the
        // model and the chip. If the handle no longer yields a key, the report is dropped.
        if (dds_instance_get_key(reader, handle, &key) < 0)
            continue;
        if (ModelRec* m = modelOf(text(key.model))) {
            std::string const cell = text(key.cell);
            m->overdue.insert((cell.empty() ? std::string() : cell + "/qorStatus") + "/" +
                              Kel::pathSegment(text(key.name)).str());
        }
        // Frees the strings DDS allocated for the key. The struct itself is on the stack, hence
        // only the contents.
        dds_sample_free(&key, &Qor_QorStatus_desc, DDS_FREE_CONTENTS);
    }
}

// All topics are read before anything is retried, so a sample can find what came on another topic
// in the same round. States are worked out last, from what is then applied.
void Subscriber::Impl::take() {
    for (Topic t : stateTopics)
        takeTopic(t);
    if (options_.deadline.count() > 0)
        takeDeadlines();
    for (auto& [name, m] : models_) {
        retryPending(m);
        updateState(m);
    }
    State const now = state();
    if (now != state_) {
        state_ = now;
        if (self_.onState)
            self_.onState(now);
    }
}

// One stale model makes the whole stale, and live needs all of them live: live with syncing gives
// syncing, live with stale gives stale. No model at all is idle.
Subscriber::State Subscriber::Impl::state() const {
    if (models_.empty())
        return State::idle;
    bool allLive = true, anyStale = false;
    for (auto const& [n, m] : models_) {
        allLive = allLive && m.m.state == State::live;
        anyStale = anyStale || m.m.state == State::stale;
    }
    return anyStale ? State::stale : allLive ? State::live : State::syncing;
}

std::string Subscriber::Impl::reason() const {
    std::string r;
    for (auto const& [n, m] : models_) {
        if (!m.m.reason.empty())
            r += (r.empty() ? "" : "; ") + m.m.reason;
    }
    return r;
}

// --- the facade ----------------------------------------------------------------------------

Subscriber::Subscriber(Participant& p, Kel::Ptr<Kel::Dir> const& replicas, Options const& o,
                       Kel::ActivityConfig* loop)
    : impl_(std::make_unique<Impl>(*this, p, replicas, o, loop)) {}

// Defined here, where Impl is complete, as the unique_ptr needs the full type to delete it.
Subscriber::~Subscriber() = default;

Subscriber::State Subscriber::state() const { return impl_->state(); }
std::string Subscriber::reason() const { return impl_->reason(); }

std::vector<Subscriber::Model> Subscriber::models() const {
    std::vector<Model> r;
    for (auto const& [n, m] : impl_->models_)
        r.push_back(m.m);
    return r;
}

// The client for writes is made on first use, here or in writeRequest, so a subscriber that only
// reads never has one.
bool Subscriber::writesAnswered() {
    if (!impl_->writes_)
        impl_->writes_ = std::make_unique<WriteClient>(impl_->topics_, impl_->loop_);
    return impl_->writes_->hasService();
}

std::uint64_t Subscriber::writeRequest(std::string const& model, std::string const& path,
                                       std::string const& attribute, std::string const& value) {
    if (!impl_->writes_)
        impl_->writes_ = std::make_unique<WriteClient>(impl_->topics_, impl_->loop_);
    return impl_->writes_->request(model, path, attribute, value);
}

// False means no result is known for seq, and applied and message are left untouched. True means
// it was answered, not that it succeeded: applied tells that.
bool Subscriber::writeResult(std::uint64_t seq, bool& applied, std::string& message) const {
    if (!impl_->writes_)
        return false;
    auto r = impl_->writes_->result(seq);
    if (!r)
        return false;
    applied = r->applied;
    message = r->message;
    return true;
}

Kel::Ptr<Kel::Dir> const& Subscriber::replicas() const { return impl_->replicas_; }
std::uint64_t Subscriber::samplesTaken() const { return impl_->taken_; }
std::uint64_t Subscriber::samplesRefused() const { return impl_->refused_; }
std::string const& Subscriber::lastRefusal() const { return impl_->lastRefusal_; }

// Samples that wait for a reference, over all models. While a model has some, it cannot become
// live.
std::size_t Subscriber::pending() const {
    std::size_t n = 0;
    for (auto const& [k, m] : impl_->models_)
        n += m.pending.size();
    return n;
}

void Subscriber::take() { impl_->take(); }

// The switch has no default, so a compiler can warn about a state added later without a name. The
// empty string is for values outside the enum.
char const* stateName(Subscriber::State s) {
    switch (s) {
    case Subscriber::State::idle:
        return "idle";
    case Subscriber::State::syncing:
        return "syncing";
    case Subscriber::State::live:
        return "live";
    case Subscriber::State::stale:
        return "stale";
    }
    return "";
}

} // namespace Hardware::Qor::Dds
