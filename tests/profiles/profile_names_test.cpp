/*
 * Tests the rules for naming profiles and for resolving a word to profiles. profileNameProblem
 * takes a word, the profile ids, the id-to-name map and optionally the id being named, and returns
 * problem text or nothing when the word is acceptable. profilesNamedBy returns every profile a
 * word fits, with its index and whether it fits as id, name or index. The cases include
 * hand-edited files where one profile's name equals another profile's index or id.
 */
#include "profiles/profile_names.h"

#include <gtest/gtest.h>

namespace moletrail {
namespace {

// Ids in the system's own upper-case UUID shape that differ only in their last digit.
const std::string kIdA = "0A1B2C3D-0000-4000-8000-00000000000A";
const std::string kIdB = "0A1B2C3D-0000-4000-8000-00000000000B";
// An id the original platform or a hand edit may have left: not a UUID.
const std::string kOddId = "home-server";

// Builds texts of an exact character count, used to test the 64-character limit in characters
// rather than bytes.
std::string repeated(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += text;
    return result;
}

TEST(ProfileNamesTest, WhatMayNameAProfile) {
    const std::vector<std::string> ids{kIdA, kIdB, kOddId};
    // kIdA already has the name work, so that name is taken for any other profile.
    const std::map<std::string, std::string> names{{kIdA, "work"}};
    struct Case {
        const char* name;
        std::string word;
        bool accepted;
    };
    // Words that could be read as an index, as an id of either shape or as an option, and words
    // hiding characters through controls, invisible or direction-changing code points or invalid
    // UTF-8, are refused.
    const Case cases[] = {
        {"a word", "home", true},
        {"spaces and letters of any script inside", "Zoë's büro 2", true},
        {"64 characters of two bytes each", repeated("\xc3\xa9", 64), true},
        {"a digit and letters", "7b", true},
        {"another profile's name", "work", false},
        {"empty", "", false},
        {"65 characters", repeated("\xc3\xa9", 65), false},
        {"leading space", " home", false},
        {"trailing space", "home ", false},
        {"leading '-'", "-home", false},
        {"an index", "0", false},
        {"a long number", "12345678901234567890", false},
        {"an id of this system's shape", "0f8e0a6a-1111-2222-3333-444455556666", false},
        {"an id of this system's shape, upper case", "0F8E0A6A-1111-2222-3333-444455556666", false},
        {"a stored id of another shape", kOddId, false},
        {"a tab", "a\tb", false},
        {"an escape", "a\x1b[2Jb", false},
        {"DEL", "a\x7f", false},
        {"a C1 control (CSI)", "a\u009b2J", false},
        {"next line (U+0085)", "a\xc2\x85", false},
        {"zero-width space", "wo\xe2\x80\x8brk", false},
        {"zero-width joiner", "wo\xe2\x80\x8drk", false},
        {"right-to-left override", "x\xe2\x80\xaegpj.exe", false},
        {"left-to-right isolate", "x\xe2\x81\xa6y", false},
        {"byte order mark", "\xef\xbb\xbfhome", false},
        {"a tag character", "home\xf3\xa0\x80\x81", false},
        {"Latin-1 bytes", "caf\xe9", false},
    };
    for (const auto& c : cases) {
        // Each word is tried as a new name for kIdB, and an empty result means the word is
        // accepted.
        EXPECT_EQ(!profileNameProblem(c.word, ids, names, kIdB), c.accepted) << c.name;
    }
    // A profile may be given its own name again.
    EXPECT_FALSE(profileNameProblem("work", ids, names, kIdA));
}

TEST(ProfileNamesTest, ProblemsQuoteTheNameWithHiddenCharactersEscaped) {
    // With no ids and no names, only the character rules can fail.
    const auto problem = profileNameProblem("x\xe2\x80\xaey\x1b", {}, {});
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("'x\\u202Ey\\x1B'"), std::string::npos) << *problem;
}

TEST(ProfileNamesTest, AWordNamesEachProfileItFits) {
    const std::vector<std::string> ids{kIdA, kIdB, kOddId};
    // A hand-edited file: "0" names the second profile, and the third
    // profile's id is the first one's name.
    const std::map<std::string, std::string> names{
        {kIdA, "home-server"}, {kIdB, "0"}, {kOddId, "spare"}};
    struct Case {
        const char* name;
        std::string word;
        std::vector<std::pair<std::size_t, ProfileWord>> expected;
    };
    // Matches come back ordered by profile index, and one word may fit several profiles in
    // different ways.
    const Case cases[] = {
        {"an id", kIdB, {{1, ProfileWord::kId}}},
        {"a name", "spare", {{2, ProfileWord::kName}}},
        {"an index", "2", {{2, ProfileWord::kIndex}}},
        {"a name that is an index", "0", {{0, ProfileWord::kIndex}, {1, ProfileWord::kName}}},
        {"a name that is an id", kOddId, {{0, ProfileWord::kName}, {2, ProfileWord::kId}}},
        {"an index past the end", "3", {}},
        {"a number too long to be an index", "00000000000000000001", {}},
        {"an id in another case", "0a1b2c3d-0000-4000-8000-00000000000a", {}},
        {"nothing", "office", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::size_t, ProfileWord>> found;
        // Only the index and the kind of each match are compared.
        for (const auto& match : profilesNamedBy(c.word, ids, names)) {
            found.emplace_back(match.index, match.how);
        }
        EXPECT_EQ(found, c.expected) << c.name;
    }
    // A profile whose name is its own index is one profile, not two.
    EXPECT_EQ(profilesNamedBy("1", ids, {{kIdB, "1"}}).size(), 1u);
}

}  // namespace
}  // namespace moletrail
