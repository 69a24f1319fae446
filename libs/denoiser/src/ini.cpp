/*
 * Parses INI text line by line into an IniDocument. It tracks the current section name and writes
 * each key through section_for_write, which creates a section on first use. Parsing stops at the
 * first bad line, with an error naming its 1-based number.
 */
#include "ini.hpp"

#include <string>

#include "tavelin/text.hpp"

namespace tavelin {

namespace {

std::string_view trim(std::string_view s) {
    // Newlines are not treated as blank, since lines are split on them first; '\r' covers CRLF
    // endings.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

Error line_error(std::size_t line, const std::string& what) {
    return Error("line " + std::to_string(line) + ": " + what);
}

}  // namespace

// The transparent std::less<> lets a string_view do the lookup without building a string.
const std::string* IniSection::get(std::string_view key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

void IniSection::set(std::string key, std::string value) { entries_[std::move(key)] = std::move(value); }

const IniSection* IniDocument::section(std::string_view name) const {
    const auto it = sections_.find(name);
    return it == sections_.end() ? nullptr : &it->second;
}

IniSection& IniDocument::section_for_write(std::string_view name) {
    const auto it = sections_.find(name);
    if (it != sections_.end()) return it->second;
    return sections_.emplace(std::string(name), IniSection{}).first->second;
}

Result<IniDocument> parse_ini(std::string_view text) {
    if (!is_valid_utf8(text)) return Error("config.ini is not valid UTF-8");
    // A UTF-8 byte order mark is dropped only after the encoding check.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    IniDocument doc;
    std::string current;
    std::size_t line_no = 0;
    while (!text.empty()) {
        // The counter advances before any skip, so blank and comment lines still count toward the
        // reported number.
        ++line_no;
        const std::size_t nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') return line_error(line_no, "section header without closing ']'");
            // size - 2 cannot wrap here: a line that starts with '[' and ends with ']' has at
            // least two characters.
            const std::string_view name = trim(line.substr(1, line.size() - 2));
            if (name.empty()) return line_error(line_no, "empty section name");
            if (name.find_first_of("[]") != std::string_view::npos) {
                return line_error(line_no, "bad section name");
            }
            current = std::string(name);
            doc.section_for_write(current);
            continue;
        }
        // The first '=' or ':' splits the line, so "a: b=c" gives key "a" and value "b=c".
        const std::size_t sep = line.find_first_of("=:");
        if (sep == std::string_view::npos) return line_error(line_no, "expected '=' or ':'");
        const std::string_view key = trim(line.substr(0, sep));
        if (key.empty()) return line_error(line_no, "empty key");
        // Before any header, current is empty, so such keys go to the section named "".
        doc.section_for_write(current).set(std::string(key), std::string(trim(line.substr(sep + 1))));
    }
    return doc;
}

}  // namespace tavelin
