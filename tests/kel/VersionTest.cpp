// Kel/Version, generated from the project's version: the numbers and the text agree, and the
// library reports what the headers say (one build), including the wire format's version.
#include <Kel/NboAttrLog>
#include <Kel/Version>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Version, TextIsMajorMinorPatch) {
    std::string const composed = std::to_string(Kel::versionMajor) + "." +
                                 std::to_string(Kel::versionMinor) + "." +
                                 std::to_string(Kel::versionPatch);
    EXPECT_EQ(composed, Kel::versionText);
}

TEST(Version, TheLibraryIsTheVersionOfItsHeaders) {
    EXPECT_STREQ(Kel::libraryVersion(), Kel::versionText);
}

TEST(Version, TheLibrarySpeaksTheWireFormatOfItsHeaders) {
    EXPECT_EQ(Kel::libraryWireVersion(), Kel::NboAttrLog::Wire::version);
}

} // namespace
