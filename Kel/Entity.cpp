/*
 * Describes the base entity type, places entities in a tree of parents, and turns that place into
 * text and back. The writing side climbs the parent chain and emits escaped names from the top
 * down; the reading side splits the text, decodes each step and walks down from the root
 * directory. The two sides must stay inverse to each other, so a change to escaping or to the
 * steps of a container belongs in both. Directories keep their listing and the parent pointers of
 * their entries in agreement.
 */
#include <Kel/Entity>
#include <Kel/Strep>

#include <cxxabi.h>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Kel {

namespace {

struct FrameworkAttr {
    char const* name;
    AttributeId id;
    KelAttr::AttrFlags flags;
};

// The attributes every entity type takes over from Kel::Entity, in queue
// order.
constexpr FrameworkAttr entityAttrs[] = {
    {"name", Entity::nameId, {KelAttr::registered, KelAttr::fixedOnceSet}},
    {"parent", Entity::parentId, {KelAttr::registered | KelAttr::entityReference, 0}},
    {"parentAttrId", Entity::parentAttrIdId, {KelAttr::registered, 0}},
    {"fullName", Entity::fullNameId, {KelAttr::registered, 0}},
    {"isNondestructing", Entity::isNondestructingId,
     {KelAttr::registered | KelAttr::hasMutator | KelAttr::hasChangeCallback, KelAttr::writable}},
    {"kelHasAttrLogInterface", Entity::kelHasAttrLogInterfaceId, {KelAttr::registered, 0}},
    {"kelNboAttrLogSaForMsgChannel", Entity::kelNboAttrLogSaForMsgChannelId,
     {KelAttr::registered | KelAttr::entityReference, 0}},
};

// An id outside the table still gets usable text: 42, if no row has it, becomes "attr42".
String8 frameworkAttrName(AttributeId id) {
    for (auto const& a : entityAttrs) {
        if (a.id == id) return a.name;
    }
    if (id == Entity::fwkKeyId) return "fwkKey";
    if (id == Entity::zeroReferencesId) return "zeroReferences";
    return format("attr%d", static_cast<int>(id));
}

} // namespace

Entity::_Type::_Type() : KelType("Entity", nullptr, ptrInterfaceType(), 0) {
    isEntityIs(true);
    hasGenericIfSupportIs(true);
    sizeIs(sizeof(Entity));
    constructorArgNameQEnq("name");
    constructorArgTypeQEnq("Kel::Name");
}

Entity::_Type* Entity::_fwkType() {
    // The static is a plain pointer, set once on first use, so no destructor runs on the type at
    // exit.
    static _Type* t = [] {
        auto* type = new _Type();
        type->livesForeverIs();
        KelType::typeNodeIs(type, "Kel::Entity");
        ptrInterfaceType()->derivedTypeQEnq(Ptr<KelType>(type));
        // Matched to entityAttrs by position alone: the first is the type of "name", the last that
        // of the seventh row. Both lists must keep the same length and order, as the loop below
        // takes one entry here for each row there.
        KelType const* valueTypes[] = {
            Builtin<Name>::_fwkType(),         type,
            Builtin<unsigned int>::_fwkType(), Builtin<String8>::_fwkType(),
            Builtin<bool>::_fwkType(),         Builtin<bool>::_fwkType(),
            type,
        };
        std::size_t i = 0;
        for (auto const& a : entityAttrs) {
            Ptr<KelAttr> d =
                new KelAttr(Name(a.name), a.id, type, valueTypes[i++], nullptr, a.flags, 0);
            type->attributeQEnq(d);
        }
        return type;
    }();
    return t;
}

KelType const* Entity::fwkType() const { return _fwkType(); }

Entity::Entity(Name name) : name_(std::move(name)) {}
Entity::~Entity() = default;

// An attribute id has meaning only within the type of the parent, so without a parent there is
// nothing to look up.
KelAttr const* Entity::parentAttr() const {
    if (!parent_) return nullptr;
    KelType const* t = parent_->fwkType();
    return t ? t->attrById(parentAttrId_) : nullptr;
}

namespace {

// The parent chain from here up, without a nameless top: that is a root
// (the root directory), which adds no step of its own, so an entity in it
// is "/x", not "//x", and the root itself has no step at all.
std::vector<Entity const*> chainToRoot(Entity const* self) {
    std::vector<Entity const*> chain;
    // Runs from self at the front to the top at the back, and ends only if the parents form no
    // cycle.
    for (Entity const* e = self; e; e = e->parent()) chain.push_back(e);
    // Self is in the chain, so back() is valid when self is not null. Dropping the top can leave
    // the chain empty, which pathOf turns into "/".
    if (chain.back()->name().empty()) chain.pop_back();
    return chain;
}

// Writes two digits even for small values, as the decoder requires: 0x0a becomes "%0A".
void appendEscape(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xf];
}

// The length of the well-formed UTF-8 sequence at p (at most n bytes), or 0
// if none starts there: no overlong forms, no surrogates, nothing above
// U+10FFFF.
std::size_t utf8Length(unsigned char const* p, std::size_t n) {
    unsigned char const c = p[0];
    if (c < 0x80) return 1;
    // Tests the length before it reads, so a sequence cut short by the end of the name counts as
    // malformed. The defaults are the plain continuation range; some lead bytes below need a
    // narrower one.
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
        return i < n && p[i] >= lo && p[i] <= hi;
    };
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    // A second byte below 0xa0 would be overlong: e0 80 af would be a second spelling of '/'.
    if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
    // A second byte above 0x9f would give a surrogate, U+D800 to U+DFFF.
    if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
    if (c >= 0xe1 && c <= 0xef) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    // f4 90 80 80 would already be U+110000, hence the upper bound 0x8f.
    if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The names of the chain, from the top, as steps of a path; withAttrs puts
// the parent attribute's name before each entity held by a container.
String8 pathOf(Entity const* self, bool withAttrs) {
    // Stored from self upwards, so the loop below walks it backwards.
    std::vector<Entity const*> chain = chainToRoot(self);
    if (chain.empty()) return "/";
    std::string r;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Entity const* e = *it;
        Entity const* p = e->parent();
        // A directory finds an entry by name alone, while other parents need collection and key,
        // just as entityAtSteps consumes them. An entity x in collection c of a container b listed
        // in the root gives "/b/c/x".
        if (withAttrs && p && !dynamic_cast<Dir const*>(p)) {
            r += '/';
            appendPathSegment(r, p->attributeString(e->parentAttrId()).view());
        }
        r += '/';
        appendPathSegment(r, e->name().string().view());
    }
    return String8(std::move(r));
}

} // namespace

// Writes a step that pathSegmentDecode turns back into the same bytes. Since '%' is escaped too,
// "a%b/c" becomes "a%25b%2Fc" and cannot be mistaken for an escape or two steps.
void appendPathSegment(std::string& out, std::string_view name) {
    if (name.empty()) {
        out += '%'; // the empty name: no escape is a lone '%'
        return;
    }
    if (name == "." || name == "..") {
        // Not to be read as a step to here or up.
        for (std::size_t i = 0; i < name.size(); ++i) appendEscape(out, '.');
        return;
    }
    auto const* p = reinterpret_cast<unsigned char const*>(name.data());
    std::size_t const n = name.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char const c = p[i];
        if (c == '%' || c == '/' || c < 0x20 || c == 0x7f) {
            appendEscape(out, c);
            ++i;
            continue;
        }
        std::size_t const len = utf8Length(p + i, n - i);
        // Bytes of no character, and the C1 controls (U+0080 to U+009F),
        // which a terminal may obey.
        if (len == 0 || (len == 2 && c == 0xc2 && p[i + 1] < 0xa0)) {
            // Escapes one byte and looks again from the next. For U+0085, bytes c2 85, the 85 then
            // starts no sequence of its own, so the result is "%C2%85".
            appendEscape(out, c);
            ++i;
            continue;
        }
        out.append(name.data() + i, len);
        i += len;
    }
}

String8 pathSegment(std::string_view name) {
    std::string r;
    appendPathSegment(r, name);
    return String8(std::move(r));
}

// Returns false and leaves name untouched for an empty segment or a '%' without two hex digits
// after it. It accepts more than the writer produces, such as lower-case digits or a plain "..".
bool pathSegmentDecode(std::string_view segment, String8& name) {
    if (segment.empty()) return false;
    std::string out;
    if (segment != "%") {
        out.reserve(segment.size());
        for (std::size_t i = 0; i < segment.size(); ++i) {
            char const c = segment[i];
            if (c != '%') {
                out += c;
                continue;
            }
            // One value, -1, covers both a missing and a wrong digit, so "%2" at the end fails
            // like "%2x". For "%2F" the sum is 2 * 16 + 15 = 47, the slash.
            int const hi = i + 1 < segment.size() ? hexValue(segment[i + 1]) : -1;
            int const lo = i + 2 < segment.size() ? hexValue(segment[i + 2]) : -1;
            if (hi < 0 || lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        }
    }
    name = String8(std::move(out));
    return true;
}

// On failure names may hold the steps decoded before the bad one, so callers should use it only
// after true.
bool entityPathSegments(std::string_view path, std::vector<Name>& names) {
    names.clear();
    if (path.empty() || path[0] != '/') return false;
    if (path.size() == 1) return true; // the root
    std::size_t i = 1;
    while (true) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        String8 name;
        // Splitting comes before decoding, so an escaped slash stays inside its name. A doubled or
        // trailing '/' yields an empty segment, which is refused: "/a/" fails.
        if (!pathSegmentDecode(path.substr(i, j - i), name)) return false;
        names.emplace_back(std::move(name));
        if (j == path.size()) return true;
        i = j + 1;
    }
}

// Leaves out the collection steps, so for an entity in a container other than a directory this
// text does not lead back to it; uriPath does.
String8 Entity::fullName() const { return pathOf(this, false); }

String8 Entity::uriPath() const { return pathOf(this, true); }

String8 Entity::attributeString(AttributeId id) const { return frameworkAttrName(id); }

// The default for entities without collections; null ends the walk in entityAtSteps.
Entity* Entity::memberNamed(Name const&, Name const&) const { return nullptr; }

// --- entity references in text -------------------------------------------

String8 valueToStrepOfRawPtr(Entity const* e, std::type_info const&) {
    if (!e) return "&null";
    // Needs uriPath, as the reader expects the collection steps.
    return "&" + valueToStrep(e->uriPath());
}

namespace {

// The entity the steps name from the root directory: a directory's entry
// takes one step, a container's member two (collection, key).
Entity* entityAtSteps(std::vector<Name> const& parts) {
    Entity* cur = Dir::root();
    std::size_t k = 0;
    // Stops with null at the first step that finds nothing; with no steps at all the result is the
    // root.
    while (cur && k < parts.size()) {
        if (auto* d = dynamic_cast<Dir*>(cur)) {
            cur = d->entity(parts[k]);
            k += 1;
        } else {
            // A collection without a key names no entity.
            if (k + 1 >= parts.size()) return nullptr;
            cur = cur->memberNamed(parts[k], parts[k + 1]);
            k += 2;
        }
    }
    return cur;
}

} // namespace

// Gives null both for a malformed path and for one that leads nowhere; the parser below reports
// these as different errors.
Ptr<Entity> entityAtPath(String8 const& path) {
    std::vector<Name> parts;
    if (!entityPathSegments(path.view(), parts)) return nullptr;
    return Ptr<Entity>(entityAtSteps(parts));
}

Ptr<Entity> sequenceToValueOfPtr(String8::IteratorConst& it, String8::IteratorConst const& end,
                                 Ptr<Entity>*) {
    skipSpace(it, end);
    // Kept so that later errors point at the '&', not at the place where reading stopped.
    String8::IteratorConst start = it;
    if (it == end || *it != '&') throwParseError("expected an entity reference", start, start, end);
    ++it;
    if (end - it >= 4 && std::string_view(it.ptr(), 4) == "null") {
        String8::IteratorConst after = it;
        after += 4;
        // The word must end here, so "&nullable" is not read as null followed by leftovers.
        if (after == end || !std::isalnum(static_cast<unsigned char>(*after))) {
            it = after;
            return nullptr;
        }
    }
    String8 path = sequenceToValue(it, end, static_cast<String8*>(nullptr));
    std::vector<Name> parts;
    if (!entityPathSegments(path.view(), parts)) {
        throwParseError("malformed entity path", start, start, end);
    }
    Ptr<Entity> e(entityAtSteps(parts));
    // Null is returned for "&null" only; a path that finds nothing is an error.
    if (!e) throwParseError("no entity at this path", start, start, end);
    return e;
}

void cannotConvert(String8::IteratorConst const& it, String8::IteratorConst const& end,
                   std::type_info const& wanted) {
    int status = 0;
    // The demangler returns memory from malloc, hence std::free. If it fails, the raw type name is
    // used.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(wanted.name(), nullptr, nullptr, &status), std::free);
    String8 type = status == 0 && name ? String8(name.get()) : String8(wanted.name());
    throwParseError(("entity of another type than " + type).c_str(), it, it, end);
}

// --- Dir -----------------------------------------------------------------

Dir::Dir(Name name) : Entity(std::move(name)) {}

Dir::~Dir() {
    for (auto it = entries_.begin(); it; ++it) {
        // An entry that has since moved to another parent keeps that parent.
        if (it->entity()->parent() == this) it->entity()->parentIs(nullptr);
    }
}

Dir* Dir::root() {
    static Dir* r = [] {
        auto* d = new Dir(Name(""));
        d->livesForeverIs();
        return d;
    }();
    return r;
}

// Lists e under its name and becomes its parent. Another entity of the same name is replaced, not
// refused.
void Dir::entryIs(Ptr<Entity> const& e) {
    if (!e) throwRangeException("null entity given to a directory");
    if (Entry* old = entries_.find(e->name())) {
        if (old->entity() == e.ptr()) {
            // Already listed; parent it again if another parent took it.
            if (e->parent() != this) {
                e->parentAttrIdIs(entryId);
                e->parentIs(Ptr<Entity>(this));
            }
            return;
        }
        // Done before the removal, after which old may no longer be valid.
        if (old->entity()->parent() == this) old->entity()->parentIs(nullptr);
        entries_.remove(e->name());
    }
    entries_.insert(Ptr<Entry>(new Entry(e)));
    e->parentAttrIdIs(entryId);
    e->parentIs(Ptr<Entity>(this));
}

Ptr<Entity> Dir::entryDel(Name const& n) {
    Ptr<Entry> e = entries_.remove(n);
    if (!e) return nullptr;
    // A reference of its own keeps the entity alive once the entry is gone and the parent is
    // cleared.
    Ptr<Entity> ent = e->entity_;
    if (ent->parent() == this) ent->parentIs(nullptr);
    return ent;
}

String8 Dir::attributeString(AttributeId id) const {
    return id == entryId ? String8("entry") : Entity::attributeString(id);
}

} // namespace Kel
