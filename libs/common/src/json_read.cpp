// The reader: nlohmann's lexer and event parser, with this module's own document builder for the
// nesting limit, the record of repeated members and numbers kept as text.
#include <set>

#include "json_number_text.hpp"
#include "tavelin/json.hpp"

namespace tavelin::json {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kParseError = "parse error";

// Escapes one name as a JSON Pointer step: '~' becomes "~0" and '/' becomes "~1", so the name
// "a/b~" gives "/a~1b~0".
std::string pointer_step(std::string_view name) {
    std::string out = "/";
    for (const char c : name) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

// The text of the next number token at or after `pos`, skipping strings. Events arrive in text order
// and only for text already lexed, so the next token is the number the event reports.
std::string_view next_number(std::string_view text, std::size_t& pos) {
    while (pos < text.size()) {
        const char c = text[pos];
        // A string is skipped whole, so digits in keys and string values are never taken. A
        // backslash skips the character after it, so an escaped quote does not end the string.
        if (c == '"') {
            for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
                if (text[pos] == '\\') ++pos;
            }
            ++pos;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t start = pos;
            while (pos < text.size() && std::string_view("+-.0123456789eE").find(text[pos]) != std::string_view::npos)
                ++pos;
            return text.substr(start, pos - start);
        } else {
            ++pos;
        }
    }
    return {};
}

// nlohmann's message "[json.exception.parse_error.101] parse error at line 1, column 2: what" as the
// chain {"parse error at line 1, column 2", "what"}; messages without a place get "parse error".
Error from_reader_message(std::string_view message) {
    if (message.starts_with('[')) {
        if (const auto end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    if (message.starts_with(kParseError)) {
        if (const auto colon = message.find(": "); colon != std::string_view::npos) {
            return Error(std::string(message.substr(colon + 2))).context(std::string(message.substr(0, colon)));
        }
    }
    return Error(std::string(message)).context(std::string(kParseError));
}

// The event handler given to sax_parse: each value event goes through place into the innermost
// open container on the frames_ stack, or becomes the root. A handler that returns false stops the
// parse, and fail keeps the reason.
template <class J>
class DocumentBuilder {
public:
    DocumentBuilder(std::string_view text, ReadOptions options) : text_(text), options_(options) {}

    Parsed<J> parsed;
    std::optional<Error> error;

    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(typename J::number_integer_t v) { return number(J(v)); }
    bool number_unsigned(typename J::number_unsigned_t v) { return number(J(v)); }
    bool number_float(typename J::number_float_t v, const typename J::string_t&) { return number(J(v)); }
    bool string(typename J::string_t& v) { return put(J(std::move(v))); }
    bool binary(typename J::binary_t&) {
        return fail(Error("binary values are not JSON").context(std::string(kParseError)));
    }
    bool start_object(std::size_t) { return open(J::object()); }
    // Runs before the member's value. The name becomes key_ for place and open, and a name already
    // seen in this object is added to repeats with the object's pointer; for example,
    // {"a":1,"a":2} records {"", "a"}.
    bool key(typename J::string_t& k) {
        Frame& f = frames_.back();
        if (!f.seen.insert(k).second) parsed.repeats.push_back({f.pointer, k});
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        return fail(from_reader_message(ex.what()));
    }

private:
    struct Frame {
        J* container;
        std::string pointer;
        std::set<std::string> seen;  // member names so far, for objects
    };

    std::string_view text_;
    ReadOptions options_;
    // Where next_number resumes. It only moves forward, so each number event takes the token after
    // the previous one.
    std::size_t number_pos_ = 0;
    std::vector<Frame> frames_;
    std::string key_;

    bool fail(Error e) {
        if (!error) error = std::move(e);
        return false;
    }

    // Places a value in the innermost open container (a repeated member overwrites) or as the root.
    J* place(J&& v) {
        if (frames_.empty()) {
            parsed.value = std::move(v);
            return &parsed.value;
        }
        J& parent = *frames_.back().container;
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        J& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(J&& v) {
        place(std::move(v));
        return true;
    }
    bool number(J&& v) {
        // Without keep_number_text the text is never scanned and number_pos_ stays where it is.
        if (!options_.keep_number_text) return put(std::move(v));
        const std::string_view digits = next_number(text_, number_pos_);
        // The literal text is stored as a binary value tagged kNumberTextSubtype, so "1.10" keeps
        // its trailing zero. number_text gives it back, and the writer prints it unchanged.
        return put(J::binary(typename J::binary_t::container_type(digits.begin(), digits.end()), kNumberTextSubtype));
    }
    bool open(J&& container) {
        // frames_ holds one entry per open container, so the root is level 1 and a container that
        // would be level kMaxNesting+1 is refused.
        if (frames_.size() >= kMaxNesting) {
            return fail(Error("arrays and objects nested deeper than " + std::to_string(kMaxNesting) + " levels")
                            .context(std::string(kParseError)));
        }
        // The new container's pointer is its parent's pointer plus either its index (the array's
        // size before this push) or its member name; the root's pointer is empty. For example, the
        // inner object in {"a":[{}]} gets "/a/0".
        std::string pointer;
        if (!frames_.empty()) {
            const Frame& parent = frames_.back();
            pointer = parent.pointer +
                      pointer_step(parent.container->is_array() ? std::to_string(parent.container->size()) : key_);
        }
        // The stored pointer stays valid because, while this container is open, every value goes
        // into it or deeper and never into its parent.
        J* placed = place(std::move(container));
        frames_.push_back({placed, std::move(pointer), {}});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }
};

}  // namespace

template <class J>
Result<Parsed<J>> parse(std::string_view text, ReadOptions options) {
    // nlohmann's reader would skip a leading byte order mark.
    if (text.starts_with(kByteOrderMark)) {
        return Error("unexpected byte order mark").context("parse error at line 1, column 1");
    }
    DocumentBuilder<J> builder(text, options);
    // The final true is strict mode, so text after the root value is an error.
    if (!J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true)) {
        // A handler's own reason is preferred; the generic message covers a stop with none
        // recorded.
        if (builder.error) return std::move(*builder.error);
        return Error("invalid JSON").context(std::string(kParseError));
    }
    return std::move(builder.parsed);
}

template Result<Parsed<Sorted>> parse<Sorted>(std::string_view, ReadOptions);
template Result<Parsed<Ordered>> parse<Ordered>(std::string_view, ReadOptions);

std::string fault_description(const Error& parse_error) {
    const auto& chain = parse_error.chain();
    if (chain.size() < 2 || !chain.front().starts_with(kParseError)) return parse_error.to_string();
    std::string out = chain.back();
    const std::string_view place = std::string_view(chain.front()).substr(kParseError.size());
    if (!place.empty()) out += place;  // " at line 1, column 2"
    return out;
}

template <class J>
std::optional<std::string_view> number_text(const J& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != kNumberTextSubtype) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

template std::optional<std::string_view> number_text<Sorted>(const Sorted&);
template std::optional<std::string_view> number_text<Ordered>(const Ordered&);

}  // namespace tavelin::json
