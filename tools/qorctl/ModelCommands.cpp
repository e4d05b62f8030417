// qorctl show, get, set and example: a model's entities through their
// generic interfaces (tools/qorctl/Reflect).
#include "Cli"
#include "Model"
#include "Reflect"

#include <Kel/Entity>

#include <algorithm>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

namespace Qorctl {

namespace {

// Runs body on the model --model names; a CommandFailure or a framework error
// that body lets through is reported on stderr with status 1.
template <class Body> int withModel(Invocation const& inv, Body body) {
    std::optional<ModelHandle> model = openModel(inv);
    if (!model)
        return exitUsage;
    try {
        return body();
    } catch (std::exception const& e) {
        inv.err << "qorctl: " << messageOf(e) << "\n";
        if (!Kel::IntrospectionReactor::global()) {
            inv.err << "qorctl: KEL_INTROSPECTION is off: the types describe no attributes, so "
                       "their generic interfaces know none\n";
        }
        return exitFailure;
    }
}

std::string typeName(Kel::GenericIf const& g) {
    return g.type() ? g.type()->fullName().str() : std::string("(no type)");
}

// The identifier of attribute name of g; the framework's unknown-attribute
// error, with the type, as a CommandFailure.
Kel::AttributeId attributeIdOf(Kel::GenericIf const& g, std::string const& name,
                               std::string const& context) {
    try {
        return g.attributeId(Kel::String8(name));
    } catch (std::exception const& e) {
        throw CommandFailure(context + ": " + messageOf(e) + " of " + typeName(g));
    }
}

// A generic reactor that writes down what the interface it watches tells it.
class Recorder : public Kel::GenericIf::Notifiee {
  public:
    static Kel::Ptr<Recorder> recorderNew() { return new Recorder(); }

    void watch(GPtr const& g) {
        isRegisteredNotifieeIs(true);
        notifierIs(Kel::Ptr<Kel::PtrInterface const>(g.ptr()));
    }

    void onGenericAttribute(Kel::AttributeId id, GCPtr const& key) override {
        Kel::GenericIf const* g = notifier();
        std::string line = g ? g->attributeString(id).str() : "attr" + std::to_string(id);
        line += " (" + std::to_string(id) + ")";
        if (key)
            line += " " + key->strRep().str();
        told.push_back(line);
    }
    void onGenericNotification() override { told.push_back("(several attributes)"); }

    std::vector<std::string> told;

  private:
    Recorder() = default;
};

// The value a set applies, read from text with the attribute's type objects:
// of an instantiating collection, a list of the member's constructor
// arguments; otherwise one value of the attribute's value type (of a
// collection, the member type: an entity reference).
GPtr valueFromText(Kel::KelAttr const& a, std::string const& text) {
    if (a.isCollection() && a.instantiates()) {
        std::vector<std::string> items;
        std::string args;
        for (std::size_t i = 0; i < a.ctorArgNames().size(); ++i)
            args += (i ? ", " : "") + a.ctorArgNames()[i].str();
        try {
            items = splitList(text);
        } catch (CommandFailure const& e) {
            throw CommandFailure(std::string(e.what()) + "; " + a.name().string().str() +
                                 " creates its members from the list [" + args + "]");
        }
        auto const& types = a.ctorArgTypes();
        if (items.size() > types.size()) {
            throw CommandFailure("too many arguments in " + text + ": " + a.name().string().str() +
                                 " takes [" + args + "]");
        }
        Kel::GenericIf::List list;
        for (std::size_t i = 0; i < items.size(); ++i) {
            Kel::KelType const* t = Kel::KelType::typeNode(types[i]);
            if (!t) {
                throw CommandFailure("no type object named " + types[i].str() + " to read " +
                                     a.ctorArgNames()[i].str() + " with");
            }
            list.push_back(t->genericIf(Kel::String8(items[i]), false));
        }
        return Kel::GenericIf::List_::listNew(std::move(list));
    }
    Kel::KelType const* t = a.valueType();
    if (!t)
        throw CommandFailure("attribute " + a.name().string().str() + " has no value type");
    return t->genericIf(Kel::String8(text), false);
}

// What a set shows as the old and the new value: a collection's count,
// otherwise the value.
std::string currentText(Kel::GenericIf& g, Kel::AttributeId id, bool collection) {
    try {
        if (collection)
            return memberCount(g.attributeOp(Op{id, Op::opCount}, nullptr, nullptr));
        return valueText(g.attributeOp(Op{id, Op::opGet}, nullptr, nullptr));
    } catch (std::exception const& e) {
        return "(refused: " + messageOf(e) + ")";
    }
}

} // namespace

int runShow(Invocation const& inv) {
    return withModel(inv, [&] {
        std::string_view path = inv.arguments.empty() ? std::string_view() : inv.arguments[0];
        if (isRootPath(path)) {
            printRoot(inv.out);
            return exitOk;
        }
        GPtr g = resolvePath(path, true);
        std::ostringstream os;
        printEntity(os, *g, "");
        inv.out << os.str();
        return exitOk;
    });
}

int runGet(Invocation const& inv) {
    return withModel(inv, [&] {
        std::string path(inv.arguments[0]);
        std::string attr(inv.arguments[1]);
        std::string context = "cannot get " + attr + " of " + path;
        GPtr g = resolvePath(path, true);
        Kel::AttributeId id = attributeIdOf(*g, attr, context);
        Kel::KelAttr const* a = findAttr(g->type(), Kel::Name(attr));
        bool collection = a && a->isCollection();
        std::string text;
        try {
            text = collection ? valueText(g->attributeOp(Op{id, Op::opCount}, nullptr, nullptr))
                              : valueText(g->attributeOp(Op{id, Op::opGet}, nullptr, nullptr));
        } catch (std::exception const& e) {
            throw CommandFailure(context + ": " + messageOf(e));
        }
        inv.out << text << "\n";
        return exitOk;
    });
}

int runSet(Invocation const& inv) {
    return withModel(inv, [&] {
        std::string path(inv.arguments[0]);
        std::string attr(inv.arguments[1]);
        std::string text(inv.arguments[2]);
        std::string context = "cannot set " + attr + " of " + path;
        GPtr g = resolvePath(path, false);
        Kel::AttributeId id = attributeIdOf(*g, attr, context);
        Kel::KelAttr const* a = findAttr(g->type(), Kel::Name(attr));
        if (!a) {
            throw CommandFailure(context + ": " + typeName(*g) + " describes no attribute " + attr +
                                 ", so there is no type to read '" + text + "' with");
        }
        bool collection = a->isCollection();

        GPtr value;
        try {
            value = valueFromText(*a, text);
        } catch (CommandFailure const& e) {
            throw CommandFailure(context + ": " + e.what());
        } catch (std::exception const& e) {
            throw CommandFailure(context + ": " + messageOf(e));
        }

        std::string before = currentText(*g, id, collection);
        Kel::Ptr<Recorder> recorder = Recorder::recorderNew();
        recorder->watch(g);
        GPtr made;
        try {
            made = g->attributeOp(Op{id, Op::opSet}, nullptr, value);
        } catch (std::exception const& e) {
            recorder->notifierIs(nullptr);
            throw CommandFailure(context + ": " + messageOf(e));
        }
        recorder->notifierIs(nullptr);
        std::string after = currentText(*g, id, collection);

        std::ostringstream os;
        os << "old: " << before << "\n"
           << "new: " << after << "\n";
        if (made)
            os << "made: " << made->strRep() << "\n";
        if (recorder->told.empty())
            os << "told: nothing\n";
        for (auto const& t : recorder->told)
            os << "told: " << t << "\n";
        inv.out << os.str();
        return exitOk;
    });
}

int runExample(Invocation const& inv) {
    return withModel(inv, [&] {
        std::ostringstream os;
        std::vector<std::string> seen;
        bool first = true;
        for (GPtr const& g : rootEntries(true)) {
            if (std::find(seen.begin(), seen.end(), pathOf(*g)) != seen.end())
                continue;
            if (!first)
                os << "\n";
            first = false;
            printTree(os, *g, "", seen);
        }
        inv.out << os.str();
        return exitOk;
    });
}

} // namespace Qorctl
