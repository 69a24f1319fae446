#include "json.hpp"

#include <cmath>
#include <set>

namespace tavelin::desktop {

std::string to_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json number_or_null(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

const std::string* ParsedJson::duplicate_in(const std::vector<std::string>& path) const {
    for (const auto& d : duplicates) {
        if (d.path == path) return &d.key;
    }
    return nullptr;
}

Result<ParsedJson> parse_json(std::string_view text) {
    struct Frame {
        bool object = false;
        std::string key;  // the member being read, for objects
        std::set<std::string> seen;
    };
    ParsedJson out;
    std::vector<Frame> frames;
    auto path_to_top = [&] {
        std::vector<std::string> p;
        for (size_t i = 0; i + 1 < frames.size(); ++i) {
            if (frames[i].object) p.push_back(frames[i].key);
        }
        return p;
    };
    using E = Json::parse_event_t;
    auto watch = [&](int, E ev, Json& parsed) {
        switch (ev) {
            case E::object_start: frames.push_back({true, {}, {}}); break;
            case E::array_start: frames.push_back({false, {}, {}}); break;
            case E::object_end:
            case E::array_end:
                if (!frames.empty()) frames.pop_back();
                break;
            case E::key:
                if (!frames.empty() && parsed.is_string()) {
                    Frame& f = frames.back();
                    f.key = parsed.get<std::string>();
                    if (!f.seen.insert(f.key).second) out.duplicates.push_back({path_to_top(), f.key});
                }
                break;
            case E::value: break;
        }
        return true;
    };
    try {
        out.value = Json::parse(text.begin(), text.end(), watch);
    } catch (const Json::exception& e) {
        return Error(e.what());
    }
    return out;
}

std::string describe_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + to_compact(v);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace tavelin::desktop
