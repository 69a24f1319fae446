// The JSON forms of a usage event: the queue file's line and the upload batch.
#include "event_forms.hpp"
#include "tavelin/json.hpp"

namespace tavelin::telemetry {

// Members are written in insertion order, "e" then "d", as in {"e":"run","d":1.5}; number_or_null
// writes a non-finite d as null.
std::string queue_line(const Event& ev) {
    json::Ordered o;
    o["e"] = ev.e;
    if (ev.d) o["d"] = json::number_or_null<json::Ordered>(*ev.d);
    return json::compact(o);
}

// The line is parsed into the sorted form, so member order does not matter; other members of an
// object are ignored.
std::optional<Event> parse_queue_line(std::string_view line) {
    auto parsed = json::parse<json::Sorted>(line);
    if (!parsed) return std::nullopt;
    const json::Sorted& v = parsed->value;
    auto read_d = [](const json::Sorted& d, Event& out) {
        // A null d leaves the optional empty, so a line written from a non-finite number reads
        // back without one.
        if (d.is_null()) return true;
        if (!d.is_number()) return false;
        out.d = d.get<double>();
        return true;
    };
    Event out;
    if (v.is_object()) {
        // The reader keeps the last of two equal members; either one of them spoils the line.
        for (const auto& key : parsed->repeated_keys("")) {
            if (key == "e" || key == "d") return std::nullopt;
        }
        const auto e = v.find("e");
        if (e == v.end() || !e->is_string()) return std::nullopt;
        out.e = e->get<std::string>();
        if (const auto d = v.find("d"); d != v.end() && !read_d(*d, out)) return std::nullopt;
        return out;
    }
    // The array form: ["open"] gives an event without a number, and ["open", 2] gives one with 2.
    // Arrays with more or fewer elements are rejected.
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
    // Sorted keys put the members in alphabetical order, which yields app, events, installId, os,
    // version.
    json::Sorted batch;
    batch["app"] = app;
    json::Sorted list = json::Sorted::array();
    for (const auto& ev : events) {
        json::Sorted o;
        o["e"] = ev.e;
        if (ev.d) o["d"] = json::number_or_null<json::Sorted>(*ev.d);
        list.push_back(std::move(o));
    }
    batch["events"] = std::move(list);
    batch["installId"] = install_id;
    batch["os"] = os;
    batch["version"] = version;
    return json::compact(batch);
}

}  // namespace tavelin::telemetry
