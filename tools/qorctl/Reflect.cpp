// qorctl — paths, attribute walks and value texts through generic interfaces.
#include "Reflect"
#include "Json"

#include <Kel/Entity>
#include <Kel/Exception>
#include <Kel/Strep>

#include <algorithm>
#include <ostream>
#include <unordered_set>
#include <utility>

namespace Qorctl {

// Turns path texts into entities, reads their attributes through generic interfaces, and writes
// the results as aligned text or JSON. resolvePath follows a path step by step to one interface;
// viewOf reads attributes into plain EntityView and AttributeView values, which printEntity,
// entityJson and attributeJson format without going back to the model. A read that throws is kept
// in the view as a refusal, so one attribute cannot spoil the rest, while a path that leads
// nowhere ends in a CommandFailure. The tree printers look members up again to descend, and share
// one set of printed paths so that shared or cyclic structure is not printed twice.
std::string messageOf(std::exception const& e) {
    if (auto const* k = dynamic_cast<Kel::Exception const*>(&e))
        return k->message().str();
    return e.what();
}

std::string quotedMessageOf(std::exception const& e) { return quoteMessage(messageOf(e)); }

std::string typeName(Kel::GenericIf const& g) {
    Kel::KelType const* t = g.type();
    return t ? t->fullName().str() : std::string("(no type)");
}

// --- attributes ----------------------------------------------------------------

Kel::KelAttr const* findAttr(Kel::KelType const* t, Kel::Name const& name) {
    // The walk goes from the type itself towards its bases, so a derived type's descriptor wins
    // over a base's of the same name. A null type skips the loop and gives null.
    for (; t; t = t->base()) {
        if (Kel::KelAttr const* a = t->attr(name))
            return a;
    }
    return nullptr;
}

// Lists base attributes first, each name once. With a base that has a and b, and a derived type
// that has b and c, the result is a, b, c, where b is the derived descriptor. resolvePath relies
// on the single entry per name: a second one would make a member look ambiguous.
std::vector<Kel::KelAttr const*> attributesOf(Kel::KelType const* t) {
    std::vector<Kel::KelType const*> chain;
    for (; t; t = t->base())
        chain.push_back(t);
    std::vector<Kel::KelAttr const*> r;
    // The chain was gathered from derived to base, so it is read backwards to start at the
    // outermost base.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        for (auto const& a : (*it)->attributes()) {
            auto same = [&](Kel::KelAttr const* x) { return x->name() == a->name(); };
            auto old = std::find_if(r.begin(), r.end(), same);
            if (old == r.end()) {
                r.push_back(a.ptr());
            } else {
                *old = a.ptr(); // the derived type's own descriptor, in the base's place
            }
        }
    }
    return r;
}

bool isFrameworkInternal(Kel::KelAttr const& a) {
    struct Internal {
        Kel::AttributeId id;
        char const* name;
    };
    static constexpr Internal internal[] = {
        {Kel::Entity::fwkKeyId, "fwkKey"},
        {Kel::Entity::parentAttrIdId, "parentAttrId"},
        {Kel::Entity::kelNboAttrLogSaForMsgChannelId, "kelNboAttrLogSaForMsgChannel"},
    };
    for (Internal const& i : internal) {
        // Id and name must both match, so an attribute that shares just one of them with an entry
        // of the table stays visible.
        if (a.id() == i.id && a.name().string().view() == i.name)
            return true;
    }
    return false;
}

// --- texts -----------------------------------------------------------------------

std::string valueText(GCPtr const& v) {
    return v ? printable(v->strRep().view()) : std::string("(null)");
}

std::string pathOf(Kel::GenericIf const& g) {
    std::string s = g.strRep().str();
    // A text that starts with '&' is taken as a marked string value: the mark is dropped and the
    // rest decoded. "&null" and a lone "&" stay as they are, and so does a text that fails to
    // decode, because the catch falls through to the return of s.
    if (s.size() > 1 && s.front() == '&' && s != "&null") {
        try {
            // The null pointer is never a value here; its type tells strepToValue what to produce.
            return Kel::strepToValue(Kel::String8(s.substr(1)), static_cast<Kel::String8*>(nullptr))
                .str();
        } catch (Kel::Exception const&) {
        }
    }
    return s;
}

std::string memberCount(GCPtr const& count) {
    std::string n = valueText(count);
    // The choice is made on the text, so "0" and "(null)" both take the plural.
    return n + (n == "1" ? " member" : " members");
}

// --- paths -------------------------------------------------------------------------

bool isRootPath(std::string_view path) { return path == "/"; }

void checkPathForm(std::string_view path) {
    // pathSteps drops the first character unseen, so this check has to come before it.
    if (path.empty() || path.front() != '/') {
        throw CommandFailure("not an entity path: " + quote(path) +
                             " (a path starts with '/', e.g. /cell0/qorConfig/chip1)");
    }
}

namespace {

// One step of a path: as written, and the name it stands for.
struct Step {
    // Used in messages, so that they show what the user typed.
    std::string text;
    // Used for lookups; the step a%2Fb has the name a/b.
    std::string name;
};

// The steps of a path after its leading '/', without one trailing '/', each
// decoded as the library writes names in paths (Kel::pathSegment: %2F for
// '/', a lone % for the empty name). Throws CommandFailure for a step that
// does not decode.
std::vector<Step> pathSteps(std::string_view path) {
    std::string_view rest = path.substr(1);
    // Just one trailing slash is forgiven: "/a/" gives the single step a, while "/a//" leaves an
    // empty step after a for the decoder to judge.
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    std::vector<Step> steps;
    std::size_t i = 0;
    // The body runs at least once, so the result has at least one step; resolvePath reads steps[0]
    // on the strength of that.
    while (true) {
        std::size_t j = rest.find('/', i);
        // Without a further slash, j is npos and substr takes all that is left.
        std::string_view text = rest.substr(i, j == std::string_view::npos ? j : j - i);
        Kel::String8 name;
        if (!Kel::pathSegmentDecode(text, name)) {
            // Quotes the path from its start through the step that failed, so the user sees where
            // it went wrong.
            std::string at = "/" + std::string(rest.substr(0, j));
            throw CommandFailure(
                "malformed path " + quote(at) + ": " +
                (text.empty() ? std::string("an empty step (the empty name is written %)")
                              : "the step " + quote(text) + " has a '%' without two hex digits"));
        }
        steps.push_back({std::string(text), name.str()});
        if (j == std::string_view::npos)
            break;
        i = j + 1;
    }
    return steps;
}

// The path as written, up to and including step n.
std::string stepsUpTo(std::vector<Step> const& steps, std::size_t n) {
    std::string s;
    // An n past the end is cut to the steps there are.
    for (std::size_t i = 0; i <= n && i < steps.size(); ++i)
        s += "/" + steps[i].text;
    return s;
}

// The member of g's collection a with that key; null if there is none.
GPtr memberOf(Kel::GenericIf& g, Kel::KelAttr const& a, std::string const& key) {
    // The lookup may throw as well as return null. resolvePath reports a throw when the collection
    // was named, and ignores it when it is only trying collections.
    return g.attributeOp(Op{a.id(), Op::opGet}, GCPtr(Kel::genericValue(Kel::Name(key), true)),
                         nullptr);
}

} // namespace

// After the root lookup, each step is read in a fixed order: as a directory entry, then as a
// collection name followed by a key, then as a key in whichever collection has it. With qorConfig
// a collection of cell0, /cell0/qorConfig/chip1 takes two steps at once at i = 1 and ends at i =
// 3; /cell0/chip1 reaches the same member through the search.
GPtr resolvePath(std::string_view path, bool isConst) {
    checkPathForm(path);
    Kel::Dir* root = Kel::Dir::root();
    if (path == "/")
        return Kel::KelType::genericIf(root, isConst);

    std::vector<Step> steps = pathSteps(path);
    Kel::Entity* first = root->entity(Kel::Name(steps[0].name));
    if (!first) {
        throw CommandFailure("no entity at " + quote(stepsUpTo(steps, 0)) +
                             ": the root directory has no entry of that name");
    }
    GPtr g = Kel::KelType::genericIf(first, isConst);
    std::size_t i = 1;
    // At the top of each round, g is the entity that the steps before i lead to, and step i is the
    // next to read.
    while (i < steps.size()) {
        std::string const& step = steps[i].name;
        std::string at = pathOf(*g);
        // A directory (qorctl --dds --all-models keeps each model in one)
        // holds its entries as one step each, as uriPath writes them.
        if (auto const* ge = dynamic_cast<Kel::GenericIfEntity const*>(g.ptr())) {
            // Directories are settled before attributes are considered: a step below one is an
            // entry name or an error, never one of the directory's own attributes.
            if (auto const* dir = dynamic_cast<Kel::Dir const*>(ge->entityPtr())) {
                Kel::Entity* e = dir->entity(Kel::Name(step));
                if (!e)
                    throw CommandFailure("no entity at " + quote(stepsUpTo(steps, i)) + ": " + quote(at) +
                                         " has no entry of that name");
                g = Kel::KelType::genericIf(e, isConst);
                ++i;
                continue;
            }
        }
        // May be null. A step that names a collection but is the last one is not taken as a
        // collection here; it can still be a member's key below, and is reported as an unfinished
        // path only if it is not.
        Kel::KelAttr const* named = findAttr(g->type(), Kel::Name(step));

        // uriPath form: a collection's name and a member's key.
        if (named && named->isCollection() && i + 1 < steps.size()) {
            GPtr member;
            try {
                member = memberOf(*g, *named, steps[i + 1].name);
            } catch (std::exception const& e) {
                // Rethrown with the typed path in front, since the lookup's own message need not
                // say which step it was about.
                throw CommandFailure("no entity at " + quote(stepsUpTo(steps, i + 1)) + ": " +
                                     quotedMessageOf(e));
            }
            // Once a collection has been named, a missing member is final; the search through all
            // collections is not tried.
            if (!member) {
                throw CommandFailure("no entity at " + quote(stepsUpTo(steps, i + 1)) +
                                     ": the collection " + named->name().string().str() + " of " +
                                     quote(at) + " has no member of that name");
            }
            g = member;
            i += 2;
            continue;
        }

        // fullName form: a member's key, in whichever collection holds it.
        std::vector<std::pair<Kel::KelAttr const*, GPtr>> found;
        // All collections are searched even after a hit, because a second hit makes the step
        // ambiguous.
        for (Kel::KelAttr const* a : attributesOf(g->type())) {
            if (!a->isCollection())
                continue;
            try {
                if (GPtr m = memberOf(*g, *a, step))
                    found.emplace_back(a, m);
            } catch (std::exception const&) {
                // This collection takes no such key: not what the step means.
            }
        }
        if (found.size() > 1) {
            std::string both;
            for (std::size_t k = 0; k < found.size(); ++k) {
                // For three matches this gives "x, y or z": nothing before the first, a comma
                // before the second, " or " before the last. For two it gives "x or y".
                both += k == 0 ? "" : k + 1 == found.size() ? " or " : ", ";
                both += quote(at + "/" + found[k].first->name().string().str() + "/" +
                               steps[i].text);
            }
            throw CommandFailure(quote(stepsUpTo(steps, i)) + " could mean " + both +
                                 ": name the collection before the member");
        }
        if (found.size() == 1) {
            g = found.front().second;
            i += 1;
            continue;
        }
        // Only the last step can get here with a collection's name, since an earlier one has
        // either moved on or thrown above.
        if (named && named->isCollection()) {
            throw CommandFailure(quote(stepsUpTo(steps, i)) + " names the collection " +
                                 named->name().string().str() + " of " + quote(at) +
                                 ", not an entity: add the name of a member");
        }
        if (named) {
            throw CommandFailure("no entity at " + quote(stepsUpTo(steps, i)) + ": " +
                                 named->name().string().str() + " of " + quote(at) +
                                 " is not a collection");
        }
        throw CommandFailure("no entity at " + quote(stepsUpTo(steps, i)) + ": " + quote(at) +
                             " (" + typeName(*g) +
                             ") has no collection and no member of that name");
    }
    return g;
}

// --- reading attributes ----------------------------------------------------------

namespace {

std::vector<MemberView> membersOf(Kel::GenericIf const& g, Kel::AttributeId id) {
    std::vector<MemberView> r;
    for (auto it = g.attributeIteratorConst(id); it; ++it) {
        GCPtr k = it.key();
        // The key is kept both as text for display and as the value itself, which printTree passes
        // back to look the member up without parsing the text.
        r.push_back({valueText(k), valueText(it.obj()), k});
    }
    return r;
}

// Reads the count back from its text form; a null value or a text that is no number gives an empty
// result, shown as "(null)" or JSON null.
std::optional<unsigned long long> countOf(GCPtr const& v) {
    if (!v)
        return std::nullopt;
    try {
        return Kel::strepToValue(v->strRep(), static_cast<unsigned long long*>(nullptr));
    } catch (Kel::Exception const&) {
        return std::nullopt;
    }
}

} // namespace

AttributeView viewOf(Kel::GenericIf& g, Kel::KelAttr const& a) {
    AttributeView v;
    v.name = a.name().string().str();
    v.id = a.id();
    v.valueType = a.valueType() ? a.valueType()->fullName().str() : std::string();
    v.collection = a.isCollection();
    v.internal = isFrameworkInternal(a);
    // A collection is read in two calls, the count and then the members, and either may throw.
    try {
        if (v.collection) {
            v.count = countOf(g.attributeOp(Op{a.id(), Op::opCount}, nullptr, nullptr));
            v.members = membersOf(g, a.id());
        } else if (GPtr value = g.attributeOp(Op{a.id(), Op::opGet}, nullptr, nullptr)) {
            // A null result leaves value empty, which is not a refusal: it prints as "(null)" and
            // as null in JSON.
            v.value = valueText(value);
        }
    } catch (std::exception const& e) {
        // Anything read before the throw is dropped, so a refused view never carries a partial
        // member list that could pass for a complete one.
        v.refused = messageOf(e);
        v.count.reset();
        v.value.reset();
        v.members.clear();
    }
    return v;
}

EntityView viewOf(Kel::GenericIf& g) {
    EntityView v{pathOf(g), typeName(g), {}};
    for (Kel::KelAttr const* a : attributesOf(g.type()))
        v.attributes.push_back(viewOf(g, *a));
    return v;
}

// --- printing --------------------------------------------------------------------

namespace {

std::string padded(std::string s, std::size_t width) {
    // Pads but never cuts, so a text longer than the width pushes its row out of line rather than
    // losing characters.
    if (s.size() < width)
        s.append(width - s.size(), ' ');
    return s;
}

std::string shownValue(AttributeView const& a) {
    // The refusal is tested first because the fields below it are then empty and would read as a
    // null value.
    if (a.refused)
        return "(refused: " + quoteMessage(*a.refused) + ")";
    if (a.collection) {
        std::string n = a.count ? std::to_string(*a.count) : std::string("(null)");
        return n + (n == "1" ? " member" : " members");
    }
    return a.value ? *a.value : std::string("(null)");
}

// Whether member's parent is owner.
bool owns(Kel::GenericIf& owner, Kel::GenericIf& member) {
    try {
        GPtr p = member.attributeOp(Op{Kel::Entity::parentId, Op::opGet}, nullptr, nullptr);
        // Compares text forms rather than addresses. A null parent, or a parent that cannot be
        // read, means not owned, so printTree lists such a member but does not descend into it.
        return p && p->strRep() == owner.strRep();
    } catch (std::exception const&) {
        return false;
    }
}

} // namespace

void printEntity(std::ostream& os, EntityView const& v, std::string const& indent, bool all) {
    os << indent << escaped(v.path) << "  " << v.type << "\n";
    // Measured over the attributes that will be shown, so a long hidden name does not widen the
    // column.
    std::size_t width = 0;
    for (auto const& a : v.attributes) {
        if (all || !a.internal)
            width = std::max(width, a.name.size());
    }
    for (auto const& a : v.attributes) {
        if (!all && a.internal)
            continue;
        os << indent << "  " << padded(a.name, width) << "  " << shownValue(a) << "\n";
        // Each collection aligns its own keys, independently of the others.
        std::size_t keyWidth = 0;
        for (auto const& m : a.members)
            keyWidth = std::max(keyWidth, m.key.size());
        for (auto const& m : a.members)
            os << indent << "    " << padded(m.key, keyWidth) << "  " << m.text << "\n";
    }
}

void printTree(std::ostream& os, Kel::GenericIf& g, std::string const& indent, bool all,
               std::unordered_set<std::string>& seen) {
    EntityView v = viewOf(g);
    // Recorded before the descent, so that a cycle leading back here finds the path already
    // present and stops.
    seen.insert(v.path);
    printEntity(os, v, indent, all);
    for (auto const& a : v.attributes) {
        for (auto const& m : a.members) {
            GPtr child;
            try {
                child = g.attributeOp(Op{a.id, Op::opGet}, m.keyValue, nullptr);
            } catch (std::exception const&) {
                // Only the subtree is left out; the member's own line was already written by
                // printEntity.
                continue;
            }
            if (!child || !owns(g, *child))
                continue;
            // Tested before the blank line is written, so a skipped child leaves no gap.
            if (seen.count(pathOf(*child)))
                continue;
            os << "\n";
            printTree(os, *child, indent + "  ", all, seen);
        }
    }
}

void printTrees(std::ostream& os, std::vector<GPtr> const& roots, bool all) {
    std::unordered_set<std::string> seen;
    bool first = true;
    for (GPtr const& g : roots) {
        // The set is shared by all roots. A root already printed beneath an earlier one is
        // skipped, and one printed here first is left out later under its parent.
        if (seen.count(pathOf(*g)))
            continue;
        if (!first)
            os << "\n";
        // Set only once a tree is really printed, so skipped roots add no separators.
        first = false;
        printTree(os, *g, "", all, seen);
    }
}

void printModel(std::ostream& os, bool all) { printTrees(os, rootEntries(true), all); }

std::vector<GPtr> dirEntries(Kel::Dir const& dir, bool isConst) {
    std::vector<Kel::Entity*> entities;
    for (auto it = dir.entries().begin(); it; ++it)
        entities.push_back(it->entity());
    // Sorting by name gives listings and trees an order that does not depend on how the directory
    // iterates.
    std::sort(entities.begin(), entities.end(), [](Kel::Entity* a, Kel::Entity* b) {
        return a->name().string() < b->name().string();
    });
    std::vector<GPtr> r;
    for (Kel::Entity* e : entities)
        r.push_back(Kel::KelType::genericIf(e, isConst));
    return r;
}

std::vector<GPtr> rootEntries(bool isConst) { return dirEntries(*Kel::Dir::root(), isConst); }

void printRoot(std::ostream& os) {
    // The rows are gathered before any output, because the width of the first column depends on
    // all of them.
    std::vector<std::pair<std::string, std::string>> rows;
    for (GPtr const& g : rootEntries(true))
        rows.emplace_back(escaped(pathOf(*g)), typeName(*g));
    std::size_t width = 0;
    for (auto const& r : rows)
        width = std::max(width, r.first.size());
    for (auto const& r : rows)
        os << padded(r.first, width) << "  " << r.second << "\n";
}

// --- JSON ------------------------------------------------------------------------

namespace {

void appendOptionalString(std::string& out, std::optional<std::string> const& s) {
    if (s)
        appendJsonString(out, *s);
    else
        out += "null";
}

// The members of an attribute object after "name" (shared by show and get).
void appendAttributeMembers(std::string& out, AttributeView const& a, std::string const& indent) {
    // Starts with a comma and leaves the object open: the caller must have written "name" already
    // and must add the closing brace.
    out += ", \"id\": " + std::to_string(a.id);
    out += ", \"valueType\": ";
    appendJsonString(out, a.valueType);
    if (a.collection) {
        out += ", \"count\": ";
        // An unreadable count becomes null, while a collection with no members has the count its
        // opCount gave.
        out += a.count ? std::to_string(*a.count) : std::string("null");
        out += ", \"members\": [";
        for (std::size_t i = 0; i < a.members.size(); ++i) {
            out += i ? ",\n" : "\n";
            out += indent + "  {\"key\": ";
            appendJsonString(out, a.members[i].key);
            out += ", \"value\": ";
            appendJsonString(out, a.members[i].text);
            out += "}";
        }
        // With no members the array closes at once as []; otherwise the bracket goes on its own
        // line at the caller's indent.
        out += a.members.empty() ? "]" : "\n" + indent + "]";
    } else {
        out += ", \"value\": ";
        appendOptionalString(out, a.value);
    }
    // Present only when the read failed, which lets a reader tell a refused value from one that is
    // null.
    if (a.refused) {
        out += ", \"refused\": ";
        appendJsonString(out, *a.refused);
    }
}

} // namespace

std::string entityJson(EntityView const& v, bool all) {
    std::string out = "{\n  \"path\": ";
    appendJsonString(out, v.path);
    out += ",\n  \"type\": ";
    appendJsonString(out, v.type);
    out += ",\n  \"attributes\": [";
    bool first = true;
    for (auto const& a : v.attributes) {
        // Skipped before first is touched, so hidden attributes leave no stray comma.
        if (!all && a.internal)
            continue;
        out += first ? "\n" : ",\n";
        first = false;
        out += "    {\"name\": ";
        appendJsonString(out, a.name);
        appendAttributeMembers(out, a, "    ");
        out += "}";
    }
    // If first is still true nothing was written, and the array closes as [] on the same line.
    out += first ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

std::string attributeJson(std::string const& path, AttributeView const& a) {
    std::string out = "{\"path\": ";
    appendJsonString(out, path);
    out += ", \"name\": ";
    appendJsonString(out, a.name);
    // The empty indent suits a top-level object: a plain value stays on one line, and members, if
    // any, are indented by two spaces.
    appendAttributeMembers(out, a, "");
    out += "}\n";
    return out;
}

std::string rootJson() {
    std::string out = "{\n  \"path\": \"/\",\n  \"entries\": [";
    bool first = true;
    for (GPtr const& g : rootEntries(true)) {
        out += first ? "\n" : ",\n";
        first = false;
        out += "    {\"path\": ";
        appendJsonString(out, pathOf(*g));
        out += ", \"type\": ";
        appendJsonString(out, typeName(*g));
        out += "}";
    }
    out += first ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

} // namespace Qorctl
