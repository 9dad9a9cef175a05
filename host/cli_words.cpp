// Splitting a line of a cofferbox-host command script into its words.
#include "host/cli_words.h"

namespace cfhost {

namespace {

// Cuts a script line into words in one pass from left to right, with i always on the next unread
// character. Blanks end a word; quotes, backslashes and predicates each add to the current word,
// so adjoining pieces such as a'b c'd form one word. The result is built locally and moved to the
// caller only on success, so a failed split leaves `out` unchanged.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

bool split_script_line(std::string_view line, script_line &out, std::string &error)
{
    script_line result;
    std::string word;
    bool in_word = false;
    bool quoted_word = false; // some of the word was quoted or escaped
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        const char c = line[i];
        if (blank(c)) {
            if (in_word) {
                result.words.push_back(word);
                // Set anew for each word, so only the last one decides: "a & b" keeps & as a plain
                // word, and a quoted '&' never counts.
                result.background = !quoted_word && word == "&";
            }
            word.clear();
            in_word = quoted_word = false;
            ++i;
            continue;
        }
        if (!in_word && result.words.empty() && c == '#')
            break; // a comment line
        // Set before any character is added, so '' yields an empty word instead of none.
        in_word = true;
        if (c == '\'' || c == '"') {
            const size_t start = i++;
            quoted_word = true;
            for (;; ++i) {
                if (i >= n) {
                    error = std::string("unbalanced ") + c + " from column " +
                            std::to_string(start + 1);
                    return false;
                }
                if (line[i] == c)
                    break;
                if (c == '"' && line[i] == '\\' && i + 1 < n)
                    ++i;
                word += line[i];
            }
            ++i;
        } else if (c == '\\') {
            quoted_word = true;
            // A backslash that ends the line has nothing to escape and is kept itself.
            if (i + 1 < n)
                ++i;
            word += line[i++];
        } else if (c == '[') {
            // A predicate: kept as written up to its own ], nested ones and
            // quoted XPath literals inside it included.
            const size_t start = i;
            // In [a[b]=']'] depth goes 1, 2, 1; the quoted ] is skipped because quote is set, and
            // the last ] brings depth to 0 and ends the predicate.
            int depth = 0;
            char quote = 0;
            for (;; ++i) {
                if (i >= n) {
                    error = "unclosed [ from column " + std::to_string(start + 1);
                    return false;
                }
                const char p = line[i];
                word += p;
                if (quote) {
                    if (p == quote)
                        quote = 0;
                } else if (p == '\'' || p == '"') {
                    quote = p;
                } else if (p == '[') {
                    ++depth;
                } else if (p == ']' && --depth == 0) {
                    break;
                }
            }
            ++i;
        } else {
            word += c;
            ++i;
        }
    }
    if (in_word) {
        result.words.push_back(word);
        result.background = !quoted_word && word == "&";
    }
    if (result.background)
        result.words.pop_back();
    out = std::move(result);
    return true;
}

} // namespace cfhost
