// The .kel.type section of the library file: read from the ELF section
// headers of libHwQor.so itself, so that what a loader would see is checked,
// not what the compiler was asked for.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#ifndef HWQOR_LIB_PATH
#error "HWQOR_LIB_PATH (the path of libHwQor.so) must be defined"
#endif

namespace {

// A section's name, already resolved through the name table, with a copy of its header, so neither
// depends on the file buffer.
struct Section {
    std::string name;
    Elf64_Shdr header;
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector, which the
// test asserts against.
std::vector<char> readFile(char const* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True if the range lies inside the file. The size is compared with what is left after the offset,
// since offset + size could wrap around in 64 bits. For 100 bytes, offset 90 and size 20, 20 <= 10
// is false.
bool inFile(std::vector<char> const& f, std::uint64_t offset, std::uint64_t size) {
    return offset <= f.size() && size <= f.size() - offset;
}

// Copies a structure out of the buffer, because an offset taken from the file need not be aligned
// for T. It checks no bounds: call inFile for the range first.
template <class T> T at(std::vector<char> const& f, std::uint64_t offset) {
    T v;
    std::memcpy(&v, f.data() + offset, sizeof v);
    return v;
}

// The sections of a 64-bit ELF file, or an explanation of why there are none.
std::optional<std::vector<Section>> sections(std::vector<char> const& f, std::string& why) {
    if (!inFile(f, 0, sizeof(Elf64_Ehdr)) || std::memcmp(f.data(), ELFMAG, SELFMAG) != 0) {
        why = "not an ELF file";
        return std::nullopt;
    }
    auto eh = at<Elf64_Ehdr>(f, 0);
    if (eh.e_ident[EI_CLASS] != ELFCLASS64) {
        why = "not a 64-bit ELF file";
        return std::nullopt;
    }
    // The code below steps through the headers by sizeof(Elf64_Shdr), so any other entry size
    // would make it read at wrong offsets.
    if (eh.e_shentsize != sizeof(Elf64_Shdr)) {
        why = "unexpected section header size";
        return std::nullopt;
    }
    std::uint64_t count = eh.e_shnum;
    std::uint32_t strIndex = eh.e_shstrndx;
    // Section 0 is checked by itself because it may hold the real section count, without which the
    // size of the whole table is not known.
    if (!inFile(f, eh.e_shoff, sizeof(Elf64_Shdr))) {
        why = "section headers outside the file";
        return std::nullopt;
    }
    auto first = at<Elf64_Shdr>(f, eh.e_shoff);
    if (count == 0)
        count = first.sh_size; // many sections: the count is in section 0
    // The header field has 16 bits. An index too large for it is marked with SHN_XINDEX and kept
    // in section 0's sh_link.
    if (strIndex == SHN_XINDEX)
        strIndex = first.sh_link;
    // Covers the reads below: each header up to count lies in the file, and strIndex names one of
    // them.
    if (!inFile(f, eh.e_shoff, count * sizeof(Elf64_Shdr)) || strIndex >= count) {
        why = "section headers outside the file";
        return std::nullopt;
    }
    auto strtab = at<Elf64_Shdr>(f, eh.e_shoff + strIndex * sizeof(Elf64_Shdr));
    if (!inFile(f, strtab.sh_offset, strtab.sh_size)) {
        why = "section name table outside the file";
        return std::nullopt;
    }
    std::vector<Section> out;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto sh = at<Elf64_Shdr>(f, eh.e_shoff + i * sizeof(Elf64_Shdr));
        if (sh.sh_name >= strtab.sh_size) {
            why = "section name outside the name table";
            return std::nullopt;
        }
        char const* name = f.data() + strtab.sh_offset + sh.sh_name;
        // strnlen stops at the table's end if the last name has no NUL: in a table of 20 bytes, a
        // name at offset 15 takes at most 5.
        out.push_back({std::string(name, strnlen(name, strtab.sh_size - sh.sh_name)), sh});
    }
    return out;
}

TEST(RegistrationElf, KelTypeSectionListsTheEightTypesInReverseRegistrationOrder) {
    std::vector<char> file = readFile(HWQOR_LIB_PATH);
    ASSERT_FALSE(file.empty()) << "cannot read " << HWQOR_LIB_PATH;
    std::string why;
    auto all = sections(file, why);
    ASSERT_TRUE(all) << HWQOR_LIB_PATH << ": " << why;

    std::vector<Section> found;
    for (auto const& s : *all) {
        if (s.name == ".kel.type")
            found.push_back(s);
    }
    ASSERT_EQ(found.size(), 1u) << "sections named .kel.type";
    Elf64_Shdr const& sh = found.front().header;

    // The eight names, each with its NUL, and nothing else: no header, count or padding.
    char const* const names[] = {
        "Hardware::Qor::AllStatusDir", "Hardware::Qor::CellStatus",  "Hardware::Qor::QorStatus",
        "Hardware::Qor::AllConfigDir", "Hardware::Qor::CellConfig",  "Hardware::Qor::QorConfig",
        "Hardware::Qor::QorCmdStatus", "Hardware::Qor::QorRegister",
    };
    // Each name adds its length and one NUL. "Hardware::Qor::QorConfig" has 24 characters and
    // takes 25 bytes; all eight take 213.
    std::string want;
    for (char const* n : names)
        want.append(n, std::strlen(n) + 1);

    // PROGBITS means that the contents are in the file, so they can be read below; the flags say
    // that the section is loaded and writable.
    EXPECT_EQ(sh.sh_type, static_cast<Elf64_Word>(SHT_PROGBITS));
    EXPECT_EQ(sh.sh_size, want.size());
    EXPECT_TRUE(sh.sh_flags & SHF_ALLOC) << "flags 0x" << std::hex << sh.sh_flags;
    EXPECT_TRUE(sh.sh_flags & SHF_WRITE) << "flags 0x" << std::hex << sh.sh_flags;
    ASSERT_TRUE(inFile(file, sh.sh_offset, sh.sh_size)) << "section contents outside the file";
    // Built from pointer and length, so the NULs between the names stay part of the string.
    std::string got(file.data() + sh.sh_offset, sh.sh_size);
    EXPECT_EQ(got, want);
}

} // namespace
