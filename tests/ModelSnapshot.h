// A whole model read through the generic interface as text, and the first
// difference of two such texts: what the model tests compare between a
// source and its mirror.
#pragma once

#include <Kel/Entity>
#include <Kel/Exception>
#include <Kel/GenericIf>
#include <Kel/Strep>
#include <Kel/Type>

#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace ModelSnapshot {

using Kel::Ptr;

// Path -> attribute name -> text. Members of a collection appear as
// "name[key]"; an owned member has an entry of its own.
using Snapshot = std::map<std::string, std::map<std::string, std::string>>;

// Paths below the mirror's directory, as the source has them.
inline std::string relative(std::string path, std::string const& prefix) {
    if (!prefix.empty() && path.compare(0, prefix.size(), prefix) == 0) path.erase(0, prefix.size());
    return path;
}

// A reference's text ("&" and the quoted path) with the path made relative.
inline std::string referenceText(std::string const& text, std::string const& prefix) {
    if (text.size() > 1 && text.front() == '&' && text != "&null") {
        try {
            return "&" + relative(Kel::strepToValue(Kel::String8(text.substr(1)),
                                                    static_cast<Kel::String8*>(nullptr))
                                      .str(),
                                  prefix);
        } catch (Kel::Exception const&) {
        }
    }
    return text;
}

// The attributes of a type and its bases; a redeclaration replaces the base's.
inline std::vector<Kel::KelAttr const*> attributesOf(Kel::KelType const* t) {
    std::vector<Kel::KelType const*> chain;
    for (; t; t = t->base()) chain.push_back(t);
    std::vector<Kel::KelAttr const*> r;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        for (auto const& a : (*it)->attributes()) {
            auto old = std::find_if(r.begin(), r.end(), [&](Kel::KelAttr const* x) { return x->name() == a->name(); });
            if (old == r.end()) {
                r.push_back(a.ptr());
            } else {
                *old = a.ptr();
            }
        }
    }
    return r;
}

// Where an entity sits and which log adapter it has differ between the sides
// by design.
inline bool isLocal(Kel::KelAttr const& a) {
    switch (a.id()) {
    case Kel::Entity::fwkKeyId:
    case Kel::Entity::parentAttrIdId:
    case Kel::Entity::kelNboAttrLogSaForMsgChannelId:
    case Kel::Entity::kelHasAttrLogInterfaceId:
        return true;
    default:
        return false;
    }
}

inline std::string textOf(Ptr<Kel::GenericIf const> const& v, std::string const& prefix) {
    return v ? referenceText(v->strRep().str(), prefix) : std::string("(null)");
}

inline void walk(Kel::Entity* e, std::string const& prefix, Snapshot& out, bool root = false) {
    std::string const path = relative(e->uriPath().str(), prefix);
    auto& attrs = out[path];
    Ptr<Kel::GenericIf> g = Kel::KelType::genericIf(e, true);
    attrs["(type)"] = g->type() ? g->type()->fullName().str() : "(none)";
    for (Kel::KelAttr const* a : attributesOf(g->type())) {
        if (isLocal(*a)) continue;
        // A root's parent is the directory it was put in: the mirror's own.
        if (root && a->id() == Kel::Entity::parentId) continue;
        std::string const name = a->name().string().str();
        try {
            if (a->isCollection()) {
                std::vector<Kel::Entity*> owned;
                int n = 0;
                for (auto it = g->attributeIteratorConst(a->id()); it && n < 100000; ++it, ++n) {
                    Ptr<Kel::GenericIf const> o = it.obj();
                    auto const* oe = o ? dynamic_cast<Kel::GenericIfEntity const*>(o.ptr()) : nullptr;
                    Kel::Entity* member = oe ? const_cast<Kel::Entity*>(oe->entityPtr()) : nullptr;
                    attrs[name + "[" + textOf(it.key(), prefix) + "]"] =
                        member ? "&" + relative(member->uriPath().str(), prefix) : textOf(o, prefix);
                    if (member && member->parent() == e) owned.push_back(member);
                }
                attrs[name + "#"] = std::to_string(n);
                for (Kel::Entity* m : owned) walk(m, prefix, out, false);
            } else if (a->id() == Kel::Entity::fullNameId) {
                Ptr<Kel::GenericIf const> v =
                    g->attributeOp(Kel::GenericIf::AttributeOp{a->id(), 0}, nullptr, nullptr);
                attrs[name] = v ? relative(Kel::strepToValue(v->strRep(), static_cast<Kel::String8*>(nullptr)).str(),
                                           prefix)
                                : "(null)";
            } else {
                attrs[name] =
                    textOf(g->attributeOp(Kel::GenericIf::AttributeOp{a->id(), 0}, nullptr, nullptr), prefix);
            }
        } catch (std::exception const& x) {
            attrs[name] = std::string("(refused) ") + x.what();
        }
    }
}

// The first difference of two snapshots, or "" when they are equal.
inline std::string firstDifference(Snapshot const& s, Snapshot const& r) {
    for (auto const& [path, attrs] : s) {
        auto it = r.find(path);
        if (it == r.end()) return "the mirror has no " + path;
        for (auto const& [name, text] : attrs) {
            auto jt = it->second.find(name);
            if (jt == it->second.end()) return path + " " + name + ": the mirror has none, the source " + text;
            if (jt->second != text) return path + " " + name + ": the source " + text + ", the mirror " + jt->second;
        }
        for (auto const& [name, text] : it->second) {
            if (!attrs.count(name)) return path + " " + name + ": the source has none, the mirror " + text;
        }
    }
    for (auto const& [path, attrs] : r) {
        if (!s.count(path)) return "the source has no " + path + " (the mirror has it)";
    }
    return {};
}

// Roots that are missing show as such.
inline Snapshot snapshotOf(std::vector<Kel::Entity*> const& roots, std::string const& prefix) {
    Snapshot s;
    for (Kel::Entity* e : roots) {
        if (!e) {
            s["(missing root)"]["(missing)"] = "yes";
            continue;
        }
        walk(e, prefix, s, true);
    }
    return s;
}

} // namespace ModelSnapshot
