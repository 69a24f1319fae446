// The web view plays media through GStreamer in its own process, which accepts only a few URL
// schemes. Our source element for "asset:" URLs is made visible to it through the environment that
// process inherits, so this must run before the first web view exists.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace tavelin::shell {

namespace {

constexpr const char* kPluginFile = "libgsttavelinasset.so";

fs::path plugin_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path installed = exe.parent_path() / TAVELIN_GST_PLUGIN_RELDIR;
        if (fs::exists(installed / kPluginFile, ec)) return installed.lexically_normal();
    }
    return TAVELIN_GST_PLUGIN_BUILD_DIR;
}

// Whether ALSA's default device can reach a sound server (PulseAudio or PipeWire) through ALSA's
// own plug-in, as on a desktop where one runs.
bool alsa_reaches_sound_server() {
    std::error_code ec;
    std::vector<fs::path> dirs = {"/usr/lib/alsa-lib", "/usr/lib64/alsa-lib"};
    for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) dirs.push_back(entry.path() / "alsa-lib");
    for (const auto& dir : dirs)
        for (const char* plugin : {"libasound_module_pcm_pulse.so", "libasound_module_pcm_pipewire.so"})
            if (fs::exists(dir / plugin, ec)) return true;
    return false;
}

}  // namespace

void prepare_media_environment(const fs::path& asset_root) {
    std::string path = plugin_dir().string();
    if (const char* old = std::getenv("GST_PLUGIN_PATH"); old && *old) path += ":" + std::string(old);
    setenv("GST_PLUGIN_PATH", path.c_str(), 1);
    setenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", "asset", 1);
    // The element serves the same folder as the web view's asset scheme and nothing else.
    setenv("TAVELIN_ASSET_ROOT", asset_root.c_str(), 1);
    // GStreamer's PulseAudio sink lets its clock run on while its stream waits, corked, in a paused
    // player, then queues the first samples that far ahead: Play on a player shown 5 s ago sounds
    // after 5 s. ALSA's sink, through ALSA's plug-in to the same server, starts at once.
    if (alsa_reaches_sound_server()) {
        std::string ranks = "pulsesink:NONE";
        if (const char* old = std::getenv("GST_PLUGIN_FEATURE_RANK"); old && *old) ranks += "," + std::string(old);
        setenv("GST_PLUGIN_FEATURE_RANK", ranks.c_str(), 1);
    }
}

}  // namespace tavelin::shell
