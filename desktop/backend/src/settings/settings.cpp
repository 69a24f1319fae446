/*
 * Reads and writes the user's settings file, "settings.json" in the app config directory. `load`
 * reads at most kMaxSettingsBytes as UTF-8 JSON and returns the default on any problem. `save`
 * creates the directory and writes through write_file_atomically, which follows links, keeps
 * permission bits and refuses a file it may not write.
 */
#include "settings/settings.hpp"

#include <system_error>

#include "settings/atomic_file.hpp"
#include "tavelin/regular_file.hpp"
#include "tavelin/text.hpp"

namespace tavelin::desktop {

namespace fs = std::filesystem;

Json settings_json(const Settings& s) {
    Json o;
    o["analytics"] = s.analytics ? Json(*s.analytics) : Json(nullptr);
    return o;
}

namespace settings {
namespace {

// One boolean; anything near this size is not a file this program wrote.
constexpr size_t kMaxSettingsBytes = 1 << 20;

}  // namespace

std::optional<fs::path> file(const ShellHost& host) {
    auto dir = host.app_config_dir();
    if (!dir) return std::nullopt;
    return *dir / "settings.json";
}

Settings load(const ShellHost& host) {
    const auto path = file(host);
    if (!path) return {};
    const auto text = read_regular_file(*path, kMaxSettingsBytes);
    if (!text || !is_valid_utf8(*text)) return {};
    auto parsed = json::parse<Json>(*text);
    if (!parsed || !parsed->value.is_object()) return {};
    // If "analytics" is among the keys reported as repeated at the top level, the choice is
    // ambiguous and the whole file is ignored.
    for (const auto& key : parsed->repeated_keys("")) {
        if (key == "analytics") return {};
    }
    Settings s;
    // A missing or null member leaves the choice unset; any other type, such as a number, rejects
    // the whole file.
    if (const auto it = parsed->value.find("analytics"); it != parsed->value.end()) {
        if (it->is_boolean()) {
            s.analytics = it->get<bool>();
        } else if (!it->is_null()) {
            return {};
        }
    }
    return s;
}

Result<void> save(const ShellHost& host, const Settings& s) {
    const auto path = file(host);
    if (!path) return Error("cannot resolve the app config directory");
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return Error(ec.message());
    // The directory is created first because the temporary file is created beside the target.
    return write_file_atomically(*path, json::pretty(settings_json(s)));
}

}  // namespace settings
}  // namespace tavelin::desktop
