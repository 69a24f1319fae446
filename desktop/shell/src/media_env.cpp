// The web view plays media through GStreamer in its own process, which accepts only a few URL
// schemes. Our source element for "asset:" URLs is made visible to it through the environment that
// process inherits, so this must run before the first web view exists.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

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

// Whether ALSA's default device is a plug-in (PulseAudio's, PipeWire's), that is, reaches the
// desktop's sound server, as where one runs. Asked of ALSA itself, loaded only for the question.
void quiet(const char*, int, const char*, int, const char*, ...) {}

bool alsa_default_is_a_plugin() {
    void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!alsa) return false;
    // A machine without a sound card is no error worth a line on standard error.
    using ErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetErrorHandler = int (*)(ErrorHandler);
    auto set_error_handler = reinterpret_cast<SetErrorHandler>(dlsym(alsa, "snd_lib_error_set_handler"));
    if (set_error_handler) set_error_handler(quiet);
    using Open = int (*)(void**, const char*, int, int);
    using Type = int (*)(void*);
    using TypeName = const char* (*)(int);
    using Close = int (*)(void*);
    auto open = reinterpret_cast<Open>(dlsym(alsa, "snd_pcm_open"));
    auto type = reinterpret_cast<Type>(dlsym(alsa, "snd_pcm_type"));
    auto type_name = reinterpret_cast<TypeName>(dlsym(alsa, "snd_pcm_type_name"));
    auto close = reinterpret_cast<Close>(dlsym(alsa, "snd_pcm_close"));
    bool plugin = false;
    void* pcm = nullptr;
    constexpr int kPlayback = 0, kNonBlocking = 1;
    if (open && type && type_name && close && open(&pcm, "default", kPlayback, kNonBlocking) == 0) {
        const char* name = type_name(type(pcm));
        plugin = name && std::string_view(name) == "IOPLUG";
        close(pcm);
    }
    if (set_error_handler) set_error_handler(nullptr);
    dlclose(alsa);
    return plugin;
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
    if (alsa_default_is_a_plugin()) {
        std::string ranks = "pulsesink:NONE";
        if (const char* old = std::getenv("GST_PLUGIN_FEATURE_RANK"); old && *old) ranks += "," + std::string(old);
        setenv("GST_PLUGIN_FEATURE_RANK", ranks.c_str(), 1);
    }
}

}  // namespace tavelin::shell
