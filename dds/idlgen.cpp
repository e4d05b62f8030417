// qor-idlgen: writes Qor.idl, the DDS types of the chip model, from the
// catalogue (dds/Catalogue). Run at build time; idlc compiles its output.
//
//   qor-idlgen OUTPUT
//
// The file is written only when its text changes, so that an unchanged
// catalogue does not make idlc and everything after it run again.
#include <dds/Catalogue>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using Hardware::Qor::Dds::DdsIdl;

// The members of one attribute, by its form.
template <class T> std::string valueMember(char const* name) {
    return "    " + std::string(DdsIdl<T>::name) + " " + name + ";\n";
}
std::string pathMember(char const* name) { return "    string " + std::string(name) + ";\n"; }

#define HWQOR_IDLGEN_MEMBER(name, Cap, id, kind, T, def)                                           \
    HWQOR_IDLGEN_MEMBER_(HWQOR_DDS_FORM_##kind, name, T)
#define HWQOR_IDLGEN_MEMBER_(form, name, T) HWQOR_IDLGEN_MEMBER__(form, name, T)
#define HWQOR_IDLGEN_MEMBER__(form, name, T) HWQOR_IDLGEN_FORM_##form(name, T)
#define HWQOR_IDLGEN_FORM_value(name, T) s += valueMember<T>(#name);
#define HWQOR_IDLGEN_FORM_path(name, T) s += pathMember(#name);
#define HWQOR_IDLGEN_FORM_none(name, T)

#define HWQOR_IDLGEN_TOPIC(Type, ATTRS, collection)                                                \
    s += "// " #Type ": one instance per chip, keyed by model, cell path and name.\n"              \
         "@appendable\n"                                                                           \
         "struct " #Type " {\n"                                                                    \
         "    @key string model;\n"                                                                \
         "    @key string cell;\n"                                                                 \
         "    @key string name;\n";                                                                \
    ATTRS(HWQOR_IDLGEN_MEMBER)                                                                     \
    s += "};\n\n";

std::string idlText() {
    std::string s = "// Qor.idl: the chip model on DDS, written by qor-idlgen from the catalogue.\n"
                    "// Do not edit: change qor/Catalogue or dds/idlgen.cpp.\n"
                    "module Qor {\n\n";
    HWQOR_DDS_TYPED_TOPICS(HWQOR_IDLGEN_TOPIC)
    s += "// Everything else of a model: cells, directories, devices, reset lines, pin\n"
         "// configurations and descriptors, by path, with their type and constructor\n"
         "// arguments in text form. Path \"\" is the model itself: args is its manifest.\n"
         "// values: its own scalar values that its constructor does not take,\n"
         "// name=text one a line.\n"
         "@appendable\n"
         "struct Entity {\n"
         "    @key string model;\n"
         "    @key string path;\n"
         "    string type;\n"
         "    string args;\n"
         "    string values;\n"
         "};\n\n"
         "// An entry of a directory: the listed entity's path.\n"
         "@appendable\n"
         "struct DirEntry {\n"
         "    @key string model;\n"
         "    @key string dir;\n"
         "    @key string collection;\n"
         "    @key string name;\n"
         "    string target;\n"
         "};\n\n"
         "// A mirror's write, keyed by the writing participant, and its answer.\n"
         "@appendable\n"
         "struct WriteRequest {\n"
         "    @key string origin;\n"
         "    unsigned long long seq;\n"
         "    string model;\n"
         "    string path;\n"
         "    string attribute;\n"
         "    string value;\n"
         "};\n\n"
         "@appendable\n"
         "struct WriteResult {\n"
         "    @key string origin;\n"
         "    unsigned long long seq;\n"
         "    boolean applied;\n"
         "    string message;\n"
         "};\n\n"
         "};\n";
    return s;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qor-idlgen OUTPUT\n";
        return 2;
    }
    std::string const text = idlText();
    {
        std::ifstream in(argv[1], std::ios::binary);
        std::ostringstream old;
        old << in.rdbuf();
        if (in && old.str() == text)
            return 0;
    }
    std::string const tmp = std::string(argv[1]) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            std::cerr << "qor-idlgen: cannot write " << tmp << "\n";
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), argv[1]) != 0) {
        std::cerr << "qor-idlgen: cannot replace " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
