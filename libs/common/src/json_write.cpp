// The writer: compact or two-space pretty text, strings escaped minimally, doubles in their shortest
// round-trip form.
#include <charconv>
#include <cstdlib>

#include "json_number_text.hpp"
#include "tavelin/json.hpp"
#include "tavelin/text.hpp"

namespace tavelin::json {
namespace {

// Writes raw as a JSON string. Invalid UTF-8 is first replaced by U+FFFD, and then only the quote,
// backslash and control bytes are escaped; all other bytes, non-ASCII included, pass through
// unchanged.
void append_string(std::string& out, std::string_view raw) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::string repaired = is_valid_utf8(raw) ? std::string() : lossy_utf8(raw);
    // repaired is empty when raw is already valid, and then raw is used without a copy.
    const std::string_view s = repaired.empty() ? raw : std::string_view(repaired);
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

// The shortest digits that read back to the same double (std::to_chars), laid out as an integer with
// ".0", a plain decimal, or d.ddde±x, with the thresholds of the Ryu printers other JSON writers use.
void append_double(std::string& out, double v) {
    // NaN and the infinities have no JSON form and are written as null.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[64];
    // Scientific format with no precision gives the shortest round-trip digits, with one digit
    // before the point.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // e.g. "-1.2345e+20"
    if (sci.starts_with('-')) {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    const int length = static_cast<int>(digits.size());
    // Worked example, 1234.5: sci is "1.2345e+03", so digits is "12345", length 5, exp10 3, k -1
    // and kk 4. The second branch then prints "1234" + "." + "5".
    const int k = exp10 - (length - 1);  // value = digits * 10^k
    const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
    // 1e15 gives digits "1", k 15 and kk 16, printed "1000000000000000.0". 1e16 has kk 17 and
    // falls to the exponent form "1e16".
    if (0 <= k && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // Exponent form is d[.ddd]e followed by kk-1, with no '+' sign; for example, 1.5e20 has
        // digits "15" and kk 21 and prints "1.5e20".
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

// Walks a value recursively and appends to text. Indent 0 gives compact output with no spaces,
// while indent above 0 puts each member on its own line, indented depth*indent spaces.
template <class J>
class Writer {
public:
    explicit Writer(int indent) : indent_(indent) {}

    std::string text;

    void value(const J& v, int depth) {
        switch (v.type()) {
            case J::value_t::object: {
                container('{', '}', v, depth, [&](const auto& it) {
                    append_string(text, it.key());
                    text += indent_ > 0 ? ": " : ":";
                    value(it.value(), depth + 1);
                });
                break;
            }
            case J::value_t::array: {
                container('[', ']', v, depth, [&](const auto& it) { value(*it, depth + 1); });
                break;
            }
            case J::value_t::string: append_string(text, v.template get_ref<const std::string&>()); break;
            case J::value_t::boolean: text += v.template get<bool>() ? "true" : "false"; break;
            case J::value_t::number_integer: text += std::to_string(v.template get<std::int64_t>()); break;
            case J::value_t::number_unsigned: text += std::to_string(v.template get<std::uint64_t>()); break;
            case J::value_t::number_float: append_double(text, v.template get<double>()); break;
            // A binary value holding number text from the reader is written as those digits; any
            // other binary value becomes null.
            case J::value_t::binary:
                if (const auto digits = number_text(v)) {
                    text += *digits;
                    break;
                }
                [[fallthrough]];
            case J::value_t::null:
            case J::value_t::discarded: text += "null"; break;
        }
    }

private:
    int indent_;

    template <class Member>
    void container(char open, char close, const J& v, int depth, Member member) {
        text += open;
        // Empty containers stay as {} or [] on one line, even in pretty output.
        if (v.empty()) {
            text += close;
            return;
        }
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) text += ',';
            first = false;
            line_break(depth + 1);
            member(it);
        }
        // The closing bracket goes on its own line at the container's own depth.
        line_break(depth);
        text += close;
    }
    void line_break(int depth) {
        if (indent_ <= 0) return;
        text += '\n';
        text.append(static_cast<std::size_t>(depth * indent_), ' ');
    }
};

template <class J>
std::string write(const J& value, int indent) {
    Writer<J> w(indent);
    w.value(value, 0);
    return std::move(w.text);
}

}  // namespace

std::string compact(const Sorted& value) { return write(value, 0); }
std::string compact(const Ordered& value) { return write(value, 0); }
std::string pretty(const Sorted& value) { return write(value, 2); }
std::string pretty(const Ordered& value) { return write(value, 2); }

}  // namespace tavelin::json
