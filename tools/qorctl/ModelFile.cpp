// Model files: a model described by lines, for qorctl serve --model.
//
//   # a comment; blank lines are ignored
//   new CellConfig cell0                      a top-level entity of the root directory
//   set /cell0 qorConfig ['chip0', &null]     as qorctl set: PATH ATTR VALUE
//
// VALUE is the rest of the line, in the text forms of docs/strep.md, so it
// needs no quoting for the shell's sake.
#include "Model"
#include "Reflect"
#include "Text"

#include <qor/HwQor>

#include <hardware/Fru>
#include <hardware/Gpio>
#include <hardware/Smbus>

#include <Kel/Entity>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace Qorctl {

namespace {

namespace Q = Hardware::Qor;

using Maker = Kel::Ptr<Kel::Entity> (*)(Kel::Name);

// The types a model file can make at the top of the model, by the names
// the file uses (the classes' own).
struct TopType {
    char const* name;
    Maker make;
};

Kel::Ptr<Kel::Entity> makeCell(Kel::Name n) { return Q::cellConfigFactory(n); }
Kel::Ptr<Kel::Entity> makeCellStatus(Kel::Name n) { return Q::cellStatusFactory(n); }
Kel::Ptr<Kel::Entity> makeConfigDir(Kel::Name n) { return Q::allConfigDirFactory(n); }
Kel::Ptr<Kel::Entity> makeStatusDir(Kel::Name n) { return Q::allStatusDirFactory(n); }
Kel::Ptr<Kel::Entity> makeSmbus(Kel::Name n) { return Hardware::SmbusDevice::smbusDeviceNew(n); }
Kel::Ptr<Kel::Entity> makeGpo(Kel::Name n) { return Fru::Gpo::gpoNew(n); }
Kel::Ptr<Kel::Entity> makePin(Kel::Name n) { return Hardware::Gpio::PinConfig::pinConfigNew(n); }

TopType const topTypes[] = {
    {"CellConfig", makeCell},     {"CellStatus", makeCellStatus}, {"AllConfigDir", makeConfigDir},
    {"AllStatusDir", makeStatusDir}, {"SmbusDevice", makeSmbus},   {"Gpo", makeGpo},
    {"PinConfig", makePin},
};

// The type object of what t makes: of an instance made and let go at once
// (it is in no directory, so nothing of the model sees it).
Kel::KelType const* typeObjectOf(TopType const& t) {
    Kel::Ptr<Kel::Entity> probe = t.make(Kel::Name("probe"));
    return probe->fwkType();
}

std::string topTypeNames() {
    std::string s;
    for (TopType const& t : topTypes)
        s += std::string(s.empty() ? "" : ", ") + t.name;
    return s;
}

// A word of a line and its column (counted from 1, in bytes).
struct Word {
    std::string text;
    std::size_t column = 0;
};

// One line, read: its verb and words, and for set the value (the rest).
struct Line {
    std::size_t number = 0;
    std::string verb;
    std::vector<Word> words; // after the verb
    Word value;              // set: the rest of the line after PATH and ATTR
    TopType const* type = nullptr; // new
};

// The failure of a line: "FILE:LINE:COLUMN: message".
class LineError {
  public:
    std::size_t column;
    std::string message;
};

bool blank(char c) { return c == ' ' || c == '\t'; }

// The next word from at on; at moves past it.
std::optional<Word> nextWord(std::string const& s, std::size_t& at) {
    while (at < s.size() && blank(s[at]))
        ++at;
    if (at >= s.size())
        return std::nullopt;
    Word w;
    w.column = at + 1;
    while (at < s.size() && !blank(s[at]))
        w.text += s[at++];
    return w;
}

// Reads a line's words; throws LineError for what is wrong with its form.
Line readLine(std::string const& text, std::size_t number) {
    Line l;
    l.number = number;
    std::size_t at = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            throw LineError{i + 1, "a control character (" + quote(text.substr(i, 1)) +
                                       ") has no place in a model file"};
    }
    std::optional<Word> verb = nextWord(text, at);
    l.verb = verb->text;
    auto need = [&](char const* what) {
        std::optional<Word> w = nextWord(text, at);
        if (!w)
            throw LineError{text.size() + 1, std::string("'") + l.verb + "' needs " + what};
        return *w;
    };
    if (l.verb == "new") {
        Word type = need("a type and a name: new TYPE NAME");
        Word name = need("a name after the type: new TYPE NAME");
        if (std::optional<Word> extra = nextWord(text, at))
            throw LineError{extra->column, "unexpected " + quote(extra->text) +
                                               " after the name: new TYPE NAME"};
        for (TopType const& t : topTypes) {
            if (type.text == t.name)
                l.type = &t;
        }
        if (!l.type)
            throw LineError{type.column, "unknown type " + quote(type.text) +
                                             "; a model file makes " + topTypeNames()};
        for (char c : name.text) {
            if (c == '/' || c == '\'' || c == '"' || c == '&')
                throw LineError{name.column, "the name " + quote(name.text) +
                                                 " has a character a path cannot carry"};
        }
        l.words = {type, name};
        return l;
    }
    if (l.verb == "set") {
        Word path = need("a path, an attribute and a value: set PATH ATTR VALUE");
        Word attr = need("an attribute and a value after the path: set PATH ATTR VALUE");
        while (at < text.size() && blank(text[at]))
            ++at;
        if (at >= text.size())
            throw LineError{text.size() + 1, "'set' needs a value after the attribute: set PATH "
                                             "ATTR VALUE"};
        std::size_t end = text.size();
        while (end > at && blank(text[end - 1]))
            --end;
        l.value = Word{text.substr(at, end - at), at + 1};
        if (path.text.empty() || path.text.front() != '/')
            throw LineError{path.column, "the path " + quote(path.text) +
                                             " must start at the root: /NAME/..."};
        l.words = {path, attr};
        return l;
    }
    throw LineError{verb->column, "unknown word " + quote(l.verb) +
                                      "; a line is 'new TYPE NAME' or 'set PATH ATTR VALUE'"};
}

// The key of the member a collection's value makes or lists: the name (the
// first of an instantiating collection's arguments; a listed entity's own
// name), as text. Empty when there is none to tell.
std::string memberKey(GPtr const& value) {
    if (auto const* list = dynamic_cast<Kel::GenericIf::List_ const*>(value.ptr()))
        return list->list().empty() ? std::string() : valueText(list->list().front());
    if (auto const* e = dynamic_cast<Kel::GenericIfEntity const*>(value.ptr()); e && e->entityPtr())
        return quote(e->entityPtr()->name().string().str());
    return {};
}

// The members the set lines made so far: "PATH ATTR KEY" to the line.
using MembersMade = std::map<std::string, std::size_t>;

// Applies a set line to the model built so far; throws LineError. A second
// member of one name in a collection is refused: the later line would
// replace (or be refused against) the earlier one's.
void applySet(Line const& l, MembersMade& members) {
    Word const& path = l.words[0];
    Word const& attr = l.words[1];
    GPtr g;
    try {
        g = resolvePath(path.text, false);
    } catch (std::exception const& e) {
        throw LineError{path.column, e.what()};
    }
    if (auto const* e = dynamic_cast<Kel::GenericIfEntity const*>(g.ptr());
        e && e->entityPtr() == Kel::Dir::root())
        throw LineError{path.column, "the root directory takes entities by 'new' lines"};
    Kel::KelAttr const* a = findAttr(g->type(), Kel::Name(attr.text));
    if (!a)
        throw LineError{attr.column, "unknown attribute " + quote(attr.text) + " of " + typeName(*g)};
    if (!a->isWritable())
        throw LineError{attr.column, "the attribute " + quote(attr.text) + " is read-only"};
    GPtr value;
    try {
        value = valueFromText(*a, l.value.text);
    } catch (std::exception const& e) {
        throw LineError{l.value.column, e.what()};
    }
    if (a->isCollection()) {
        if (std::string key = memberKey(value); !key.empty()) {
            std::string where = attr.text + " of " + quote(pathOf(*g));
            auto [at, fresh] = members.emplace(where + " " + key, l.number);
            if (!fresh) {
                throw LineError{l.value.column, "a second member " + key + " in " + where +
                                                    ": line " + std::to_string(at->second) +
                                                    " makes it already"};
            }
        }
    }
    try {
        Kel::AttributeId id = g->attributeId(Kel::String8(attr.text));
        g->attributeOp(Op{id, Op::opSet}, nullptr, value);
    } catch (std::exception const& e) {
        throw LineError{l.value.column, quotedMessageOf(e)};
    }
}

} // namespace

ModelHandle loadModelFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw CommandFailure("cannot read the model file " + quote(path));
    auto where = [&path](std::size_t line, std::size_t column) {
        return quote(path) + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
    };

    // Everything is read and checked before the first entity is made.
    std::vector<Line> lines;
    struct Made {
        std::size_t line;
        Kel::KelType const* type;
    };
    std::map<std::string, Made> names; // made by new lines
    std::string text;
    for (std::size_t number = 1; std::getline(in, text); ++number) {
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        // A byte-order mark that an editor put first is no part of the text
        // (columns are counted after it).
        if (number == 1 && text.starts_with("\xef\xbb\xbf"))
            text.erase(0, 3);
        std::size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos || text[first] == '#')
            continue;
        try {
            Line l = readLine(text, number);
            if (l.verb == "new") {
                Word const& name = l.words[1];
                if (auto it = names.find(name.text); it != names.end())
                    throw LineError{name.column, quote(name.text) + " is made on line " +
                                                     std::to_string(it->second.line) + " already"};
                if (Kel::Dir::root()->entity(Kel::Name(name.text)))
                    throw LineError{name.column, quote(name.text) + " is in the root directory "
                                                                   "already"};
                names.emplace(name.text, Made{number, typeObjectOf(*l.type)});
            } else {
                // A set names an entity the file made before; of a top-level
                // one, the attribute is checked here already.
                std::string const& p = l.words[0].text;
                std::size_t slash = p.find('/', 1);
                std::string top = p.substr(1, slash == std::string::npos ? slash : slash - 1);
                auto it = names.find(top);
                if (top.empty() || it == names.end())
                    throw LineError{l.words[0].column + 1,
                                    quote(top) + " is not made by a 'new' line before this one"};
                Word const& attr = l.words[1];
                bool topLevel = slash == std::string::npos || slash + 1 == p.size();
                Kel::KelAttr const* a =
                    topLevel ? findAttr(it->second.type, Kel::Name(attr.text)) : nullptr;
                if (topLevel && it->second.type && Kel::IntrospectionReactor::global()) {
                    if (!a)
                        throw LineError{attr.column, "unknown attribute " + quote(attr.text) +
                                                         " of " +
                                                         it->second.type->fullName().str()};
                    if (!a->isWritable())
                        throw LineError{attr.column,
                                        "the attribute " + quote(attr.text) + " is read-only"};
                }
            }
            lines.push_back(std::move(l));
        } catch (LineError const& e) {
            throw CommandFailure(where(number, e.column) + e.message);
        }
    }
    if (in.bad())
        throw CommandFailure("cannot read the model file " + quote(path));

    // Then built in order; a failure undoes what was made (the handle goes).
    ModelHandle model;
    MembersMade members;
    for (Line const& l : lines) {
        try {
            if (l.verb == "new") {
                Kel::Ptr<Kel::Entity> e = l.type->make(Kel::Name(l.words[1].text));
                Kel::Dir::root()->entryIs(e);
                model.adopt(ModelHandle({e->name()}));
            } else {
                applySet(l, members);
            }
        } catch (LineError const& e) {
            throw CommandFailure(where(l.number, e.column) + e.message);
        } catch (std::exception const& e) {
            throw CommandFailure(where(l.number, 1) + quotedMessageOf(e));
        }
    }
    return model;
}

} // namespace Qorctl
