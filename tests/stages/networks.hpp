// Small generated stand-ins for the network files, written by make_networks.py (Debian's python3
// with its onnx package).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace tavelin::test {

// Writes the networks of `kind` (se, sr-mel, sr-gen, vae-enc, vae-dec, or several joined by commas)
// with the options into `dir`.
inline void make_network(const fs::path& dir, const std::string& kind, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", (source_dir() / "tests/stages/make_networks.py").string(),
                                     dir.string(), kind};
    argv.insert(argv.end(), options.begin(), options.end());
    run_ok(argv);
}

// The decoder's known signal at window index i (from 6,400 on).
inline float known_signal(uint64_t i) { return static_cast<float>(i % 7919) / 8192.0f; }

// Deterministic white noise in [-amplitude, amplitude).
inline std::vector<float> noise(size_t n, float amplitude, uint32_t seed = 1) {
    std::vector<float> v(n);
    uint32_t s = seed;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        x = amplitude * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

}  // namespace tavelin::test
