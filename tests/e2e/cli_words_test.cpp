// The words that cofferbox-host makes of a script line: a table of lines and
// the arguments they give, and the lines it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/cli_words.h"

namespace {

using words = std::vector<std::string>;

// One accepted line. A refused line has no row of this kind, since the test asserts success before
// it compares the words and the flag.
struct split_case {
    const char *line;
    words expected;
    bool background;
};

const split_case split_cases[] = {
    {"", {}, false},
    {"   \t ", {}, false},
    {"# a comment with 'an odd quote", {}, false},
    {"  # indented comment", {}, false},
    {"get", {"get"}, false},
    {"get  /a:b\t/c:d\r", {"get", "/a:b", "/c:d"}, false},
    // A predicate is kept as written: its quotes belong to the path.
    {"delete /ietf-keystore:keystore/private-keys/private-key[name='big2']",
     {"delete", "/ietf-keystore:keystore/private-keys/private-key[name='big2']"},
     false},
    {"delete /m:l[name='a b']/x", {"delete", "/m:l[name='a b']/x"}, false},
    {"delete /m:l[name=\"o'k\"]", {"delete", "/m:l[name=\"o'k\"]"}, false},
    {"delete /m:l[name='a]b']", {"delete", "/m:l[name='a]b']"}, false},
    {"delete /m:l[k[.='1']]", {"delete", "/m:l[k[.='1']]"}, false},
    {"delete /m:l[name='a\\b']", {"delete", "/m:l[name='a\\b']"}, false},
    {"get /m:l[a='1'][b='2']", {"get", "/m:l[a='1'][b='2']"}, false},
    {"await startup \"/m:l[name='k4']\" 30", {"await", "startup", "/m:l[name='k4']", "30"}, false},
    {"await startup '/m:l[name=\"k\"]' 30", {"await", "startup", "/m:l[name=\"k\"]", "30"}, false},
    // Quotes elsewhere work as in a shell.
    {"action /m:a name='a b' v=\"x y\"", {"action", "/m:a", "name=a b", "v=x y"}, false},
    {"action /m:a name=''", {"action", "/m:a", "name="}, false},
    {"action /m:a ''", {"action", "/m:a", ""}, false},
    {"edit '{\"m:c\": {\"l\": [1]}}'", {"edit", "{\"m:c\": {\"l\": [1]}}"}, false},
    {"action /m:a v=\"a \\\"q\\\" \\\\ b\"", {"action", "/m:a", "v=a \"q\" \\ b"}, false},
    {"action /m:a v='a \\ b'", {"action", "/m:a", "v=a \\ b"}, false},
    {"action /m:a v=a\\ b", {"action", "/m:a", "v=a b"}, false},
    {"action /m:a v=it\\'s", {"action", "/m:a", "v=it's"}, false},
    {"action /m:a v=a'b c'd", {"action", "/m:a", "v=ab cd"}, false},
    {"action /m:a v=x#y # not a comment",
     {"action", "/m:a", "v=x#y", "#", "not", "a", "comment"},
     false},
    // Only an unquoted final & runs a command in the background.
    {"action /m:a name=k &", {"action", "/m:a", "name=k"}, true},
    {"action /m:a name=k&", {"action", "/m:a", "name=k&"}, false},
    {"action /m:a name=k '&'", {"action", "/m:a", "name=k", "&"}, false},
    {"action /m:a name=k \\&", {"action", "/m:a", "name=k", "&"}, false},
    {"action /m:a & name=k", {"action", "/m:a", "&", "name=k"}, false},
    {"&", {}, true},
};

TEST(CliWords, LinesGiveTheseArguments)
{
    for (const auto &c : split_cases) {
        SCOPED_TRACE(c.line);
        cfhost::script_line got;
        std::string error;
        // ASSERT ends the whole table at the first line refused, and the trace above names that
        // line; a wrong word or flag lets the later rows run.
        ASSERT_TRUE(cfhost::split_script_line(c.line, got, error)) << error;
        EXPECT_EQ(got.words, c.expected);
        EXPECT_EQ(got.background, c.background);
    }
}

// The full error text is compared, so a change of wording in the splitter must be made here as
// well.
struct refused_case {
    const char *line;
    const char *error;
};

// Columns count from 1 and name the opening character, not the end of the line: in "action /m:a
// name='k" the quote is the 18th character. With nested brackets the outermost open one is named,
// so [k[.='1'] gives 12 and not 14. A ] inside quotes closes nothing.
const refused_case refused_cases[] = {
    {"action /m:a name='k", "unbalanced ' from column 18"},
    {"action /m:a name=\"k", "unbalanced \" from column 18"},
    {"action /m:a name=\"k\\\"", "unbalanced \" from column 18"},
    {"delete /m:l[name='k'", "unclosed [ from column 12"},
    {"delete /m:l[name='k]'", "unclosed [ from column 12"},
    {"delete /m:l[k[.='1']", "unclosed [ from column 12"},
};

TEST(CliWords, UnbalancedLinesAreRefusedAndLeaveTheResultAlone)
{
    for (const auto &c : refused_cases) {
        SCOPED_TRACE(c.line);
        cfhost::script_line got;
        // A word put in beforehand shows whether the splitter writes its result before it knows
        // that the line is good.
        got.words = {"before"};
        std::string error;
        EXPECT_FALSE(cfhost::split_script_line(c.line, got, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(got.words, words{"before"});
    }
}

} // namespace
