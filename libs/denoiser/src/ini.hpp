// A small INI reader for the bundle's "config.ini".
//
// Accepted: "[section]" headers, "key = value" or "key: value" lines (key and value trimmed, the
// value may be empty), blank lines, and whole-line comments starting with ";" or "#". Anything
// else, an empty key or section name, or text that is not UTF-8 is an error naming the line.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "tavelin/error.hpp"

namespace tavelin {

// One "[name]" block of an INI file. Keys are unique; a repeated key keeps its last value.
class IniSection {
public:
    // nullptr when the key is absent.
    const std::string* get(std::string_view key) const;
    void set(std::string key, std::string value);
    const std::map<std::string, std::string, std::less<>>& entries() const { return entries_; }

private:
    std::map<std::string, std::string, std::less<>> entries_;
};

// A parsed INI document. Keys above the first header live in the section named "".
// A section header that appears twice adds to the same section.
class IniDocument {
public:
    // nullptr when the section is absent.
    const IniSection* section(std::string_view name) const;
    IniSection& section_for_write(std::string_view name);
    bool empty() const { return sections_.empty(); }

private:
    std::map<std::string, IniSection, std::less<>> sections_;
};

Result<IniDocument> parse_ini(std::string_view text);

}  // namespace tavelin
