// apidoc — the prose of the entity types' pages: what each type is and the
// notes of its own members, by class. The members themselves come from the
// type list (main.cpp); a type without its prose here stops the page.
#include "Page"

namespace ApiDoc {

namespace {

// Each row holds the class, the introduction, the constructor's note, the factory's note and the
// notes of its collections. The introduction is written as it stands, so its closing blank line is
// what separates it from the code block. Chips have an empty factory note because no factory is
// listed for them. A directory's collection leaves its second note empty, since listing() in
// main.cpp supplies that text itself. The order of rows does not affect the page, which follows
// the type list.
TypeProse const prose[] = {
    {"QorConfig",
     "How one chip is reached and reset, and the sizes, limits and timings its driver uses.\n"
     "A cell makes it (`CellConfig::qorConfigIs`), owns it and is its parent.\n\n",
     "made by its cell: CellConfig::qorConfigIs",
     "",
     {}},
    {"QorStatus",
     "What one chip was found able to do, its health and its command counters. A cell status\n"
     "makes it (`CellStatus::qorStatusIs`), owns it and is its parent.\n\n",
     "made by its cell's status: CellStatus::qorStatusIs",
     "",
     {}},
    {"CellConfig",
     "A cell's container of chip configurations and of the SMBus access descriptors they use;\n"
     "it makes, owns and parents them. `cellConfigFactory(name)` makes one.\n\n",
     "cellConfigFactory(name) makes one",
     "a new cell configuration",
     {{"qorConfig", "makes a chip configuration; a name in use is refused; tells no reactor",
       "the chip of that name, made (and announced) if there is none; one with another "
       "descriptor is refused"},
      {"vandDesc", "makes an SMBus access descriptor; a name in use is refused",
       "the descriptor of that name, made if there is none; one of the same device is updated "
       "in place, one of another device refused"}}},
    {"CellStatus",
     "A cell's container of chip statuses; it makes, owns and parents them.\n"
     "`cellStatusFactory(name)` makes one.\n\n",
     "cellStatusFactory(name) makes one",
     "a new cell status",
     {{"qorStatus", "makes a chip status; a name in use is refused; tells no reactor",
       "the status of that name, made (and announced) if there is none"}}},
    {"AllConfigDir",
     "The system-wide directory of chip configurations: it lists configurations that their\n"
     "cells own. `allConfigDirFactory(name)` makes one.\n\n",
     "allConfigDirFactory(name) makes one",
     "a new configuration directory",
     {{"qorConfig", "the directory's entry for one listed configuration", ""}}},
    {"AllStatusDir",
     "The system-wide directory of chip statuses: it lists statuses that their cells own.\n"
     "`allStatusDirFactory(name)` makes one.\n\n",
     "allStatusDirFactory(name) makes one",
     "a new status directory",
     {{"qorStatus", "the directory's entry for one listed status", ""}}},
};

} // namespace

// Matches the class name exactly, as the type list spells it. The answer points into the static
// table, so it stays valid for the whole run. Null makes typePages() fail; functions() later uses
// the answer unchecked, and so must run after it.
TypeProse const* typeProse(std::string_view cls) {
    for (TypeProse const& p : prose) {
        if (p.cls == cls)
            return &p;
    }
    return nullptr;
}

// Searched within one type because names repeat between types: CellConfig and AllConfigDir each
// have a qorConfig with different notes. Null stops the page with the collection's name in the
// message.
CollectionProse const* TypeProse::collection(std::string_view name) const {
    for (CollectionProse const& c : collections) {
        if (c.name == name)
            return &c;
    }
    return nullptr;
}

} // namespace ApiDoc
