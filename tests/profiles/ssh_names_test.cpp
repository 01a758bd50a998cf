#include "profiles/ssh_names.h"

#include <gtest/gtest.h>

namespace moletrail {
namespace {

// User names as OpenSSH's client takes them from its command line: spaces
// pass, what could reach a shell through %r or read as an option does not.
TEST(SshNamesTest, UserNames) {
    struct Case {
        const char* name;
        const char* user;
        bool valid;
    };
    const Case cases[] = {
        {"a plain name", "ann", true},
        {"the default user", "", true},
        {"a space (Windows accounts)", "ann lee", true},
        {"a domain and a backslash", "CORP\\ann lee", true},
        {"a trailing space", "ann ", true},
        {"an e-mail address", "ann@example.org", true},
        {"letters of other scripts", "zoë", true},
        {"'-' inside", "ann-lee", true},
        {"'$' and '%'", "a$b%c", true},
        {"no leading '-'", "-oProxyCommand=x", false},
        {"no '-' right after a space", "ann -oProxyCommand=x", false},
        {"no trailing backslash", "ann\\", false},
        {"a single quote", "o'brien", false},
        {"a double quote", "a\"b", false},
        {"a backquote", "a`id`", false},
        {"a semicolon", "a;id", false},
        {"an ampersand", "a&b", false},
        {"redirections", "a<b>c", false},
        {"a pipe", "a|b", false},
        {"parentheses", "$(id)", false},
        {"braces", "a{b}", false},
        {"a tab", "a\tb", false},
        {"a newline", "a\nb", false},
        {"DEL", "a\x7f", false},
        {"a C1 control", "a\xc2\x9b", false},
        {"Latin-1 bytes", "caf\xe9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUserName(c.user), c.valid) << c.name;
}

}  // namespace
}  // namespace moletrail
