// Recordings shared by the tests of one program, each made on first use.
#pragma once

#include <mutex>

#include "headless_host.hpp"

namespace tavelin::test {

class Recordings {
public:
    static Recordings& get() {
        static Recordings* r = new Recordings;  // lives for the whole program
        return *r;
    }
    // A few seconds of espeak-ng speech, 48 kHz float WAV.
    const fs::path& speech() {
        return made(speech_, "speech.wav", [](const fs::path& p) {
            make_speech(p, "The quick brown fox jumps over the lazy dog. Five boxing wizards jump quickly.");
        });
    }
    // 2 s of tone and noise.
    const fs::path& short_tone() {
        return made(short_, "short.wav", [](const fs::path& p) { make_tone(p, 2.0); });
    }
    // 600 s at 48 kHz: long enough to cancel mid-way.
    const fs::path& long_tone() {
        return made(long_, "long.wav", [](const fs::path& p) { make_tone(p, 600.0); });
    }

private:
    template <class Make>
    const fs::path& made(fs::path& slot, const char* name, Make make) {
        std::lock_guard lock(mutex_);
        if (slot.empty()) {
            make(dir_ / name);
            slot = dir_ / name;
        }
        return slot;
    }
    std::mutex mutex_;
    TempDir dir_;
    fs::path speech_, short_, long_;
};

}  // namespace tavelin::test
