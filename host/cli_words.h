// Splitting a line of a cofferbox-host command script into its words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cfhost {

struct script_line {
    std::vector<std::string> words;
    // The line ended in an unquoted "&" word (not among `words`).
    bool background = false;
};

// Splits `line`: blanks separate words; '...' keeps everything, "..." keeps
// everything but \ escapes, and \ escapes the next character elsewhere. An
// XPath predicate, from an unquoted [ to its ], is kept exactly as written,
// quotes, blanks and backslashes included, so a path needs no quoting of its
// own: delete /m:list[name='a b'] deletes the entry "a b". A line whose first
// word starts with # is a comment (no words). False, with `error` saying
// why, for an unbalanced quote or an unclosed [.
bool split_script_line(std::string_view line, script_line &out, std::string &error);

} // namespace cfhost
