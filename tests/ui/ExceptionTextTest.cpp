/*
 * Pins down the text an exception is shown with. ExceptionMessage takes the words from the
 * exception object, and ExceptionDisplayText ends them with a full stop when the last character
 * sorts above '.'.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "base/SysUtils.h"
#include "ui/ExceptionText.h"

namespace velmira {
namespace {

struct TextCase {
    const char* message;
    const char* shown;
    const char* why;
};

TEST(ExceptionDisplayText, AppendsAFullStopAfterCharactersAboveIt) {
    // The rule compares character codes rather than looking for punctuation: '/' is 0x2F, one
    // above '.' at 0x2E, and gains a stop, while '-' at 0x2D does not.
    const TextCase cases[] = {
        {"", "", "an empty message stays empty"},
        {"Cannot open file", "Cannot open file.", "a letter is above '.'"},
        {"Done.", "Done.", "'.' itself is not above '.'"},
        {"a-", "a-", "'-' is below '.'"},
        {"a/", "a/.", "'/' is just above '.'"},
        {"(1)", "(1)", "')' is below '.'"},
        {"ends ", "ends ", "a blank is below '.'"},
        {"0 による浮動小数点数除算", "0 による浮動小数点数除算.", "a multi-byte character counts as one, above '.'"},
        {"ゼロによる除算", "ゼロによる除算.", "the division message"},
        {"TSPIs は複数生成できません", "TSPIs は複数生成できません.", "a message ending in kana"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExceptionDisplayText(c.message), c.shown) << c.why;
}

TEST(ExceptionMessage, OfEveryKindOfException) {
    EXPECT_EQ(ExceptionMessage(EOutOfMemory("A bitmap of 9 × 9 pixels is too large")),
              "A bitmap of 9 × 9 pixels is too large");
    // The standard leaves the what() text of bad_alloc to the library, so a fixed wording is
    // expected here.
    EXPECT_EQ(ExceptionMessage(std::bad_alloc()), "Out of memory") << "the language's out-of-memory exception";
    EXPECT_EQ(ExceptionMessage(std::runtime_error("broken")), "broken");
}

}  // namespace
}  // namespace velmira
