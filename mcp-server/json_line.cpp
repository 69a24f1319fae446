/*
 * Reads one JSON text into a document through the library's event interface, and writes documents
 * back as compact single-line JSON. DomBuilder keeps a stack of pointers to the containers still
 * open. Each event places its value in the innermost of them, and the first failure message it
 * records is what parse_json reports. Writing walks the document recursively. Strings and keys are
 * escaped, and replaced lossily when they are not valid UTF-8. Floats are written with their
 * shortest round-trip digits in a fixed layout.
 */
#include "json_line.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "tavelin/text.hpp"

namespace tavelin::mcp {
namespace {

// Builds the document from the reader's events; enforces the nesting limit, which the reader
// itself does not have.
class DomBuilder {
public:
    // The finished document. A top-level scalar is placed here directly, and so is the outermost
    // container.
    Json root;
    // The first failure message. When it stays empty after a failed parse, parse_json falls back
    // to a generic message.
    std::string error;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    // The raw number text is ignored; only the parsed double is kept.
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(Json::object()); }
    // Remembers the member name until its value or container arrives, because place() reads it
    // then.
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    // The library's exception text is reshaped by describe() before it is stored.
    bool parse_error(std::size_t, const std::string&, const Json::exception& ex) { return fail(describe(ex.what())); }

private:
    // Points into root's tree. Only the innermost container ever grows, so growing it cannot move
    // any outer container whose pointer is held here.
    std::vector<Json*> open_;
    std::string key_;

    // Keeps only the first message. Returning false makes the reader stop.
    bool fail(std::string why) {
        if (error.empty()) error = std::move(why);
        return false;
    }

    // Places a value in the innermost open container (a repeated key overwrites) or as the root.
    Json* place(Json&& v) {
        // With no container open, the value is the whole document.
        if (open_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        // operator[] creates the slot or reuses an existing one, so {"a":1,"a":2} ends as {"a":2}.
        Json& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Json&& container) {
        // The check counts the containers already open, so with a limit of N, N nested arrays are
        // accepted and the (N+1)th fails.
        if (open_.size() >= kMaxNesting) {
            return fail("arrays and objects nested deeper than " + std::to_string(kMaxNesting) + " levels");
        }
        // The container is placed first and its address inside the tree is pushed, so later values
        // land in the tree's copy and not in the moved-from temporary.
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    // "[json.exception.parse_error.101] parse error at line 1, column 2: what" -> "what at line 1, column 2"
    static std::string describe(std::string_view what) {
        // The bracketed exception id is stripped only when "] " follows it; otherwise the text is
        // kept whole.
        if (what.starts_with('[')) {
            const size_t end = what.find("] ");
            if (end != std::string_view::npos) what.remove_prefix(end + 2);
        }
        constexpr std::string_view prefix = "parse error ";
        if (what.starts_with(prefix)) {
            std::string_view rest = what.substr(prefix.size());
            const size_t colon = rest.find(": ");
            // The position moves to the end only when the rest starts with "at " and contains ":
            // ". Otherwise the text after "parse error " is returned as it stands.
            if (rest.starts_with("at ") && colon != std::string_view::npos) {
                return std::string(rest.substr(colon + 2)) + " " + std::string(rest.substr(0, colon));
            }
            return std::string(rest);
        }
        return std::string(what);
    }
};

void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Shortest round-trip digits laid out as integer-with-".0", plain decimal, or d.ddde±x, with the
// same thresholds as the Ryu printers other JSON writers use.
void append_double(std::string& out, double v) {
    // NaN and the infinities have no JSON form, so they are written as null.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    // Scientific to_chars without a precision yields the shortest digits that read back as the
    // same double.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // e.g. "-1.2345e+20"
    if (sci.starts_with('-')) {
        out += '-';
        sci.remove_prefix(1);
    }
    const size_t e_pos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    // For 1234.5, sci is "1.2345e+03", digits is "12345", exp10 is 3 and length is 5, so k = -1
    // and kk = 4. The second branch then writes "1234.5".
    const int k = exp10 - (length - 1);  // value = digits * 10^k
    const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
    // Whole values up to 16 digits. For 100.0, digits is "1", k = 2 and kk = 3, which prints
    // "100.0". For 1e20, kk = 21, so it falls through to the exponent form "1e20".
    if (0 <= k && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

// Values that JSON cannot express (binary, discarded) are written as null, like null itself.
void append_value(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, member] : v.items()) {
                if (!first) out += ',';
                first = false;
                // Keys get the same UTF-8 check as string values, so invalid bytes in a key are
                // replaced in the same way.
                append_string(out, is_valid_utf8(k) ? std::string(k) : lossy_utf8(k));
                out += ':';
                append_value(out, member);
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : v) {
                if (!first) out += ',';
                first = false;
                append_value(out, element);
            }
            out += ']';
            break;
        }
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            if (is_valid_utf8(s)) append_string(out, s);
            else append_string(out, lossy_utf8(s));
            break;
        }
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<Json::number_integer_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<Json::number_unsigned_t>()); break;
        case Json::value_t::number_float: append_double(out, v.get<double>()); break;
        case Json::value_t::null:
        case Json::value_t::binary:
        case Json::value_t::discarded: out += "null"; break;
    }
}

}  // namespace

// The final argument makes the reader require that nothing but white space follows the value, so
// "1 2" is rejected.
Result<Json> parse_json(std::string_view text) {
    // The reader would skip a leading byte order mark; JSON text does not allow one.
    if (text.starts_with("\xEF\xBB\xBF")) return Error("unexpected byte order mark at line 1, column 1");
    DomBuilder builder;
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true)) {
        return Error(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    }
    return std::move(builder.root);
}

std::string to_compact(const Json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

}  // namespace tavelin::mcp
