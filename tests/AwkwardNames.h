// Names that are hard to write in a path or a quoted text, each with the
// path step it is written as (docs/strep.md): shared by the tests of the
// framework's paths and of the chip model's references.
#pragma once

#include <string>

namespace AwkwardNames {

// Names are compared byte for byte and a peer may send any: each must come
// back from the text of a reference to it.
struct AwkwardName {
    char const* label;
    std::string name;
    char const* segment; // the name as one step of a path
};
inline AwkwardName const awkwardNames[] = {
    {"slash", "/", "%2F"},
    {"slashInside", "a/b", "a%2Fb"},
    {"percent", "100%", "100%25"},
    {"escapeLookalike", "%2F", "%252F"},
    {"quotes", "it's \"q\"", "it's \"q\""},
    {"backslash", "a\\b\\", "a\\b\\"},
    {"empty", "", "%"},
    {"lonePercent", "%", "%25"},
    {"dot", ".", "%2E"},
    {"dotDot", "..", "%2E%2E"},
    {"threeDots", "...", "..."},
    {"spaces", " x  y ", " x  y "},
    {"controlBytes", "\r\x1b[2K\n\t", "%0D%1B[2K%0A%09"},
    {"nul", std::string("a\0b", 3), "a%00b"},
    {"del", "\x7f", "%7F"},
    {"c1Control", "\xc2\x9b", "%C2%9B"},
    {"utf8", "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80",
     "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"invalidUtf8", "\xff\xc3(\xed\xa0\x80\xc0\xaf", "%FF%C3(%ED%A0%80%C0%AF"},
    {"truncatedUtf8", "x\xe2\x82", "x%E2%82"},
    {"beyondUnicode", "\xf4\x90\x80\x80", "%F4%90%80%80"},
};

} // namespace AwkwardNames
