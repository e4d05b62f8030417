// qorctl show, get, set and example: a model's entities through their
// generic interfaces (tools/qorctl/Reflect).
#include "Cli"
#include "Model"
#include "Reflect"
#include "Remote"

#include <Kel/Entity>

#include <algorithm>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

namespace Qorctl {

namespace {

// Runs body on the model: the server's, mirrored (body gets the session;
// writing: its replicas send local changes), or with --example the built-in
// example (body gets null). example never connects: it prints the example.
// A CommandFailure or a framework error that body lets through is reported
// on stderr with status 1.
enum class Connects { maybe, writing, never };

// The body's return value becomes the exit status. The session it gets, and the model it works on,
// end when withModel returns, so body must keep no pointer to either.
template <class Body> int withModel(Invocation const& inv, Body body,
                                    Connects connects = Connects::maybe) {
    // Returns the status, so a catch block can report and leave in one statement. The hint about
    // introspection follows any failure while the global reactor is null, since an attribute
    // lookup may have failed for that reason alone.
    auto failed = [&inv](std::string const& message) {
        inv.err << "qorctl: " << message << "\n";
        if (!Kel::IntrospectionReactor::global()) {
            inv.err << "qorctl: KEL_INTROSPECTION is off: the types describe no attributes, so "
                       "their generic interfaces know none\n";
        }
        return exitFailure;
    };
    std::optional<Target> target;
    try {
        // With never, no target is worked out: target stays empty and control falls through to the
        // built-in example below.
        if (connects != Connects::never)
            target = targetOf(inv);
    } catch (UsageFailure const& e) {
        // Wrong usage is reported together with the command it belongs to; failures of other kinds
        // go through failed.
        return usageError(inv.err, e.what(), findCommand(inv.command));
    } catch (CommandFailure const& e) {
        return failed(e.what());
    }
    try {
        if (target) {
            Session session(*target, connects == Connects::writing);
            return body(&session);
        }
        // Named although body does not take it: the handle's destructor removes the entities from
        // the root directory, so it has to live until body has returned.
        ModelHandle model = buildExampleModel();
        return body(nullptr);
    } catch (CommandFailure const& e) {
        return failed(e.what());
    } catch (std::exception const& e) {
        return failed(quotedMessageOf(e));
    }
}

// The identifier of attribute name of g. An unknown name fails with the
// context, naming the attribute once (the context quotes it already).
Kel::AttributeId attributeIdOf(Kel::GenericIf const& g, std::string const& name,
                               std::string const& context) {
    try {
        return g.attributeId(Kel::String8(name));
    } catch (Kel::GenericIf::UnknownAttrException const& e) {
        if (e.culprit().view() == name)
            throw CommandFailure(context + ": unknown attribute of " + typeName(g));
        // Here the culprit is something other than the name asked for, so the exception's own
        // message is kept to tell which.
        throw CommandFailure(context + ": " + quotedMessageOf(e) + " (" + typeName(g) + ")");
    } catch (std::exception const& e) {
        throw CommandFailure(context + ": " + quotedMessageOf(e) + " (" + typeName(g) + ")");
    }
}

// The attribute's view: from its descriptor, or (when the type describes
// none, e.g. with KEL_INTROSPECTION off) a value read by identifier.
AttributeView attributeView(Kel::GenericIf& g, Kel::AttributeId id, std::string const& name) {
    if (Kel::KelAttr const* a = findAttr(g.type(), Kel::Name(name)))
        return viewOf(g, *a);
    AttributeView v;
    v.name = name;
    v.id = id;
    try {
        // A null result leaves v.value unset, which runGet prints as (null). That is different
        // from a refused read, which is caught below and kept in v.refused.
        if (GPtr value = g.attributeOp(Op{id, Op::opGet}, nullptr, nullptr))
            v.value = valueText(value);
    } catch (std::exception const& e) {
        // Stored unquoted, because runGet passes it through quoteMessage when it turns the refusal
        // into a failure.
        v.refused = messageOf(e);
    }
    return v;
}

// A generic reactor that writes down what the interface it watches tells it.
class Recorder : public Kel::GenericIf::Notifiee {
  public:
    // The constructor is private, so a recorder starts out held by a counted pointer and cannot be
    // put on the stack.
    static Kel::Ptr<Recorder> recorderNew() { return new Recorder(); }

    void onGenericAttribute(Kel::AttributeId id, GCPtr const& key) override {
        Kel::GenericIf const* g = notifier();
        // Without a notifier there is nobody to ask for the attribute's name, so the identifier
        // stands in: 7 gives "attr7 (7)". With a notifier the name comes first and the number
        // follows in the same way. A key, when there is one, is appended.
        std::string line = g ? g->attributeString(id).str() : "attr" + std::to_string(id);
        line += " (" + std::to_string(id) + ")";
        if (key)
            line += " " + valueText(key);
        told.push_back(line);
    }
    void onGenericNotification() override { told.push_back("(several attributes)"); }

    std::vector<std::string> told;

  private:
    Recorder() = default;
};

// What a set shows as the old and the new value: a collection's count,
// otherwise the value.
std::string currentText(Kel::GenericIf& g, Kel::AttributeId id, bool collection) {
    // A refused read becomes text instead of an exception: runSet calls this before and after the
    // change, and an attribute that cannot be read may still be set.
    try {
        if (collection)
            return memberCount(g.attributeOp(Op{id, Op::opCount}, nullptr, nullptr));
        return valueText(g.attributeOp(Op{id, Op::opGet}, nullptr, nullptr));
    } catch (std::exception const& e) {
        return "(refused: " + quotedMessageOf(e) + ")";
    }
}

// The texts of a collection's members (their references).
std::vector<std::string> memberTexts(Kel::GenericIf const& g, Kel::AttributeId id) {
    std::vector<std::string> r;
    try {
        // If the iteration throws, the members gathered so far are returned. runSet uses them only
        // to decide whether to print a "made" line, so a short list can at worst report a member
        // that was there before.
        for (auto it = g.attributeIteratorConst(id); it; ++it)
            r.push_back(valueText(it.obj()));
    } catch (std::exception const&) {
    }
    return r;
}

// Why text is no value of t: the library's message, or for an enumeration
// the names it takes.
std::string refusalOf(Kel::KelType const& t, std::string const& text, std::exception const& e) {
    if (t.isEnumType()) {
        std::string names;
        for (auto const& a : t.attributes()) {
            if (a->isEnumerator())
                names += (names.empty() ? "" : ", ") + a->name().string().str();
        }
        // The name as the enumeration read it: a word or a quoted string.
        std::string given = quote(text);
        if (Kel::KelType const* str = Kel::KelType::typeNode("Kel::String8")) {
            try {
                // The reread form is used only up to culpritLimit bytes. If it is longer, the
                // reading throws, or the string type is not found, given stays the quoted original
                // text.
                if (std::string v = valueText(str->genericIf(Kel::String8(text), true));
                    v.size() <= culpritLimit)
                    given = v;
            } catch (std::exception const&) {
            }
        }
        // An enumeration that describes no enumerators has no names to offer, so it falls through
        // to the library's message.
        if (!names.empty())
            return given + " is no " + t.fullName().str() + "; it is one of " + names;
    }
    return quotedMessageOf(e);
}

} // namespace

// A collection that makes its members takes a list with one item per constructor argument:
// ['chip0', &null] gives two items, the first read with types[0] and the second with types[1].
// Anything else, including a collection that doesn't instantiate, is read whole as one value of
// the attribute's value type. Nothing is set here; the caller passes the result to attributeOp.
GPtr valueFromText(Kel::KelAttr const& a, std::string const& text) {
    if (a.isCollection() && a.instantiates()) {
        std::string args;
        for (std::size_t i = 0; i < a.ctorArgNames().size(); ++i)
            args += (i ? ", " : "") + a.ctorArgNames()[i].str();
        std::vector<std::string> items;
        try {
            items = splitList(text);
        } catch (CommandFailure const& e) {
            throw CommandFailure(std::string(e.what()) + "; " + a.name().string().str() +
                                 " makes its members from the list [" + args + "]");
        }
        auto const& types = a.ctorArgTypes();
        // This has to come before the loop, which indexes the argument types and names by item
        // position. Only a surplus is refused: a shorter list is passed on as it is, and the set
        // operation decides about the arguments left out.
        if (items.size() > types.size()) {
            throw CommandFailure("too many arguments in " + quote(text) + ": " +
                                 a.name().string().str() + " takes [" + args + "]");
        }
        Kel::GenericIf::List list;
        for (std::size_t i = 0; i < items.size(); ++i) {
            Kel::KelType const* t = Kel::KelType::typeNode(types[i]);
            // Types are looked up by name at run time, so an argument's type may have no type
            // object even though the attribute describes it.
            if (!t) {
                throw CommandFailure("no type object named " + types[i].str() + " to read " +
                                     a.ctorArgNames()[i].str() + " with");
            }
            try {
                // Each item is read on its own, so a failure can name the argument it was meant
                // for. The order of the list is that of the constructor's arguments.
                list.push_back(t->genericIf(Kel::String8(items[i]), false));
            } catch (std::exception const& e) {
                throw CommandFailure("argument " + a.ctorArgNames()[i].str() + ": " +
                                     refusalOf(*t, items[i], e));
            }
        }
        return Kel::GenericIf::List_::listNew(std::move(list));
    }
    Kel::KelType const* t = a.valueType();
    if (!t)
        throw CommandFailure("attribute " + a.name().string().str() + " has no value type");
    try {
        return t->genericIf(Kel::String8(text), false);
    } catch (std::exception const& e) {
        throw CommandFailure(refusalOf(*t, text, e));
    }
}

int runShow(Invocation const& inv) {
    return withModel(inv, [&](Session*) {
        // Without PATH the root; an empty PATH names nothing.
        std::string_view path = inv.arguments.empty() ? std::string_view("/") : inv.arguments[0];
        bool json = inv.has("--json");
        bool all = inv.has("--all");
        if (isRootPath(path)) {
            if (json)
                inv.out << rootJson();
            else
                printRoot(inv.out);
            return exitOk;
        }
        GPtr g = resolvePath(path, true);
        EntityView v = viewOf(*g);
        if (json) {
            inv.out << entityJson(v, all);
        } else {
            // Collected first and written in one go, so that an exception halfway through printing
            // leaves no partial entity on the output.
            std::ostringstream os;
            printEntity(os, v, "", all);
            inv.out << os.str();
        }
        return exitOk;
    });
}

int runGet(Invocation const& inv) {
    return withModel(inv, [&](Session*) {
        std::string path(inv.arguments[0]);
        std::string attr(inv.arguments[1]);
        std::string context = "cannot get " + quote(attr) + " of " + quote(path);
        GPtr g = resolvePath(path, true);
        Kel::AttributeId id = attributeIdOf(*g, attr, context);
        AttributeView v = attributeView(*g, id, attr);
        // Tested before the output form is chosen, so a refused read fails the command with --json
        // as well.
        if (v.refused)
            throw CommandFailure(context + ": " + quoteMessage(*v.refused));
        if (inv.has("--json")) {
            inv.out << attributeJson(pathOf(*g), v);
        } else if (v.collection) {
            // A collection prints its number of members, not the members: with chip0 and chip1 in
            // cell0, its qorConfig gives 2.
            inv.out << (v.count ? std::to_string(*v.count) : std::string("(null)")) << "\n";
        } else {
            inv.out << v.value.value_or("(null)") << "\n";
        }
        return exitOk;
    });
}

int runSet(Invocation const& inv) {
    return withModel(inv, [&](Session* session) {
        std::string path(inv.arguments[0]);
        std::string attr(inv.arguments[1]);
        std::string text(inv.arguments[2]);
        std::string context = "cannot set " + quote(attr) + " of " + quote(path);
        GPtr g = resolvePath(path, false);
        // The entity is compared, not the path's text, so every spelling that resolves to the root
        // directory is caught.
        if (auto const* e = dynamic_cast<Kel::GenericIfEntity const*>(g.ptr());
            e && e->entityPtr() == Kel::Dir::root()) {
            // It lives as long as the process, and no model owns it.
            throw CommandFailure(context + ": the root directory is no part of the model and "
                                           "does not change");
        }
        Kel::AttributeId id = attributeIdOf(*g, attr, context);
        // The identifier alone is not enough: the descriptor supplies the writable flag and the
        // type to read the text with. It can be missing although the identifier was found, when
        // the type describes no attributes.
        Kel::KelAttr const* a = findAttr(g->type(), Kel::Name(attr));
        if (!a) {
            throw CommandFailure(context + ": " + typeName(*g) +
                                 " describes no attribute of that name, so there is no type to "
                                 "read the value with");
        }
        if (!a->isWritable())
            throw CommandFailure(context + ": the attribute is read-only");
        bool collection = a->isCollection();

        // The text is read before anything is changed or watched, so a value that does not parse
        // leaves the model as it was.
        GPtr value;
        try {
            value = valueFromText(*a, text);
        } catch (CommandFailure const& e) {
            throw CommandFailure(context + ": " + e.what());
        }

        // Must be read before the set, or the old value would already be the new one. For a
        // collection the member texts are kept too, since a count cannot show which member is new.
        std::string before = currentText(*g, id, collection);
        std::vector<std::string> membersBefore;
        if (collection)
            membersBefore = memberTexts(*g, id);
        Kel::Ptr<Recorder> recorder = Recorder::recorderNew();
        // Attached just before the set and detached right after it, so that told holds the
        // notifications of this one change.
        recorder->reactTo(g);
        GPtr made;
        try {
            made = g->attributeOp(Op{id, Op::opSet}, nullptr, value);
        } catch (std::exception const& e) {
            recorder->reactTo(nullptr);
            throw CommandFailure(context + ": " + quotedMessageOf(e));
        }
        // Detached before the barrier: what reaches the replica while waiting for the server is
        // not reported as told by this set.
        recorder->reactTo(nullptr);
        // With the built-in example the session is null, and there is no server to confirm the
        // change.
        if (session) {
            // The server has the last word: its refusal undoes the change
            // on the replica too.
            try {
                session->barrier();
            } catch (CommandFailure const& e) {
                throw CommandFailure(context + ": " + e.what());
            }
        }
        // Read after the barrier, so the new value is the one that stands once the server has
        // answered.
        std::string after = currentText(*g, id, collection);

        std::ostringstream os;
        os << "old: " << before << "\n"
           << "new: " << after << "\n";
        if (made) {
            std::string m = valueText(made);
            // A set may return a member that the collection held already; its text is then among
            // membersBefore and no "made" line is printed.
            if (std::find(membersBefore.begin(), membersBefore.end(), m) == membersBefore.end())
                os << "made: " << m << "\n";
        }
        if (recorder->told.empty())
            os << "told: nothing\n";
        for (auto const& t : recorder->told)
            os << "told: " << t << "\n";
        // Reached only when the set and the barrier have both succeeded, so a refused change
        // prints no old and new values.
        inv.out << os.str();
        return exitOk;
    }, Connects::writing);
}

int runExample(Invocation const& inv) {
    // Connects::never leaves the target empty, so the session passed here is null and goes unused.
    return withModel(inv, [&](Session*) {
        std::ostringstream os;
        printModel(os, inv.has("--all"));
        inv.out << os.str();
        return exitOk;
    }, Connects::never);
}

} // namespace Qorctl
