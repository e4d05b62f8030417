// Fuzzes the text forms of entity references against a populated root
// directory (fuzz/FuzzModel.h), and names as path steps. The input is read
// as an entity reference (untyped and as each entity type), as a path, and
// used as a name for a new directory entry and a new chip member. Refusing
// a text with Kel::RangeException is fine; any other exception escapes. A
// finding is a crash, a sanitizer report, or a broken round trip: an
// entity whose reference text does not read back to it, a name that does
// not come back from its path step, a path with a control byte or invalid
// UTF-8 in it.
#include "FuzzModel.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Kel::Ptr;
namespace Q = Hardware::Qor;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// A path as the writer makes it: printable UTF-8 whatever the names hold.
bool printableUtf8(std::string_view s) {
    auto const* p = reinterpret_cast<unsigned char const*>(s.data());
    std::size_t const n = s.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char const c = p[i];
        if (c < 0x20 || c == 0x7f) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        if (len == 0 || c > 0xf4 || i + len > n) return false;
        std::uint32_t cp = c & (0x3f >> (len - 1));
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3f);
        }
        std::uint32_t const least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        if (cp >= 0x80 && cp <= 0x9f) return false;
        i += len;
    }
    return true;
}

template <class X>
void readAs(Kel::String8 const& text) {
    Ptr<X> x;
    try {
        x = Kel::strepToValue(text, static_cast<Ptr<X>*>(nullptr));
    } catch (Kel::RangeException const&) {
        return;
    }
    if (x) check(FuzzModel::readsBack(x.ptr()));
}

// The input as a name: a directory entry and a chip member of that name are
// written and read back, and leave again.
void asName(std::string_view bytes) {
    Kel::Name const name{std::string(bytes)};
    Kel::String8 step = Kel::pathSegment(bytes);
    check(printableUtf8(step.view()));
    Kel::String8 back;
    check(Kel::pathSegmentDecode(step.view(), back) && back.view() == bytes);

    FuzzModel::Model& m = FuzzModel::model();
    Ptr<Kel::Entity> e = Fru::Gpo::gpoNew(name);
    m.scratchDir->entryIs(e);
    Ptr<Q::QorConfig> chip = m.scratchCell->qorConfigIs(name, nullptr);
    for (Kel::Entity const* x : {static_cast<Kel::Entity const*>(e.ptr()),
                                 static_cast<Kel::Entity const*>(chip.ptr())}) {
        check(printableUtf8(x->uriPath().view()));
        check(printableUtf8(x->fullName().view()));
        check(FuzzModel::readsBack(x));
    }
    m.scratchDir->entryDel(name);
    m.scratchCell->qorConfigDel(name);
}

// The input as a path: if it splits into names, the path written from those
// names splits into the same names.
void asPath(std::string_view path) {
    std::vector<Kel::Name> names;
    if (!Kel::entityPathSegments(path, names)) return;
    std::string again = names.empty() ? "/" : "";
    for (Kel::Name const& n : names) {
        again += '/';
        Kel::appendPathSegment(again, n.string().view());
    }
    std::vector<Kel::Name> names2;
    check(Kel::entityPathSegments(again, names2) && names2 == names);
    check(Kel::entityAtPath(Kel::String8(path)) == Kel::entityAtPath(Kel::String8(again)));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The model's own references must read back before any input counts.
    for (Ptr<Kel::Entity> const& e : FuzzModel::model().entities) check(FuzzModel::readsBack(e.ptr()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);
    Kel::String8 const text(bytes);
    if (Ptr<Kel::Entity> e = FuzzModel::readReference(text)) check(FuzzModel::readsBack(e.ptr()));
    readAs<Q::QorConfig>(text);
    readAs<Q::QorStatus>(text);
    readAs<Q::CellConfig>(text);
    readAs<Q::CellStatus>(text);
    readAs<Q::AllConfigDir>(text);
    readAs<Q::AllStatusDir>(text);
    readAs<SmbusVand::VandDesc>(text);
    readAs<Fru::Gpo>(text);
    asPath(bytes);
    if (size <= 256) asName(bytes);
    return 0;
}
