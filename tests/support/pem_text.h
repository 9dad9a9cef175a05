// The base64 body of a PEM text (RFC 7468: a "-----BEGIN ...-----" line,
// the body's lines, an "-----END ...-----" line), in the two forms the
// tests compare: in its lines, as a public key file holds it and the
// public-key leaf gives it, and on one line, as a client may send it.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace cftest {

namespace detail {
// The lines between the armour lines; false when `text` has no armour.
inline bool pem_body_split(const std::string &text, std::vector<std::string> *body)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    if (lines.size() < 2 || lines.front().compare(0, 11, "-----BEGIN ") != 0 ||
        lines.back().compare(0, 9, "-----END ") != 0)
        return false;
    body->assign(lines.begin() + 1, lines.end() - 1);
    return true;
}
} // namespace detail

// The body's lines joined by line feeds (none after the last); "" when
// `text` is no PEM text.
inline std::string pem_body_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string body;
    if (detail::pem_body_split(text, &lines))
        for (size_t i = 0; i < lines.size(); ++i)
            body += (i ? "\n" : "") + lines[i];
    return body;
}

// The body on one line; "" when `text` is no PEM text.
inline std::string pem_body_one_line(const std::string &text)
{
    std::vector<std::string> lines;
    std::string body;
    if (detail::pem_body_split(text, &lines))
        for (const auto &line : lines)
            body += line;
    return body;
}

} // namespace cftest
