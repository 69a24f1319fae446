/*
 * Matches a URL against allow patterns: exact text, or a prefix when the pattern ends in "*"; an
 * empty list allows nothing.
 */
#include "url_patterns.hpp"

namespace tavelin::shell {

bool url_allowed(const std::vector<std::string>& patterns, std::string_view url) {
    for (std::string_view p : patterns) {
        // A pattern "*" alone has an empty prefix and matches every URL; an empty pattern matches
        // only an empty URL.
        if (!p.empty() && p.back() == '*') {
            std::string_view prefix = p.substr(0, p.size() - 1);
            if (url.substr(0, prefix.size()) == prefix) return true;
        } else if (url == p) {
            return true;
        }
    }
    return false;
}

}  // namespace tavelin::shell
