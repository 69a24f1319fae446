// The JSON forms of a usage event: the queue file's line and the upload batch.
#include <cmath>
#include <nlohmann/json.hpp>

#include "event_forms.hpp"

namespace tavelin::telemetry {
namespace {

using Ordered = nlohmann::ordered_json;
using Sorted = nlohmann::json;  // members in byte order of their names

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

template <class J>
J number_or_null(double d) {
    if (!std::isfinite(d)) return J(nullptr);
    return J(d);
}

// Members named "e" or "d" seen at the top level of the line; a name seen twice spoils the line.
struct TopLevelKeys {
    int seen_e = 0;
    int seen_d = 0;
};

}  // namespace

std::string queue_line(const Event& ev) {
    Ordered o;
    o["e"] = ev.e;
    if (ev.d) o["d"] = number_or_null<Ordered>(*ev.d);
    return o.dump(-1, ' ', false, kReplace);
}

std::optional<Event> parse_queue_line(std::string_view line) {
    TopLevelKeys keys;
    auto note_keys = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        if (ev == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& k = parsed.get_ref<const std::string&>();
            if (k == "e") ++keys.seen_e;
            if (k == "d") ++keys.seen_d;
        }
        return true;
    };
    nlohmann::json v;
    try {
        v = nlohmann::json::parse(line.begin(), line.end(), note_keys);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    auto read_d = [](const nlohmann::json& d, Event& out) {
        if (d.is_null()) return true;
        if (!d.is_number()) return false;
        out.d = d.get<double>();
        return true;
    };
    Event out;
    if (v.is_object()) {
        // The parser keeps one of two equal members; the count tells that there were two.
        if (keys.seen_e > 1 || keys.seen_d > 1) return std::nullopt;
        const auto e = v.find("e");
        if (e == v.end() || !e->is_string()) return std::nullopt;
        out.e = e->get<std::string>();
        if (const auto d = v.find("d"); d != v.end() && !read_d(*d, out)) return std::nullopt;
        return out;
    }
    if (v.is_array() && (v.size() == 1 || v.size() == 2)) {
        if (!v[0].is_string()) return std::nullopt;
        out.e = v[0].get<std::string>();
        if (v.size() == 2 && !read_d(v[1], out)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::string batch_body(const std::string& app, const std::vector<Event>& events, const std::string& install_id,
                       const std::string& os, const std::string& version) {
    Sorted batch;
    batch["app"] = app;
    Sorted list = Sorted::array();
    for (const auto& ev : events) {
        Sorted o;
        o["e"] = ev.e;
        if (ev.d) o["d"] = number_or_null<Sorted>(*ev.d);
        list.push_back(std::move(o));
    }
    batch["events"] = std::move(list);
    batch["installId"] = install_id;
    batch["os"] = os;
    batch["version"] = version;
    return batch.dump(-1, ' ', false, kReplace);
}

}  // namespace tavelin::telemetry
