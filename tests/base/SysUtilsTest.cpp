/*
 * Checks the text helpers: filling placeholders, exception messages, inserts in system messages,
 * file extensions, ASCII case folding and conversion between UTF-8 and UTF-16. Most of the harder
 * inputs stand in tables whose last field says what the row shows and is printed when it fails.
 * The functions are called directly and share no state, so the tests may run in any order.
 */
#include <gtest/gtest.h>

#include "base/SysUtils.h"

namespace velmira {
namespace {

TEST(Format, FillsPlaceholdersInTurn) {
    EXPECT_EQ(Format("%sは[%s]では使えない", {"GetPreview", "C:\\a.spi"}), "GetPreviewは[C:\\a.spi]では使えない");
    // Arguments are texts even for %d, so "-1" is put in as it is.
    EXPECT_EQ(Format("List index out of bounds (%d)", {"-1"}), "List index out of bounds (-1)");
    // "%%" gives one percent sign and uses up no argument, so "it" is left for %s.
    EXPECT_EQ(Format("100%% of %s", {"it"}), "100% of it");
    // A placeholder with no argument left becomes empty text.
    EXPECT_EQ(Format("%s and %s", {"one"}), "one and ");
}

TEST(Exception, CarriesItsMessage) {
    EDivByZero e{std::string(kDivByZeroMessage)};
    EXPECT_EQ(e.Message(), "ゼロによる除算");
    EXPECT_STREQ(e.what(), "ゼロによる除算");
    const Exception& base = e;
    // The cast through the base succeeds only if the object is still an EDivByZero, so a handler
    // for Exception can tell the kinds apart.
    EXPECT_NE(dynamic_cast<const EDivByZero*>(&base), nullptr);
    EXPECT_EQ(EZeroDivide{std::string(kZeroDivideMessage)}.Message(), "0 による浮動小数点数除算");
}

struct InsertCase {
    const char* text;
    const char* name;
    const char* expected;
    const char* what;
};

// A dropped placeholder takes the space before it along: "for %1." becomes "for." and "find %2,"
// becomes "find,". At the start there is none before it, so the space after it goes.
TEST(FillSystemMessageInserts, PutsTheNameInItsPlaceOrDropsThePlaceholder) {
    const InsertCase cases[] = {
        {"Bad EXE format for %1.", "C:\\p\\a.spi", "Bad EXE format for C:\\p\\a.spi.", "the name where the text has its place"},
        {"%1 is not a valid Win32 application.", "a.spi", "a.spi is not a valid Win32 application.", "at the start"},
        {"Bad EXE format for %1.", "", "Bad EXE format for.", "no name: the placeholder goes, and its space"},
        {"%1 is not a valid Win32 application.", "", "is not a valid Win32 application.", "no name, at the start"},
        {"The file %1!s! is in use by %2.", "a.bmp", "The file a.bmp is in use by.", "a format after it; others dropped"},
        {"Cannot find %2, %1 needs it", "x.dll", "Cannot find, x.dll needs it", "a second placeholder dropped"},
        {"100% done, %0 left alone, %", "n", "100% done, %0 left alone, %", "no placeholder: unchanged"},
        {"Access is denied.", "a.bmp", "Access is denied.", "a text without a placeholder"},
    };
    for (const InsertCase& c : cases) EXPECT_EQ(FillSystemMessageInserts(c.text, c.name), c.expected) << c.what;
}

struct ExtCase {
    const char* name;
    const char* expected;
    const char* why;
};

// The last of dot, backslash, slash and colon decides: in "C:\my.folder\photo" that is a
// backslash, so there is no extension. A semicolon does not count, so a list of masks gives the
// last one's.
TEST(ExtractFileExt, FollowsTheLastDotOutsideFolders) {
    const ExtCase cases[] = {
        {"photo.jpg", ".jpg", "plain name"},
        {"C:\\pics\\photo.JPG", ".JPG", "case kept"},
        {"*.spi", ".spi", "mask"},
        {"*.jpg;*.jpeg", ".jpeg", "several patterns: the last one's"},
        {"archive.tar.gz", ".gz", "last dot wins"},
        {"C:\\my.folder\\photo", "", "dot in a folder part"},
        {"C:.x\\y", "", "dot before a backslash"},
        {"a.b:c", "", "dot before a colon"},
        {"/tmp/my.dir/file", "", "dot before a forward slash"},
        {"photo.", ".", "name ending in a dot"},
        {"photo", "", "no dot"},
        {".jpg", ".jpg", "an extension alone is its own extension"},
        {"", "", "empty name"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExtractFileExt(c.name), c.expected) << c.why;
}

TEST(SameTextAscii, FoldsOnlyAsciiLetters) {
    EXPECT_TRUE(SameTextAscii(".JPG", ".jpg"));
    EXPECT_FALSE(SameTextAscii(".jpg", ".jpeg"));
    // The two letters differ only in their second byte, A9 against 89, and bytes outside ASCII are
    // compared unchanged.
    EXPECT_FALSE(SameTextAscii("\xC3\xA9", "\xC3\x89"));  // é and É differ outside ASCII
    // Only the plain b changes; the full-width letter before it is outside ASCII and stays small.
    EXPECT_EQ(AsciiUpperCase("ａb\xE3\x81\x82"), "ａB\xE3\x81\x82");
}

TEST(Utf, RoundTripsAndReplacesIllFormedInput) {
    // The emoji lies outside the Basic Multilingual Plane, so the way there and back goes through
    // a surrogate pair.
    const std::string text = "画像 photo 😀";
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
    // Each of the two bytes of the cut sequence gives its own U+FFFD, so the result has three
    // units.
    EXPECT_EQ(Utf8ToUtf16("a\xE3\x81"), u"a\uFFFD\uFFFD");   // truncated sequence
    EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");      // overlong slash
    // EF BF BD is U+FFFD in UTF-8; the x after the surrogate is kept.
    EXPECT_EQ(Utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");      // lone surrogate
}

}  // namespace
}  // namespace velmira
