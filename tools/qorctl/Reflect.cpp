// qorctl — paths, attribute walks and value texts through generic interfaces.
#include "Reflect"

#include <Kel/Entity>
#include <Kel/Exception>
#include <Kel/Strep>

#include <algorithm>
#include <ostream>
#include <utility>

namespace Qorctl {

std::string messageOf(std::exception const& e) {
    if (auto const* k = dynamic_cast<Kel::Exception const*>(&e))
        return k->message().str();
    return e.what();
}

// --- paths -------------------------------------------------------------------

bool isRootPath(std::string_view path) { return path.empty() || path == "/"; }

namespace {

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t i = 1;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        parts.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

std::string typeName(Kel::GenericIf const& g) {
    Kel::KelType const* t = g.type();
    return t ? t->fullName().str() : std::string("(no type)");
}

} // namespace

GPtr resolvePath(std::string_view path, bool isConst) {
    if (path.empty() || path.front() != '/') {
        throw CommandFailure("not an entity path: '" + std::string(path) +
                             "' (a path starts with '/', e.g. /cell0/qorConfig/chip1)");
    }
    std::vector<std::string> parts = splitPath(path);
    std::string at = "/" + parts[0];
    Kel::Entity* first = Kel::Dir::root()->entity(Kel::Name(parts[0]));
    if (!first) {
        throw CommandFailure("no entity at " + at + ": the root directory has no entry '" +
                             parts[0] + "'");
    }
    GPtr g = Kel::KelType::genericIf(first, isConst);
    for (std::size_t i = 1; i < parts.size(); i += 2) {
        std::string const& collection = parts[i];
        std::string step = at + "/" + collection;
        Kel::AttributeId id;
        try {
            id = g->attributeId(Kel::String8(collection));
        } catch (std::exception const& e) {
            throw CommandFailure("no entity at " + step + ": " + messageOf(e) + " of " +
                                 typeName(*g));
        }
        if (i + 1 >= parts.size()) {
            throw CommandFailure(step + " names the collection " + collection + " of " + at +
                                 ", not an entity: add the name of a member");
        }
        std::string const& key = parts[i + 1];
        step += "/" + key;
        GPtr member;
        try {
            member = g->attributeOp(Op{id, Op::opGet},
                                    GCPtr(Kel::genericValue(Kel::Name(key), true)), nullptr);
        } catch (std::exception const& e) {
            throw CommandFailure("no entity at " + step + ": " + messageOf(e));
        }
        if (!member) {
            throw CommandFailure("no entity at " + step + ": " + collection + " of " + at +
                                 " has no member '" + key + "'");
        }
        g = member;
        at = step;
    }
    return g;
}

// --- attributes ----------------------------------------------------------------

Kel::KelAttr const* findAttr(Kel::KelType const* t, Kel::Name const& name) {
    for (; t; t = t->base()) {
        if (Kel::KelAttr const* a = t->attr(name))
            return a;
    }
    return nullptr;
}

std::vector<Kel::KelAttr const*> attributesOf(Kel::KelType const* t) {
    std::vector<Kel::KelType const*> chain;
    for (; t; t = t->base())
        chain.push_back(t);
    std::vector<Kel::KelAttr const*> r;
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

// --- texts -----------------------------------------------------------------------

std::string valueText(GCPtr const& v) { return v ? v->strRep().str() : std::string("(null)"); }

std::string pathOf(Kel::GenericIf const& g) {
    std::string s = g.strRep().str();
    if (s.size() > 1 && s.front() == '&' && s != "&null") {
        try {
            return Kel::strepToValue(Kel::String8(s.substr(1)), static_cast<Kel::String8*>(nullptr))
                .str();
        } catch (Kel::Exception const&) {
        }
    }
    return s;
}

std::string memberCount(GCPtr const& count) {
    std::string n = valueText(count);
    return n + (n == "1" ? " member" : " members");
}

// --- printing --------------------------------------------------------------------

namespace {

std::string padded(std::string s, std::size_t width) {
    if (s.size() < width)
        s.append(width - s.size(), ' ');
    return s;
}

struct Member {
    std::string key;  // the key's text
    std::string text; // the member's text form (its reference)
    GCPtr keyValue;
};

std::vector<Member> membersOf(Kel::GenericIf const& g, Kel::AttributeId id) {
    std::vector<Member> r;
    for (auto it = g.attributeIteratorConst(id); it; ++it) {
        GCPtr k = it.key();
        r.push_back({valueText(k), valueText(it.obj()), k});
    }
    return r;
}

// The entity's attribute lines, each value read through the interface.
struct AttributeLine {
    std::string name;
    std::string value;
    std::vector<Member> members;
    Kel::AttributeId id = 0;
    bool collection = false;
};

std::vector<AttributeLine> attributeLines(Kel::GenericIf& g) {
    std::vector<AttributeLine> lines;
    for (Kel::KelAttr const* a : attributesOf(g.type())) {
        AttributeLine l{a->name().string().str(), {}, {}, a->id(), a->isCollection()};
        try {
            if (l.collection) {
                l.value = memberCount(g.attributeOp(Op{a->id(), Op::opCount}, nullptr, nullptr));
                l.members = membersOf(g, a->id());
            } else {
                l.value = valueText(g.attributeOp(Op{a->id(), Op::opGet}, nullptr, nullptr));
            }
        } catch (std::exception const& e) {
            l.value = "(refused: " + messageOf(e) + ")";
            l.members.clear();
        }
        lines.push_back(std::move(l));
    }
    return lines;
}

void printLines(std::ostream& os, std::vector<AttributeLine> const& lines,
                std::string const& indent) {
    std::size_t width = 0;
    for (auto const& l : lines)
        width = std::max(width, l.name.size());
    for (auto const& l : lines) {
        os << indent << "  " << padded(l.name, width) << "  " << l.value << "\n";
        std::size_t keyWidth = 0;
        for (auto const& m : l.members)
            keyWidth = std::max(keyWidth, m.key.size());
        for (auto const& m : l.members)
            os << indent << "    " << padded(m.key, keyWidth) << "  " << m.text << "\n";
    }
}

// Whether member's parent is owner.
bool owns(Kel::GenericIf& owner, Kel::GenericIf& member) {
    try {
        GPtr p = member.attributeOp(Op{member.attributeId("parent"), Op::opGet}, nullptr, nullptr);
        return p && p->strRep() == owner.strRep();
    } catch (std::exception const&) {
        return false;
    }
}

} // namespace

void printEntity(std::ostream& os, Kel::GenericIf& g, std::string const& indent) {
    os << indent << pathOf(g) << "  " << typeName(g) << "\n";
    printLines(os, attributeLines(g), indent);
}

void printTree(std::ostream& os, Kel::GenericIf& g, std::string const& indent,
               std::vector<std::string>& seen) {
    seen.push_back(pathOf(g));
    std::vector<AttributeLine> lines = attributeLines(g);
    os << indent << pathOf(g) << "  " << typeName(g) << "\n";
    printLines(os, lines, indent);
    for (auto const& l : lines) {
        for (auto const& m : l.members) {
            GPtr child;
            try {
                child = g.attributeOp(Op{l.id, Op::opGet}, m.keyValue, nullptr);
            } catch (std::exception const&) {
                continue;
            }
            if (!child || !owns(g, *child))
                continue;
            if (std::find(seen.begin(), seen.end(), pathOf(*child)) != seen.end())
                continue;
            os << "\n";
            printTree(os, *child, indent + "  ", seen);
        }
    }
}

std::vector<GPtr> rootEntries(bool isConst) {
    std::vector<Kel::Entity*> entities;
    for (auto it = Kel::Dir::root()->entries().begin(); it; ++it)
        entities.push_back(it->entity());
    std::sort(entities.begin(), entities.end(), [](Kel::Entity* a, Kel::Entity* b) {
        return a->name().string() < b->name().string();
    });
    std::vector<GPtr> r;
    for (Kel::Entity* e : entities)
        r.push_back(Kel::KelType::genericIf(e, isConst));
    return r;
}

void printRoot(std::ostream& os) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (GPtr const& g : rootEntries(true))
        rows.emplace_back(pathOf(*g), typeName(*g));
    std::size_t width = 0;
    for (auto const& r : rows)
        width = std::max(width, r.first.size());
    for (auto const& r : rows)
        os << padded(r.first, width) << "  " << r.second << "\n";
}

// --- lists ------------------------------------------------------------------------

namespace {

std::string_view trimmed(std::string_view s) {
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace

std::vector<std::string> splitList(std::string_view text) {
    std::string_view t = trimmed(text);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') {
        throw CommandFailure("expected a list '[...]', got '" + std::string(text) + "'");
    }
    std::string_view inner = t.substr(1, t.size() - 2);
    std::vector<std::string> items;
    if (trimmed(inner).empty())
        return items;
    int depth = 0;
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (quote) {
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '[' || c == '(' || c == '{') {
            ++depth;
        } else if (c == ']' || c == ')' || c == '}') {
            if (--depth < 0)
                break;
        } else if (c == ',' && depth == 0) {
            items.emplace_back(trimmed(inner.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (quote || depth != 0) {
        throw CommandFailure("unbalanced quotes or brackets in the list '" + std::string(text) +
                             "'");
    }
    items.emplace_back(trimmed(inner.substr(start)));
    return items;
}

} // namespace Qorctl
