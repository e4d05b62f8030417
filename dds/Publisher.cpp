// A model published on DDS (dds/Publisher).
#include <dds/Publisher>

#include "Samples.h"
#include "Wakeup.h"
#include "Writes.h"

#include <qor/HwQor>

#include <Kel/GenericIf>
#include <Kel/Type>

#include <poll.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Hardware::Qor::Dds {

namespace {

namespace Q = Hardware::Qor;

std::string segment(Kel::Name const& n) { return Kel::pathSegment(n.string().view()).str(); }

// The key of a disposed instance, kept until it is unregistered.
struct Gone {
    Topic topic;
    std::string key; // of the instance map
    std::string k1, k2, k3;
    Kel::ActivityConfig::Clock::time_point forgetAt;
};

} // namespace

class Publisher::Impl : public Kel::ActivityConfig::Task {
  public:
    Impl(Participant& p, Options const& o, Kel::ActivityConfig* loop);
    ~Impl();

    // One instance of the model on DDS, by path (a typed chip or an entity),
    // or by directory/collection/name (a directory's entry).
    struct Instance {
        Topic topic;
        Kel::Ptr<Kel::Entity> entity; // chips and entities
        std::string k1, k2, k3;       // the keys after model, by topic
        std::string type, args;       // entity
        std::string values;           // entity: its own scalar attributes
        Kel::KelAttr const* collection = nullptr; // entity: the one that made it
        std::string target;           // directory entry
        Kel::Ptr<Kel::PtrInterface::NotifieeConst> watch;
        Kel::Ptr<Kel::GenericIf> generic; // what watch reacts to, if generic
        bool dirty = false;
    };

    void entityIs(Kel::Ptr<Kel::Entity> const& e);
    void memberChanged(Kel::Entity& container, char const* collection, Kel::Name const& key);
    void dirty(std::string const& key);
    void flush();
    void unregisterAll();
    void republish();
    void handleTask() override { flush(); }
    // The path of e at the mirrors: its place in the model, or, for an
    // entity outside the published roots that one of them refers to, "/"
    // and its name (where a log mirror puts it too).
    std::string pathOf(Kel::Entity const* e) const;

    Options options_;
    Topics topics_;
    Kel::ActivityConfig* loop_;
    Handle writers_[4];
    std::unordered_map<std::string, Instance> instances_;
    std::vector<std::string> dirty_;
    std::vector<Gone> disposing_;
    std::deque<Gone> forgetting_;
    Kel::ActivityConfig::TimerId forgetTimer_ = 0;
    std::vector<Kel::Ptr<Kel::Entity>> roots_;
    std::unordered_set<Kel::Entity const*> rootSet_;
    // Entities outside the roots that published ones refer to, published
    // at the top of the model: their paths there.
    std::unordered_map<Kel::Entity const*, std::string> outside_;
    std::vector<Kel::Entity*> refs_; // scratch
    Kel::ActivityConfig::TimerId refreshTimer_ = 0;
    unsigned counts_[4] = {0, 0, 0, 0};
    std::string manifestWritten_;
    std::uint64_t samples_ = 0, flushes_ = 0;
    bool suspended_ = false;
    std::unique_ptr<WriteService> writes_;

  private:
    dds_entity_t writer(Topic t) const { return writers_[static_cast<unsigned>(t)].get(); }
    void writeInstance(Instance const& i);
    void writeManifest();
    template <class F> void withKeys(Gone const& g, F&& f);
    void dispose(Gone const& g);
    void forgetDue();
    Instance& instanceIs(std::string const& key, Topic t);
    void remove(std::string const& key);
    template <class E> void watchChip(std::string const& key, E& e);
    void watchEntity(std::string const& key, Instance& i);
    void entityTextIs(Instance& i);
    void publishHeld(Kel::Entity& e);
    bool published(Kel::Entity const* e) const;
    void publishReferenced();
    void refresh();
};

// --- reactors -------------------------------------------------------------------

namespace {

using Impl = Publisher::Impl;

// A chip's reactor: every attribute callback marks its instance dirty.
#define HWQOR_DDS_MARK(name, Cap, id, kind, T, def) HWQOR_DDS_MARK_##kind(Cap)
#define HWQOR_DDS_MARK_value(Cap)                                                                  \
    void on##Cap() override { impl_->dirty(key_); }
#define HWQOR_DDS_MARK_counter(Cap) HWQOR_DDS_MARK_value(Cap)
#define HWQOR_DDS_MARK_reference(Cap) HWQOR_DDS_MARK_value(Cap)
#define HWQOR_DDS_MARK_ctorRef(Cap)
#define HWQOR_DDS_MARK_constant(Cap)

template <class E> class ChipWatch;
#define HWQOR_DDS_CHIP_WATCH(Type, ATTRS, collection)                                              \
    template <> class ChipWatch<Q::Type> : public Q::Type::Notifiee {                              \
      public:                                                                                      \
        static Kel::Ptr<ChipWatch> watchNew(Impl* impl, std::string key) {                         \
            return new ChipWatch(impl, std::move(key));                                            \
        }                                                                                          \
        ATTRS(HWQOR_DDS_MARK)                                                                      \
      private:                                                                                     \
        ChipWatch(Impl* impl, std::string key) : impl_(impl), key_(std::move(key)) {}              \
        Impl* impl_;                                                                               \
        std::string key_;                                                                          \
    };
HWQOR_DDS_TYPED_TOPICS(HWQOR_DDS_CHIP_WATCH)

// A container's or directory's reactor: a member came, went or changed.
#define HWQOR_DDS_MEMBER_CB(name, Cap, id, kind, Member)                                           \
    using Base::on##Cap;                                                                           \
    void on##Cap(Kel::Name n) override { impl_->memberChanged(*this->notifier(), #name, n); }
#define HWQOR_DDS_CONTAINER_WATCH(Cls, COLLECTIONS)                                                \
    class Cls##Watch : public Q::Cls::Notifiee {                                                   \
        using Base = Q::Cls::Notifiee;                                                             \
                                                                                                   \
      public:                                                                                      \
        static Kel::Ptr<Cls##Watch> watchNew(Impl* impl) { return new Cls##Watch(impl); }          \
        COLLECTIONS(HWQOR_DDS_MEMBER_CB)                                                           \
      private:                                                                                     \
        explicit Cls##Watch(Impl* impl) : impl_(impl) {}                                           \
        Impl* impl_;                                                                               \
    };
HWQOR_DDS_CONTAINER_WATCH(CellConfig, HWQOR_CELL_CONFIG_COLLECTIONS)
HWQOR_DDS_CONTAINER_WATCH(CellStatus, HWQOR_CELL_STATUS_COLLECTIONS)
HWQOR_DDS_CONTAINER_WATCH(AllConfigDir, HWQOR_ALL_CONFIG_DIR_COLLECTIONS)
HWQOR_DDS_CONTAINER_WATCH(AllStatusDir, HWQOR_ALL_STATUS_DIR_COLLECTIONS)

// An entity's reactor through its generic interface: any change of its
// attributes marks its instance dirty (a descriptor's settings changed in
// place; its cell tells no one of that).
class GenericWatch : public Kel::GenericIf::Notifiee {
  public:
    static Kel::Ptr<GenericWatch> watchNew(Impl* impl, std::string key) {
        return new GenericWatch(impl, std::move(key));
    }
    void onGenericAttribute(Kel::AttributeId, Kel::Ptr<Kel::GenericIf const> const&) override;
    void onGenericNotification() override;

  private:
    GenericWatch(Impl* impl, std::string key) : impl_(impl), key_(std::move(key)) {}
    Impl* impl_;
    std::string key_;
};

Kel::Ptr<Kel::GenericIf> valueOf(Kel::GenericIf& g, Kel::AttributeId id) {
    return g.attributeOp(Kel::GenericIf::AttributeOp{id, Kel::GenericIf::AttributeOp::opGet},
                         nullptr, nullptr);
}

// A value in its text form; an entity as "&" and its path at the mirrors.
template <class PathOf> std::string textOf(Kel::GenericIf* v, PathOf const& pathOf) {
    if (!v)
        return "&null";
    if (auto* ge = dynamic_cast<Kel::GenericIfEntity*>(v))
        return "&" + Kel::valueToStrep(Kel::String8(pathOf(ge->entityPtr()))).str();
    return v->strRep().str();
}

// The constructor arguments of a member of an instantiating collection in
// their text forms, one a line (the forms escape every line break).
template <class PathOf>
std::string argsOf(Kel::Entity& member, Kel::KelAttr const& collection, PathOf const& pathOf) {
    Kel::Ptr<Kel::GenericIf> g = Kel::KelType::genericIf(&member, true);
    std::string args;
    for (Kel::String8 const& n : collection.ctorArgNames()) {
        if (!args.empty())
            args += '\n';
        args += textOf(valueOf(*g, g->attributeId(n)).ptr(), pathOf);
    }
    return args;
}

// The entity's own scalar values that its constructor does not take (a
// reset line's asserted, a pin configuration's activeLow), "name=text" one
// a line.
std::string valuesOf(Kel::Entity& e, Kel::KelAttr const* collection) {
    Kel::Ptr<Kel::GenericIf> g;
    std::string values;
    for (Kel::Ptr<Kel::KelAttr> const& a : e.fwkType()->attributes()) {
        // The framework's attributes are below 258; references, collections
        // and constants are no values of the entity's own.
        if (a->id() < 258 || a->isCollection() || a->isEntityReference() || a->isConstant() ||
            !a->valueType() || a->valueType()->isEntity())
            continue;
        if (collection) {
            auto const& args = collection->ctorArgNames();
            if (std::find(args.begin(), args.end(), a->name().string()) != args.end())
                continue;
        }
        if (!g)
            g = Kel::KelType::genericIf(&e, true);
        Kel::Ptr<Kel::GenericIf> v = valueOf(*g, a->id());
        if (!v)
            continue;
        values += (values.empty() ? "" : "\n") + a->name().string().str() + "=" + v->strRep().str();
    }
    return values;
}

} // namespace

// --- the publisher ----------------------------------------------------------------

Impl::Impl(Participant& p, Options const& o, Kel::ActivityConfig* loop)
    : options_(o), topics_(p, o.partition, o.deadline), loop_(loop) {
    // One sample per instance and round; the round's end flushes.
    dds_write_set_batch(true);
    for (Topic t : stateTopics)
        writers_[static_cast<unsigned>(t)] = topics_.writerNew(t);
    writes_ = std::make_unique<WriteService>(topics_, loop, options_.model, options_.allowWrites);
    if (options_.refreshEvery.count() > 0)
        refreshTimer_ = loop_->periodicTimerIs(options_.refreshEvery, [this] { refresh(); });
}

Impl::~Impl() {
    loop_->taskDel(this);
    if (forgetTimer_)
        loop_->timerDel(forgetTimer_);
    if (refreshTimer_)
        loop_->timerDel(refreshTimer_);
    for (auto& [k, i] : instances_) {
        if (i.watch)
            i.watch->notifierIs(nullptr);
    }
}

Impl::Instance& Impl::instanceIs(std::string const& key, Topic t) {
    auto [it, added] = instances_.try_emplace(key);
    if (added) {
        it->second.topic = t;
        ++counts_[static_cast<unsigned>(t)];
    }
    return it->second;
}

void Impl::dirty(std::string const& key) {
    auto it = instances_.find(key);
    if (it == instances_.end() || it->second.dirty)
        return;
    it->second.dirty = true;
    dirty_.push_back(key);
    if (!isPosted())
        loop_->taskIs(this);
}

void Impl::remove(std::string const& key) {
    auto it = instances_.find(key);
    if (it == instances_.end())
        return;
    Instance& i = it->second;
    if (i.watch)
        i.watch->notifierIs(nullptr);
    disposing_.push_back({i.topic, key, i.k1, i.k2, i.k3, {}});
    --counts_[static_cast<unsigned>(i.topic)];
    instances_.erase(it);
    if (!isPosted())
        loop_->taskIs(this);
}

template <class E> void Impl::watchChip(std::string const& key, E& e) {
    Instance& i = instances_.at(key);
    if (i.entity.ptr() == &e && i.watch)
        return;
    if (i.watch)
        i.watch->notifierIs(nullptr);
    i.entity = Kel::Ptr<Kel::Entity>(&e);
    Kel::Ptr<ChipWatch<E>> w = ChipWatch<E>::watchNew(this, key);
    w->reactTo(Kel::Ptr<E const>(&e));
    i.watch = w;
}

void Impl::memberChanged(Kel::Entity& container, char const* collection, Kel::Name const& key) {
    Kel::Name const attr(collection);
    Kel::KelAttr const* a = container.fwkType()->attr(attr);
    if (!a)
        return;
    Kel::Entity* member = container.memberNamed(attr, key);
    std::string const cpath = container.uriPath().str();
    std::string const path = cpath + "/" + collection + "/" + segment(key);
    if (!a->instantiates()) {
        // A directory's entry: the listed entity's path.
        if (!member) {
            remove(path);
            return;
        }
        Instance& i = instanceIs(path, Topic::dirEntry);
        i.k1 = cpath;
        i.k2 = collection;
        i.k3 = key.string().str();
        i.target = member->uriPath().str();
        dirty(path);
        return;
    }
    if (!member) {
        remove(path);
        return;
    }
    if (auto* c = dynamic_cast<Q::QorConfig*>(member)) {
        Instance& i = instanceIs(path, Topic::qorConfig);
        i.k1 = cpath;
        i.k2 = key.string().str();
        watchChip(path, *c);
    } else if (auto* s = dynamic_cast<Q::QorStatus*>(member)) {
        Instance& i = instanceIs(path, Topic::qorStatus);
        i.k1 = cpath;
        i.k2 = key.string().str();
        watchChip(path, *s);
    } else {
        Instance& i = instanceIs(path, Topic::entity);
        i.entity = Kel::Ptr<Kel::Entity>(member);
        i.k1 = path;
        i.type = member->fwkType()->fullName().str();
        i.collection = a;
        watchEntity(path, i);
    }
    dirty(path);
}

// A member or a top-level entity of its own (no container): its changes
// come through its generic interface, where its type tells of them.
void Impl::watchEntity(std::string const& key, Instance& i) {
    if (i.watch)
        i.watch->notifierIs(nullptr);
    i.generic = Kel::KelType::genericIf(i.entity.ptr(), true);
    if (!i.generic)
        return;
    Kel::Ptr<GenericWatch> w = GenericWatch::watchNew(this, key);
    w->reactTo(Kel::Ptr<Kel::GenericIf const>(i.generic.ptr()));
    i.watch = w;
}

// An entity's sample text as it is now: its constructor arguments (of a
// member) and its values.
void Impl::entityTextIs(Instance& i) {
    if (!i.entity || i.k1.empty())
        return;
    auto path = [this](Kel::Entity const* e) { return pathOf(e); };
    if (i.collection)
        i.args = argsOf(*i.entity, *i.collection, path);
    i.values = valuesOf(*i.entity, i.collection);
}

std::string Impl::pathOf(Kel::Entity const* e) const {
    auto it = outside_.find(e);
    return it == outside_.end() ? e->uriPath().str() : it->second;
}

// Whether e is one of the published roots or something they hold.
bool Impl::published(Kel::Entity const* e) const {
    if (outside_.count(e))
        return true;
    Kel::Entity const* top = e;
    while (top->parent() && !dynamic_cast<Kel::Dir const*>(top->parent()))
        top = top->parent();
    return rootSet_.count(top) != 0;
}

// What the dirty chips and entities refer to outside the published roots
// (a chip's reset line kept by no directory, a descriptor's device) is
// published too, at the top of the model under its name, so that the
// mirrors resolve the reference as a log mirror does.
void Impl::publishReferenced() {
    for (std::size_t k = 0; k < dirty_.size(); ++k) {
        auto it = instances_.find(dirty_[k]);
        if (it == instances_.end() || !it->second.entity ||
            (it->second.topic != Topic::qorConfig && it->second.topic != Topic::entity))
            continue;
        refs_.clear();
        it->second.entity->referencedEntities(refs_);
        for (Kel::Entity* r : refs_) {
            if (published(r))
                continue;
            std::string const path = "/" + segment(r->name());
            // A root of that name keeps it; the reference stays its own
            // path, which no mirror resolves.
            if (instances_.count(path))
                continue;
            Instance& i = instanceIs(path, Topic::entity);
            i.entity = Kel::Ptr<Kel::Entity>(r);
            i.k1 = path;
            i.type = r->fwkType()->fullName().str();
            outside_[r] = path;
            watchEntity(path, i);
            dirty(path); // appended: its own references are looked at too
        }
    }
}

// Entities whose types tell no one of a change (a reset line's mutator
// stores and is done) are read again now and then; what changed is written.
void Impl::refresh() {
    for (auto& [key, i] : instances_) {
        if (i.topic != Topic::entity || i.dirty || !i.entity || i.generic == nullptr)
            continue;
        std::string const args = i.args, values = i.values;
        entityTextIs(i);
        if (i.args != args || i.values != values)
            dirty(key);
    }
}

// Walks what e holds: its collections' members, and reacts to their changes.
void Impl::publishHeld(Kel::Entity& e) {
    auto watch = [&](auto w, auto& container) {
        w->reactTo(Kel::Ptr<std::remove_reference_t<decltype(container)> const>(&container));
        instances_.at(e.uriPath().str()).watch = w;
    };
#define HWQOR_DDS_WALK(coll, Cap, id, kind, Member)                                                \
    for (auto it = x->coll##Collection().begin(); it; ++it)                                        \
        if (it.value())                                                                            \
            memberChanged(*x, #coll, it.value()->name());
    if (auto* x = dynamic_cast<Q::CellConfig*>(&e)) {
        HWQOR_CELL_CONFIG_COLLECTIONS(HWQOR_DDS_WALK)
        watch(CellConfigWatch::watchNew(this), *x);
    } else if (auto* x = dynamic_cast<Q::CellStatus*>(&e)) {
        HWQOR_CELL_STATUS_COLLECTIONS(HWQOR_DDS_WALK)
        watch(CellStatusWatch::watchNew(this), *x);
    } else if (auto* x = dynamic_cast<Q::AllConfigDir*>(&e)) {
        HWQOR_ALL_CONFIG_DIR_COLLECTIONS(HWQOR_DDS_WALK)
        watch(AllConfigDirWatch::watchNew(this), *x);
    } else if (auto* x = dynamic_cast<Q::AllStatusDir*>(&e)) {
        HWQOR_ALL_STATUS_DIR_COLLECTIONS(HWQOR_DDS_WALK)
        watch(AllStatusDirWatch::watchNew(this), *x);
    }
#undef HWQOR_DDS_WALK
}

void Impl::entityIs(Kel::Ptr<Kel::Entity> const& e) {
    if (!e)
        return;
    roots_.push_back(e);
    rootSet_.insert(e.ptr());
    if (suspended_)
        return;
    std::string const path = e->uriPath().str();
    // A chip at the top of the model (in no cell) is a typed instance too,
    // of cell "".
    if (auto* c = dynamic_cast<Q::QorConfig*>(e.ptr())) {
        Instance& i = instanceIs(path, Topic::qorConfig);
        i.k2 = e->name().string().str();
        watchChip(path, *c);
    } else if (auto* s = dynamic_cast<Q::QorStatus*>(e.ptr())) {
        Instance& i = instanceIs(path, Topic::qorStatus);
        i.k2 = e->name().string().str();
        watchChip(path, *s);
    } else {
        Instance& i = instanceIs(path, Topic::entity);
        i.entity = e;
        i.k1 = path;
        i.type = e->fwkType()->fullName().str();
        i.args.clear();
        publishHeld(*e);
        if (!i.watch)
            watchEntity(path, i);
    }
    dirty(path);
}

void Impl::writeInstance(Instance const& i) {
    char* model = const_cast<char*>(options_.model.c_str());
    auto str = [](std::string const& s) { return const_cast<char*>(s.c_str()); };
    switch (i.topic) {
#define HWQOR_DDS_WRITE_TYPED(Type, ATTRS, collection)                                             \
    case Topic::collection: {                                                                      \
        Traits<Q::Type>::Sample s;                                                                 \
        s.model = options_.model;                                                                  \
        s.cell = i.k1;                                                                             \
        s.name = i.k2;                                                                             \
        Traits<Q::Type>::read(s, static_cast<Q::Type const&>(*i.entity),                           \
                              [this](Kel::Entity const* e) { return pathOf(e); });                 \
        Traits<Q::Type>::C c{};                                                                    \
        Traits<Q::Type>::toC(s, c);                                                                \
        check(dds_write(writer(i.topic), &c), "dds_write");                                        \
        break;                                                                                     \
    }
        HWQOR_DDS_TYPED_TOPICS(HWQOR_DDS_WRITE_TYPED)
#undef HWQOR_DDS_WRITE_TYPED
    case Topic::entity: {
        Qor_Entity c{model, str(i.k1), str(i.type), str(i.args), str(i.values)};
        check(dds_write(writer(i.topic), &c), "dds_write");
        break;
    }
    case Topic::dirEntry: {
        Qor_DirEntry c{model, str(i.k1), str(i.k2), str(i.k3), str(i.target)};
        check(dds_write(writer(i.topic), &c), "dds_write");
        break;
    }
    default:
        return;
    }
    ++samples_;
}

// The manifest: how many instances of each state topic the model has.
void Impl::writeManifest() {
    std::string args;
    for (Topic t : stateTopics)
        args += std::string(args.empty() ? "" : " ") + topicName(t) + "=" +
                std::to_string(counts_[static_cast<unsigned>(t)]);
    if (args == manifestWritten_)
        return;
    std::string empty, type = "manifest";
    Qor_Entity c{const_cast<char*>(options_.model.c_str()), empty.data(), type.data(), args.data(),
                 empty.data()};
    check(dds_write(writer(Topic::entity), &c), "dds_write");
    manifestWritten_ = args;
    ++samples_;
}

// Calls f(c) with the C sample of g's keys (the other members empty).
template <class F> void Impl::withKeys(Gone const& g, F&& f) {
    std::string empty;
    char* model = const_cast<char*>(options_.model.c_str());
    auto str = [](std::string const& s) { return const_cast<char*>(s.c_str()); };
    switch (g.topic) {
#define HWQOR_DDS_KEYS_TYPED(Type, ATTRS, collection)                                              \
    case Topic::collection: {                                                                      \
        Traits<Q::Type>::Sample s;                                                                 \
        s.model = options_.model;                                                                  \
        s.cell = g.k1;                                                                             \
        s.name = g.k2;                                                                             \
        Traits<Q::Type>::C c{};                                                                    \
        Traits<Q::Type>::toC(s, c);                                                                \
        f(c);                                                                                      \
        break;                                                                                     \
    }
        HWQOR_DDS_TYPED_TOPICS(HWQOR_DDS_KEYS_TYPED)
#undef HWQOR_DDS_KEYS_TYPED
    case Topic::entity: {
        Qor_Entity c{model, str(g.k1), empty.data(), empty.data(), empty.data()};
        f(c);
        break;
    }
    case Topic::dirEntry: {
        Qor_DirEntry c{model, str(g.k1), str(g.k2), str(g.k3), empty.data()};
        f(c);
        break;
    }
    default:
        break;
    }
}

void Impl::dispose(Gone const& g) {
    withKeys(g, [&](auto& c) {
        dds_return_t rc = dds_dispose(writer(g.topic), &c);
        // An instance that was never written (added and removed in one
        // round) is nothing to dispose.
        if (rc < 0 && rc != DDS_RETCODE_PRECONDITION_NOT_MET && rc != DDS_RETCODE_BAD_PARAMETER)
            check(rc, "dds_dispose");
    });
}

void Impl::forgetDue() {
    forgetTimer_ = 0;
    auto const now = Kel::ActivityConfig::Clock::now();
    while (!forgetting_.empty() && forgetting_.front().forgetAt <= now) {
        Gone const g = forgetting_.front();
        forgetting_.pop_front();
        if (instances_.count(g.key))
            continue; // back meanwhile: alive again
        withKeys(g, [&](auto& c) { dds_unregister_instance(writer(g.topic), &c); });
    }
    if (!forgetting_.empty())
        forgetTimer_ = loop_->timerIs(forgetting_.front().forgetAt, [this] { forgetDue(); });
}

void Impl::flush() {
    if (suspended_) {
        dirty_.clear();
        disposing_.clear();
        return;
    }
    auto const now = Kel::ActivityConfig::Clock::now();
    for (Gone& g : disposing_) {
        dispose(g);
        g.forgetAt = now + options_.forgetAfter;
        forgetting_.push_back(g);
    }
    disposing_.clear();
    if (!forgetting_.empty() && !forgetTimer_)
        forgetTimer_ = loop_->timerIs(forgetting_.front().forgetAt, [this] { forgetDue(); });
    publishReferenced();
    // What is referred to goes first: entities (cells, devices), then chips,
    // then directory entries. A mirror waits for what is not there yet
    // anyway; this order makes that rare.
    for (Topic t : stateTopics) {
        for (std::string const& key : dirty_) {
            auto it = instances_.find(key);
            if (it == instances_.end() || it->second.topic != t || !it->second.dirty)
                continue;
            it->second.dirty = false;
            if (t == Topic::entity)
                entityTextIs(it->second);
            writeInstance(it->second);
        }
    }
    dirty_.clear();
    writeManifest();
    for (Topic t : stateTopics)
        dds_write_flush(writer(t));
    ++flushes_;
}

void Impl::unregisterAll() {
    if (suspended_)
        return;
    flush();
    suspended_ = true;
    for (auto& [k, i] : instances_) {
        if (i.watch)
            i.watch->notifierIs(nullptr);
    }
    instances_.clear();
    outside_.clear();
    for (unsigned& c : counts_)
        c = 0;
    manifestWritten_.clear();
    // New writers: the old ones take their instances with them as "no
    // writers" (not disposed: the writers do not dispose what they
    // unregister).
    for (Topic t : stateTopics)
        writers_[static_cast<unsigned>(t)] = topics_.writerNew(t);
}

void Impl::republish() {
    if (!suspended_)
        return;
    suspended_ = false;
    std::vector<Kel::Ptr<Kel::Entity>> roots;
    roots.swap(roots_);
    rootSet_.clear();
    for (auto const& e : roots)
        entityIs(e);
    flush();
}

void GenericWatch::onGenericAttribute(Kel::AttributeId, Kel::Ptr<Kel::GenericIf const> const&) {
    impl_->dirty(key_);
}
void GenericWatch::onGenericNotification() { impl_->dirty(key_); }

// --- the facade -----------------------------------------------------------------------

Publisher::Publisher(Participant& p, Options const& o, Kel::ActivityConfig* loop)
    : impl_(std::make_unique<Impl>(p, o, loop)), options_(o) {}

Publisher::~Publisher() {
    if (impl_)
        impl_->flush();
}

void Publisher::entityIs(Kel::Ptr<Kel::Entity> const& e) { impl_->entityIs(e); }

void Publisher::entitiesOf(Kel::Dir const& dir) {
    for (auto it = dir.entries().begin(); it; ++it)
        impl_->entityIs(Kel::Ptr<Kel::Entity>(it->entity()));
}

void Publisher::unregisterAll() { impl_->unregisterAll(); }
void Publisher::republish() { impl_->republish(); }
void Publisher::flush() { impl_->flush(); }
std::uint64_t Publisher::samplesWritten() const { return impl_->samples_; }
std::uint64_t Publisher::flushes() const { return impl_->flushes_; }
std::uint64_t Publisher::writesApplied() const { return impl_->writes_->applied(); }
std::uint64_t Publisher::writesRefused() const { return impl_->writes_->refused(); }

std::string hostModelName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0])
        return "localhost";
    return buf;
}

} // namespace Hardware::Qor::Dds
