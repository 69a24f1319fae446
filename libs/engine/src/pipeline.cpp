#include "tavelin/engine.hpp"

#include "mf2.hpp"
#include "vae.hpp"

namespace tavelin {

Engine::Engine(Ffmpeg ffmpeg, fs::path models_dir) : ffmpeg_(std::move(ffmpeg)), models_dir_(std::move(models_dir)) {}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

Result<Engine> Engine::create(const fs::path& models_dir) {
    auto ff = Ffmpeg::locate(models_dir);
    if (!ff) return std::move(ff).error();
    return Engine(std::move(*ff), models_dir);
}

Result<bool> Engine::run(const Job&, const ProgressFn&, const std::atomic<bool>&) {
    return Error("not implemented yet");
}

Result<bool> Engine::run_preview(const fs::path&, const Recipe&, const fs::path&, const std::atomic<bool>&, double,
                                 double) {
    return Error("not implemented yet");
}

}  // namespace tavelin
