// What watch remembers of each replica (tools/qorctl/EntityWatch).
#include "EntityWatch"
#include "Text"

#include <Kel/Strep>
#include <Kel/Type>

#include <algorithm>
#include <unordered_map>

namespace Qorctl {

namespace {

// Remembers the last known text of every watched attribute and the members of every watched
// collection, so that a notification can be turned into an old and a new text for a ChangeSink.
// WatchShapes holds per type what its watches share: the attribute lists and a baseline of counted
// texts, from which an EntityWatch stores only its differences. onGenericAttribute and rescan read
// the entity again, compare, report and then store. The sink hears of members made by a collection
// through memberCame and memberWent, and WatchIndex finds a watch by its entity. WatchShapes must
// outlive its watches, whose destructors release texts in it.
Kel::Entity* entityOf(Kel::GenericIf const* g) {
    auto const* e = dynamic_cast<Kel::GenericIfEntity const*>(g);
    return e ? const_cast<Kel::Entity*>(e->entityPtr()) : nullptr;
}

// The name a collection's key stands for; null for a key of another type.
Kel::Name const* nameOf(GCPtr const& key) {
    // The type is looked up once and compared by pointer below; the cast from voidPtrIs relies on
    // that comparison having succeeded.
    static Kel::Ptr<Kel::KelType const> const& nameType = Kel::typePtrOfCached<Kel::Name>();
    if (!key || key->type() != nameType.ptr())
        return nullptr;
    return static_cast<Kel::Name const*>(key->voidPtrIs(nameType));
}

} // namespace

// What the watches of one type share: which attributes are watched, the
// texts of the first replica of the type that was read, and (through the
// session's shapes) the texts and the sink.
struct WatchShapes::Shape {
    // Both pointers are borrowed from the WatchShapes that made the shape.
    Texts* texts;
    ChangeSink* sink;
    // Positions in these two lists are the indices used throughout: baseline and Differs::index
    // follow scalars, State::members follows collections. The lists must not change once a watch
    // exists.
    std::vector<Kel::KelAttr const*> scalars;
    std::vector<Kel::KelAttr const*> collections;
    std::vector<std::uint32_t> baseline; // empty until the first read

    std::size_t scalarOf(Kel::AttributeId id) const { return indexOf(scalars, id); }
    std::size_t collectionOf(Kel::AttributeId id) const { return indexOf(collections, id); }
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  private:
    // Turns an attribute id into a position in the list, or npos for an attribute that is not
    // watched.
    static std::size_t indexOf(std::vector<Kel::KelAttr const*> const& v, Kel::AttributeId id) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i]->id() == id)
                return i;
        }
        return npos;
    }
};

// The texts the watches share, each kept once and counted: a counter that
// counts on leaves no trail of its old values.
class WatchShapes::Texts {
  public:
    // Returns the id of the text with one more reference, which the caller must give back by one
    // release. Interning "5" twice yields the same id with a count of 2.
    std::uint32_t intern(std::string text) {
        auto [it, fresh] = map_.try_emplace(std::move(text), Entry{0, 0});
        if (fresh) {
            if (free_.empty()) {
                it->second.id = static_cast<std::uint32_t>(byId_.size());
                byId_.push_back(&*it);
            } else {
                // Ids of released texts are used again, so byId_ grows no longer than the largest
                // number of distinct texts held at one time.
                it->second.id = free_.back();
                free_.pop_back();
                byId_[it->second.id] = &*it;
            }
        }
        ++it->second.refs;
        return it->second.id;
    }
    void release(std::uint32_t id) {
        Node* n = byId_[id];
        if (--n->second.refs == 0) {
            byId_[id] = nullptr;
            free_.push_back(id);
            map_.erase(map_.find(n->first)); // by iterator: the key is the node's own
        }
    }
    // The reference holds until the last release of the id, so a text must be used before its
    // reference is given up.
    std::string const& text(std::uint32_t id) const { return byId_[id]->first; }

  private:
    struct Entry {
        std::uint32_t id;
        std::uint32_t refs;
    };
    using Map = std::unordered_map<std::string, Entry>;
    using Node = Map::value_type;
    // The nodes of a node-based map stay where they are: byId_ points at them.
    Map map_;
    std::vector<Node*> byId_;
    std::vector<std::uint32_t> free_;
};

WatchShapes::WatchShapes(ChangeSink& sink) : sink_(sink), texts_(std::make_unique<Texts>()) {}

// The shapes own one reference for each baseline entry; those in a watch's differs are released by
// the watch.
WatchShapes::~WatchShapes() {
    for (auto const& [t, shape] : shapes_) {
        for (std::uint32_t id : shape->baseline)
            texts_->release(id);
    }
}

// Builds the shape when a type is first asked for. It sits behind a unique_ptr, so the pointer
// that watches keep stays valid as more types are added.
WatchShapes::Shape* WatchShapes::of(Kel::KelType const* t) {
    std::unique_ptr<Shape>& s = shapes_[t];
    if (!s) {
        s = std::make_unique<Shape>();
        s->texts = texts_.get();
        s->sink = &sink_;
        for (Kel::KelAttr const* a : attributesOf(t)) {
            // What the framework keeps for itself, and what cannot change.
            if (isFrameworkInternal(*a) || a->id() == Kel::Entity::fullNameId ||
                a->id() == Kel::Entity::nameId || a->isConstant())
                continue;
            (a->isCollection() ? s->collections : s->scalars).push_back(a);
        }
    }
    return s.get();
}

// The members of one collection, by name. Those it makes are held by the
// entity (their watches give their text); those it lists keep the text
// they were shown with.
struct EntityWatch::Members {
    // Sorted by name, which find and the insertion in memberChanged depend on.
    std::vector<Kel::Ptr<Kel::Entity>> entities;
    std::vector<std::string> texts; // of a listing collection, one per entity

    // Returns entities.size() when no member has the name; callers test for that value.
    std::size_t find(Kel::Name const& n) const {
        auto it = std::lower_bound(entities.begin(), entities.end(), n,
                                   [](auto const& e, Kel::Name const& x) { return e->name() < x; });
        return it != entities.end() && (*it)->name() == n
                   ? static_cast<std::size_t>(it - entities.begin())
                   : entities.size();
    }
    // The text of member i of collection a of parent: of a member that the
    // collection makes, the reference to it there, which it keeps while it
    // is removed (the entity itself has left its parent by then).
    std::string textAt(std::size_t i, Kel::GenericIf const& parent, Kel::KelAttr const& a) const {
        if (!texts.empty())
            return texts[i];
        // For parent /p, collection m and member x the path is /p/m/x, shown as the reference
        // &'/p/m/x'. It is put together from names, so it does not need the member to be in its
        // parent still.
        Kel::String8 path(pathOf(parent) + "/" + a.name().string().str() + "/" +
                          Kel::pathSegment(entities[i]->name().string().view()).str());
        return printable(("&" + Kel::valueToStrep(path)).view());
    }
};

// What a watch keeps beyond the shape.
struct EntityWatch::State {
    // A scalar whose text is not the shape's baseline: its index, the text.
    struct Differs {
        std::uint32_t index;
        // The id of the text, with one reference that this entry owns.
        std::uint32_t text;
    };
    std::vector<Differs> differs;
    // Sized in the constructor and never emptied, so state_ stays allocated for as long as the
    // type has collections.
    std::vector<Members> members; // one per collection of the shape
};

Kel::Ptr<EntityWatch> EntityWatch::watchNew(WatchShapes& shapes, GPtr const& g) {
    return new EntityWatch(shapes, g);
}

EntityWatch::EntityWatch(WatchShapes& shapes, GPtr const& g) : g_(g), shape_(shapes.of(g->type())) {
    auto& texts = *shape_->texts;
    if (!shape_->collections.empty()) {
        // Made before the scans, because scanMembers stores its result through state_.
        state_ = std::make_unique<State>();
        state_->members.resize(shape_->collections.size());
    }
    // Taken before the loop, which fills the baseline and would make the test false.
    bool const first = shape_->baseline.empty();
    GPtr from = reader();
    for (std::size_t i = 0; i < shape_->scalars.size(); ++i) {
        // A placeholder, the empty text, has to be there before scanScalar, since value() falls
        // back to baseline[i]. Any other text read then lands in differs.
        if (first)
            shape_->baseline.push_back(texts.intern(std::string()));
        scanScalar(i, false, *from);
    }
    for (std::size_t c = 0; c < shape_->collections.size(); ++c)
        scanMembers(c, false, *from);
    if (first && state_) {
        // The first replica's texts are the type's baseline.
        for (auto const& d : state_->differs) {
            // The placeholder's reference is released, and the one held by differs passes to the
            // baseline; hence the clear below releases nothing. If the first replica reads "5", a
            // second one that also reads "5" needs no entry of its own.
            texts.release(shape_->baseline[d.index]);
            shape_->baseline[d.index] = d.text;
        }
        state_->differs.clear();
        if (state_->members.empty())
            state_.reset();
    }
    // Done last, so that a notification finds the first reading complete and has something to
    // compare with.
    reactTo(GCPtr(g_.ptr()));
}

EntityWatch::~EntityWatch() {
    if (state_) {
        for (auto const& d : state_->differs)
            shape_->texts->release(d.text);
    }
}

// Valid only for a type with collections, where state_ is never null.
EntityWatch::Members& EntityWatch::members(std::size_t c) { return state_->members[c]; }

// Looks in the watch's own differences first, then in the baseline. The id comes without a new
// reference.
std::uint32_t EntityWatch::value(std::size_t i) const {
    if (state_) {
        for (auto const& d : state_->differs) {
            if (d.index == i)
                return d.text;
        }
    }
    return shape_->baseline[i];
}

// Takes over the caller's reference to text: it is either stored in differs or released. With
// baseline "5", going to "6" adds an entry, and going back to "5" removes it, so a watch equal to
// its baseline costs no storage for scalars.
void EntityWatch::valueIs(std::size_t i, std::uint32_t text) {
    auto& texts = *shape_->texts;
    bool const keep = text != shape_->baseline[i];
    if (state_) {
        auto& d = state_->differs;
        auto at =
            std::find_if(d.begin(), d.end(), [i](State::Differs const& x) { return x.index == i; });
        if (at != d.end()) {
            texts.release(at->text);
            if (keep) {
                at->text = text;
                return;
            }
            // The baseline already holds this text, so the reference brought along is surplus.
            texts.release(text);
            d.erase(at);
            if (d.empty() && state_->members.empty())
                state_.reset();
            return;
        }
    }
    if (!keep) {
        texts.release(text);
        return;
    }
    if (!state_)
        state_ = std::make_unique<State>();
    state_->differs.push_back({static_cast<std::uint32_t>(i), text});
}

void EntityWatch::scanScalar(std::size_t i, bool report, Kel::GenericIf& from) {
    Kel::KelAttr const& a = *shape_->scalars[i];
    std::string now;
    try {
        now = valueText(from.attributeOp(Op{a.id(), Op::opGet}, nullptr, nullptr));
    } catch (std::exception const& e) {
        // A refusal is remembered like a value: the same refusal again stays silent, while a
        // change between refusal and value is reported.
        now = "(refused: " + quotedMessageOf(e) + ")";
    }
    std::uint32_t const was = value(i);
    // Texts are compared, not values, so a notification that leaves the printed form as it was
    // gives no line.
    if (now == shape_->texts->text(was))
        return;
    // Must come before valueIs, which may release the old text, and before now is moved from.
    if (report)
        shape_->sink->changed("change", *g_, a, shape_->texts->text(was), now);
    valueIs(i, shape_->texts->intern(std::move(now)));
}

void EntityWatch::scanMembers(std::size_t c, bool report, Kel::GenericIf const& from) {
    Kel::KelAttr const& a = *shape_->collections[c];
    // A collection that does not make its members only lists entities. Their texts are then kept
    // here, and the sink gets no memberCame or memberWent for them.
    bool const listing = !a.instantiates();
    Members now;
    try {
        for (auto it = from.attributeIteratorConst(a.id()); it; ++it) {
            GCPtr obj = it.obj();
            Kel::Entity* e = entityOf(obj.ptr());
            if (!e)
                continue;
            now.entities.push_back(Kel::Ptr<Kel::Entity>(e));
            if (listing)
                now.texts.push_back(valueText(obj));
        }
    } catch (std::exception const&) {
    }
    // By name, as lookups by key want them (texts along).
    std::vector<std::size_t> order(now.entities.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Sorts positions instead of the entities, so that the texts can be put in the same order.
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return now.entities[x]->name() < now.entities[y]->name();
    });
    Members sorted;
    sorted.entities.reserve(order.size());
    for (std::size_t i : order) {
        sorted.entities.push_back(now.entities[i]);
        if (listing)
            sorted.texts.push_back(std::move(now.texts[i]));
    }

    Members& was = members(c);
    // First pass, old against new: finds members that are gone, listed ones whose text changed,
    // and made ones replaced by another entity of the same name.
    for (std::size_t i = 0; i < was.entities.size(); ++i) {
        std::size_t j = sorted.find(was.entities[i]->name());
        if (j == sorted.entities.size()) {
            if (report)
                shape_->sink->changed("removed", *g_, a, was.textAt(i, *g_, a), std::nullopt);
            if (!listing)
                shape_->sink->memberWent(was.entities[i].ptr());
        } else if (listing) {
            if (sorted.texts[j] != was.texts[i] && report)
                shape_->sink->changed("change", *g_, a, was.texts[i], sorted.texts[j]);
        } else if (sorted.entities[j] != was.entities[i]) {
            // Made anew under the same name (the same reference): its watch goes.
            shape_->sink->memberWent(was.entities[i].ptr());
        }
    }
    // Second pass, new against old: reports additions. memberCame is called for members already
    // known too, so the sink has to accept repeats.
    for (std::size_t j = 0; j < sorted.entities.size(); ++j) {
        std::size_t i = was.find(sorted.entities[j]->name());
        if (i == was.entities.size() && report)
            shape_->sink->changed("added", *g_, a, std::nullopt, sorted.textAt(j, *g_, a));
        if (!listing)
            shape_->sink->memberCame(sorted.entities[j].ptr());
    }
    // Stored only now, as both passes compare with the former list.
    was = std::move(sorted);
}

void EntityWatch::memberChanged(std::size_t c, GCPtr const& key) {
    // Without a usable name the one member cannot be singled out, so the whole collection is
    // compared.
    Kel::Name const* name = nameOf(key);
    if (!name) {
        scanMembers(c, shape_->sink->reporting(), *reader());
        return;
    }
    Kel::KelAttr const& a = *shape_->collections[c];
    bool const listing = !a.instantiates();
    GPtr member;
    try {
        member = reader()->attributeOp(Op{a.id(), Op::opGet}, key, nullptr);
    } catch (std::exception const&) {
    }
    // Null when the read threw, gave nothing or gave something other than an entity; all three
    // count as the member being absent.
    Kel::Entity* now = member ? entityOf(member.ptr()) : nullptr;
    Members& m = members(c);
    std::size_t const i = m.find(*name);
    bool const had = i < m.entities.size();
    bool const report = shape_->sink->reporting();
    if (!now) {
        if (!had)
            return;
        // Report and memberWent come before the erase, since both still use entry i.
        if (report)
            shape_->sink->changed("removed", *g_, a, m.textAt(i, *g_, a), std::nullopt);
        if (!listing)
            shape_->sink->memberWent(m.entities[i].ptr());
        m.entities.erase(m.entities.begin() + static_cast<std::ptrdiff_t>(i));
        if (listing)
            m.texts.erase(m.texts.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
    std::string text = listing ? valueText(GCPtr(member.ptr())) : std::string();
    if (!had) {
        auto at = std::lower_bound(m.entities.begin(), m.entities.end(), *name,
                                   [](auto const& e, Kel::Name const& x) { return e->name() < x; });
        // Computed before the insert, which invalidates the iterator. Adding b to a and c gives k
        // = 1, and the text goes to the same position.
        std::size_t const k = static_cast<std::size_t>(at - m.entities.begin());
        m.entities.insert(at, Kel::Ptr<Kel::Entity>(now));
        if (listing)
            m.texts.insert(m.texts.begin() + static_cast<std::ptrdiff_t>(k), text);
        if (report)
            shape_->sink->changed("added", *g_, a, std::nullopt, m.textAt(k, *g_, a));
    } else if (listing) {
        if (m.texts[i] != text && report)
            shape_->sink->changed("change", *g_, a, m.texts[i], text);
        m.entities[i] = Kel::Ptr<Kel::Entity>(now);
        m.texts[i] = std::move(text);
    } else if (m.entities[i].ptr() != now) {
        // The same name now stands for another entity. The old one is announced as gone while the
        // list still holds it, and no change line is given, as the reference reads the same.
        shape_->sink->memberWent(m.entities[i].ptr());
        m.entities[i] = Kel::Ptr<Kel::Entity>(now);
    }
    if (!listing)
        shape_->sink->memberCame(now);
}

// Falls back to g_ when there is no entity behind it or genericIf yields nothing, so callers
// dereference the result without a test.
GPtr EntityWatch::reader() const {
    Kel::Entity* e = entityOf(g_.ptr());
    GPtr r = e ? Kel::KelType::genericIf(e, true) : GPtr();
    return r ? r : g_;
}

// Compares everything against what was remembered; the sink is asked once whether to report, and
// that answer holds for the whole pass.
void EntityWatch::rescan() {
    bool const report = shape_->sink->reporting();
    GPtr from = reader();
    for (std::size_t i = 0; i < shape_->scalars.size(); ++i)
        scanScalar(i, report, *from);
    for (std::size_t c = 0; c < shape_->collections.size(); ++c)
        scanMembers(c, report, *from);
}

void EntityWatch::onGenericAttribute(Kel::AttributeId id, GCPtr const& key) {
    // A change with a key concerns one member, one without a key the whole collection. Ids in
    // neither list are ignored.
    if (std::size_t c = shape_->collectionOf(id); c != WatchShapes::Shape::npos) {
        if (key)
            memberChanged(c, key);
        else
            scanMembers(c, shape_->sink->reporting(), *reader());
        return;
    }
    if (std::size_t i = shape_->scalarOf(id); i != WatchShapes::Shape::npos)
        scanScalar(i, shape_->sink->reporting(), *reader());
}

// --- WatchIndex ----------------------------------------------------------------------

std::size_t WatchIndex::slot(Kel::Entity const* e) const {
    auto const end = entries_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    auto it = std::lower_bound(entries_.begin(), end, e,
                               [](Entry const& x, Kel::Entity const* k) { return x.entity < k; });
    if (it != end && it->entity == e)
        return it->watch ? static_cast<std::size_t>(it - entries_.begin()) : npos;
    // The tail behind sorted_ is in order of arrival and searched one by one; entries whose watch
    // was taken are passed over.
    for (std::size_t i = sorted_; i < entries_.size(); ++i) {
        if (entries_[i].entity == e && entries_[i].watch)
            return i;
    }
    return npos;
}

void WatchIndex::add(Kel::Entity const* e, Kel::Ptr<EntityWatch> w) {
    // An empty entry of the same entity (a watch that went) is taken again.
    auto const end = entries_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    auto it = std::lower_bound(entries_.begin(), end, e,
                               [](Entry const& x, Kel::Entity const* k) { return x.entity < k; });
    if (it != end && it->entity == e && !it->watch) {
        it->watch = std::move(w);
        --empty_;
        return;
    }
    entries_.push_back({e, std::move(w)});
    // Bounds that linear search: the 257th unsorted entry triggers the merge.
    if (entries_.size() - sorted_ > 256)
        merge();
}

void WatchIndex::merge() {
    auto const mid = entries_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    auto byEntity = [](Entry const& a, Entry const& b) { return a.entity < b.entity; };
    std::sort(mid, entries_.end(), byEntity);
    // Only the tail needed sorting, as the front is in order already. Positions obtained from slot
    // are stale after this.
    std::inplace_merge(entries_.begin(), mid, entries_.end(), byEntity);
    sorted_ = entries_.size();
}

Kel::Ptr<EntityWatch> WatchIndex::take(Kel::Entity const* e) {
    std::size_t i = slot(e);
    if (i == npos)
        return nullptr;
    // The watch is moved out before a sweep can run, because sweeping shifts the entries and makes
    // i meaningless.
    Kel::Ptr<EntityWatch> w = std::move(entries_[i].watch);
    entries_[i].watch = nullptr;
    ++empty_;
    // Sweeps when more than 64 entries are empty and they are over half of all: 65 of 129 qualify,
    // 65 of 130 do not.
    if (empty_ > 64 && empty_ * 2 > entries_.size())
        sweep();
    return w;
}

void WatchIndex::sweep() {
    // Merging first leaves one sorted run, and erase_if keeps its order, so the whole vector can
    // be marked sorted.
    merge();
    std::erase_if(entries_, [](Entry const& x) { return !x.watch; });
    sorted_ = entries_.size();
    empty_ = 0;
}

// Hands every live watch to the caller and leaves the index empty and ready for use.
std::vector<Kel::Ptr<EntityWatch>> WatchIndex::takeAll() {
    std::vector<Kel::Ptr<EntityWatch>> all;
    all.reserve(size());
    for (Entry& x : entries_) {
        if (x.watch)
            all.push_back(std::move(x.watch));
    }
    entries_.clear();
    sorted_ = empty_ = 0;
    return all;
}

} // namespace Qorctl
