// The worker with the real engine, driven through dispatch_command: probes, repairs with progress,
// failures, cancellation, previews and batches, and the status around each.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "headless_host.hpp"
#include "recordings.hpp"

namespace tavelin::test {
namespace {

using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Keys come back in stored order; with ordered_json that is their order in the parsed text, so
// tests can check the field order of payloads.
std::vector<std::string> keys_of(const OJson& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
}

OJson parse(const std::string& s) { return OJson::parse(s); }

// Paths go through quoted, while recipe is inserted as JSON text exactly as given.
std::string job_args(const fs::path& in, const fs::path& out, const std::string& recipe) {
    return "{\"input\":" + quoted(in) + ",\"output\":" + quoted(out) + ",\"recipe\":" + recipe + "}";
}

// Events from the first "working" status after `from` up to and including the next "ready".
std::vector<RecordedEvent> request_span(const std::vector<RecordedEvent>& evs, size_t from = 0) {
    // Collection starts at the first status event containing "working" at or after from, and ends
    // after the next status containing "ready", both included. With no working status the result
    // is empty; if no ready follows, it runs to the end. Example: [ready, working, progress, done,
    // ready] from 0 gives the last four.
    std::vector<RecordedEvent> out;
    bool in = false;
    for (size_t i = from; i < evs.size(); ++i) {
        const auto& e = evs[i];
        if (!in && e.name == "tavelin:status" && e.payload.find("\"working\"") != std::string::npos) in = true;
        if (!in) continue;
        out.push_back(e);
        if (e.name == "tavelin:status" && e.payload.find("\"ready\"") != std::string::npos) break;
    }
    return out;
}

class Worker : public ::testing::Test {
protected:
    // The backend is waited on until ready before each test body runs, so each test starts after
    // the single startup status.
    void SetUp() override {
        rec = &Recordings::get();
        b.wait_ready();
    }
    // The payload must contain {"id":<id>, so the comma keeps id 1 from matching id 10, and id has
    // to be the first key. nullopt means wait_event gave no match.
    std::optional<OJson> wait(const std::string& name, uint64_t id) {
        auto p = b.host.wait_event(name, "{\"id\":" + std::to_string(id) + ",");
        if (!p) return std::nullopt;
        return parse(*p);
    }
    Recordings* rec = nullptr;
    BackendUnderTest b;
};

// Startup leaves exactly one status event, ready with a null message, and get_status answers the
// same text.
TEST_F(Worker, StartUpEndsReadyWithoutMessage) {
    EXPECT_EQ(b("get_status").text, R"({"state":"ready","message":null})");
    const auto statuses = b.host.events_named("tavelin:status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].payload, R"({"state":"ready","message":null})");
}

TEST_F(Worker, ProbeSuccessAndFailureLeaveTheStatusAlone) {
    // probe_file answers at once with the request id; the result arrives later as a probed event
    // carrying that id. Ids count up 1, 2, 3 across the calls in this test.
    EXPECT_EQ(b("probe_file", "{\"path\":" + quoted(rec->speech()) + "}").text, "1");
    const auto ok = wait("tavelin:probed", 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(keys_of(*ok), (std::vector<std::string>{"id", "ok", "path", "probe", "error"}));
    EXPECT_EQ((*ok)["ok"], true);
    EXPECT_EQ((*ok)["path"], rec->speech().string());
    EXPECT_TRUE((*ok)["error"].is_null());
    const auto& p = (*ok)["probe"];
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"duration_s", "sample_rate", "channels", "audio_codec",
                                                    "video_codec", "format_name"}));
    EXPECT_GT(p["duration_s"].get<double>(), 2.0);
    // The speech recording is expected to be 48 kHz mono float WAV with no video stream.
    EXPECT_EQ(p["sample_rate"], 48000);
    EXPECT_EQ(p["channels"], 1);
    EXPECT_EQ(p["audio_codec"], "pcm_f32le");
    EXPECT_TRUE(p["video_codec"].is_null());
    EXPECT_EQ(p["format_name"], "wav");

    const fs::path not_audio = b.host.root() / "notes.txt";
    std::ofstream(not_audio) << "just text, no audio here";
    // A missing file and a text file fail the same way: ok false, null path and probe, and an
    // error made of the fixed prefix followed by a cause.
    for (const auto& [path, id] : {std::pair{b.host.root() / "missing.wav", 2}, std::pair{not_audio, 3}}) {
        EXPECT_EQ(b("probe_file", "{\"path\":" + quoted(path) + "}").text, std::to_string(id));
        const auto bad = wait("tavelin:probed", id);
        ASSERT_TRUE(bad);
        EXPECT_EQ((*bad)["ok"], false);
        EXPECT_TRUE((*bad)["path"].is_null());
        EXPECT_TRUE((*bad)["probe"].is_null());
        const std::string error = (*bad)["error"];
        EXPECT_EQ(error.rfind("Could not read this file: ", 0), 0u) << error;
        EXPECT_GT(error.size(), std::string("Could not read this file: ").size());
    }
    // After three probes only the startup status exists, so probes emit no working or ready
    // status.
    EXPECT_EQ(b.host.events_named("tavelin:status").size(), 1u) << "a probe leaves the status alone";
}

TEST_F(Worker, RepairReportsRateLimitedProgressThenDone) {
    const fs::path out = b.host.root() / "out.flac";
    EXPECT_EQ(b("start_job", job_args(rec->long_tone(), out, recipe_json("podcast"))).text, "1");
    const auto done = wait("tavelin:done", 1);
    ASSERT_TRUE(done);
    // The done event comes before the closing ready status, so the test waits until the span has
    // ended with ready.
    ASSERT_TRUE(b.host.wait_for([](const std::vector<RecordedEvent>& evs) {
        const auto span = request_span(evs);
        return !span.empty() && span.back().payload.find("\"ready\"") != std::string::npos;
    }));
    EXPECT_EQ(keys_of(*done), (std::vector<std::string>{"id", "ok", "cancelled", "outPath", "wallS", "error"}));
    EXPECT_EQ((*done)["ok"], true) << done->dump();
    EXPECT_EQ((*done)["cancelled"], false);
    EXPECT_EQ((*done)["outPath"], out.string());
    EXPECT_GT((*done)["wallS"].get<double>(), 0.0);
    EXPECT_TRUE((*done)["error"].is_null());
    EXPECT_TRUE(fs::exists(out));

    // The expected layout is a working status, then only progress events, then done, then ready.
    const auto span = request_span(b.host.events());
    ASSERT_GE(span.size(), 4u);
    EXPECT_EQ(span.front().payload, R"({"state":"working","message":null})");
    EXPECT_EQ(span.back().payload, R"({"state":"ready","message":null})");
    EXPECT_EQ(span[span.size() - 2].name, "tavelin:done");
    std::vector<RecordedEvent> progress;
    // i + 2 < span.size() stops before the last two entries, done and ready; span holds at least
    // 4, so the bound never wraps.
    for (size_t i = 1; i + 2 < span.size(); ++i) {
        EXPECT_EQ(span[i].name, "tavelin:progress");
        progress.push_back(span[i]);
    }
    ASSERT_GE(progress.size(), 3u) << "a 10-minute recording takes longer than a few rate-limit periods";
    double last_frac = 0.0;
    bool saw_process = false, saw_encode = false;
    // frac never decreases, both process and encode phases appear, and etaS is an unsigned integer
    // that is 0 while frac is at most 0.02.
    for (size_t i = 0; i < progress.size(); ++i) {
        const auto p = parse(progress[i].payload);
        EXPECT_EQ(keys_of(p), (std::vector<std::string>{"id", "frac", "phase", "etaS"}));
        EXPECT_EQ(p["id"], 1);
        const double f = p["frac"];
        EXPECT_GE(f, last_frac);
        last_frac = f;
        saw_process |= p["phase"] == "process";
        saw_encode |= p["phase"] == "encode";
        EXPECT_TRUE(p["etaS"].is_number_unsigned());
        if (f <= 0.02) {
            EXPECT_EQ(p["etaS"], 0);
        }
    }
    // At most one event per 150 ms, as sent; arrival times jitter on a loaded machine, so the limit is
    // checked over the whole run (the final 1.0 is sent at once and left out).
    size_t limited = progress.size();
    while (limited > 1 && parse(progress[limited - 1].payload)["frac"] == 1.0) --limited;
    // limited excludes trailing events with frac 1.0. Example: with 11 limited events, first to
    // last must span at least 150 ms × 10 − 100 ms = 1.4 s, the 100 ms absorbing jitter.
    if (limited > 1) {
        EXPECT_GE(progress[limited - 1].at - progress[0].at, 150ms * (limited - 1) - 100ms)
            << limited << " events: at most one per 150 ms";
    }
    EXPECT_TRUE(saw_process);
    EXPECT_TRUE(saw_encode);
    const auto final = parse(progress.back().payload);
    EXPECT_EQ(final["frac"], 1.0);
    EXPECT_EQ(final["phase"], "encode");
    EXPECT_EQ(final["etaS"], 0);
    // The first "frac" key must be followed by "1.0,", so the final fraction is written with a
    // decimal point, not as 1.
    EXPECT_EQ(progress.back().payload.find("\"frac\":1.0,"), progress.back().payload.find("\"frac\""));
}

// Restores the file-size limit of this process (and of the children it starts) on leaving.
class FileSizeLimit {
public:
    // Only the soft limit is lowered; the hard limit saved with it stays as it was.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit lim = saved_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the writer
    }
    // Puts back both soft and hard limits as saved.
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

// fresh does not exist before its job, while kept does. Both jobs fail under the 1 MiB limit,
// which stays in force until both have reported and the status is back to ready. The partial fresh
// is removed; kept survives.
TEST_F(Worker, FailedRepairRemovesOnlyWhatItCreated) {
    const fs::path fresh = b.host.root() / "fresh.wav";
    const fs::path kept = b.host.root() / "kept.wav";
    std::ofstream(kept) << "an earlier file the user chose to replace";
    const fs::path long_tone = rec->long_tone();
    {
        // The encoder fails once its output reaches 1 MiB: the run fails after writing part of it.
        FileSizeLimit limit(1 << 20);
        EXPECT_EQ(b("start_job", job_args(long_tone, fresh, recipe_json())).text, "1");
        EXPECT_EQ(b("start_job", job_args(long_tone, kept, recipe_json())).text, "2");
        for (int id : {1, 2}) {
            const auto done = wait("tavelin:done", id);
            ASSERT_TRUE(done);
            EXPECT_EQ((*done)["ok"], false);
            EXPECT_EQ((*done)["cancelled"], false);
            EXPECT_TRUE((*done)["outPath"].is_null());
            EXPECT_TRUE((*done)["wallS"].is_null());
            const std::string error = (*done)["error"];
            // The error is the whole cause chain, so at least one ": " joins two causes.
            EXPECT_NE(error.find(": "), std::string::npos) << "the whole chain, causes joined by \": \": " << error;
        }
        ASSERT_TRUE(b.host.wait_event("tavelin:status", "ready"));
    }
    EXPECT_FALSE(fs::exists(fresh)) << "the partial output of a failed repair is removed";
    ASSERT_TRUE(fs::exists(kept)) << "a file that was there before the job is never removed";
}

// A fresh install has no cache folder until something creates it; the loudness pass keeps its
// temporary file there, so a repair must not depend on a preview having run first.
TEST_F(Worker, LoudnessPassWorksWithoutACacheFolderYet) {
    const fs::path blocker = b.host.root() / "a-file";
    std::ofstream(blocker) << "x";
    struct Case {
        fs::path cache;
        bool created;
    };
    // In the first case the missing folders are created. In the second a regular file sits where a
    // folder would be, so creation fails and the repair still succeeds.
    const Case cases[] = {
        {b.host.root() / "fresh" / "cache", true},  // missing: created
        {blocker / "cache", false},                 // cannot be created: the output's folder serves
    };
    uint64_t id = 0;
    for (const auto& c : cases) {
        b.host.set_cache_dir(c.cache);
        // Output names follow the job ids, out-1.m4a and out-2.m4a, so each case writes its own
        // file.
        const fs::path out = b.host.root() / ("out-" + std::to_string(id + 1) + ".m4a");
        EXPECT_EQ(b("start_job", job_args(rec->short_tone(), out, recipe_json("podcast"))).text, std::to_string(++id));
        const auto done = wait("tavelin:done", id);
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["ok"], true) << c.cache << " " << done->dump();
        EXPECT_TRUE(fs::exists(out)) << c.cache;
        EXPECT_EQ(fs::is_directory(c.cache), c.created) << c.cache;
        // Wherever the temporary file went, none ending in .f32.tmp may be left in the root after
        // success.
        for (const auto& e : fs::directory_iterator(b.host.root()))
            EXPECT_EQ(e.path().filename().string().find(".f32.tmp"), std::string::npos) << e.path();
    }
}

// The output path names the input through a "." component, so the check must compare the files,
// not the text. The unchanged size shows the input was not overwritten.
TEST_F(Worker, OutputThatIsTheInputIsRefusedWithItsText) {
    const fs::path in = b.host.root() / "same.wav";
    fs::copy_file(rec->short_tone(), in);
    const auto size = fs::file_size(in);
    EXPECT_EQ(b("start_job", job_args(in, b.host.root() / "." / "same.wav", recipe_json())).text, "1");
    const auto done = wait("tavelin:done", 1);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["ok"], false);
    EXPECT_NE((*done)["error"].get<std::string>().find("the output file is the input file"), std::string::npos)
        << done->dump();
    ASSERT_TRUE(fs::exists(in));
    EXPECT_EQ(fs::file_size(in), size);
}

// Recipe words are case-sensitive: "Full" and "Podcast" are rejected, while lowercase "full" and
// "podcast" work elsewhere. When both words are bad, the denoise error is reported.
TEST_F(Worker, BadRecipeTextsFailTheJobWithoutTouchingFiles) {
    struct Case {
        std::string denoise, loudness, error;
    };
    const std::vector<Case> cases = {
        {"Full", "off", "bad denoise: Full"},
        {"loud", "louder", "bad denoise: loud"},
        {"off", "Podcast", "bad loudness: Podcast"},
    };
    uint64_t id = 0;
    for (const auto& c : cases) {
        const fs::path out = b.host.root() / "never.wav";
        // recipe_json takes loudness first and denoise second.
        id = std::stoull(b("start_job", job_args(rec->short_tone(), out, recipe_json(c.loudness, c.denoise))).text);
        const auto done = wait("tavelin:done", id);
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["error"], c.error);
        EXPECT_FALSE(fs::exists(out));
    }
    // Only the last job's id is checked, and that job sent no progress events.
    EXPECT_TRUE(with_id(b.host.events(), "tavelin:progress", id).empty());
}

TEST_F(Worker, CancelMidRepair) {
    const fs::path out = b.host.root() / "cancelled.wav";
    // Every progress event whose frac is not 1.0 triggers a cancel_job call from inside the emit
    // hook, so it may be issued more than once.
    b.host.on_emit([&](const RecordedEvent& e) {
        if (e.name == "tavelin:progress" && e.payload.find("\"frac\":1.0,") == std::string::npos)
            call(*b.backend, "cancel_job");
    });
    EXPECT_EQ(b("start_job", job_args(rec->long_tone(), out, recipe_json("off"))).text, "1");
    const auto done = wait("tavelin:done", 1);
    ASSERT_TRUE(done);
    // A cancelled job reports cancelled true with outPath, wallS and error all null, and its
    // output is gone.
    EXPECT_EQ(done->dump(), R"({"id":1,"ok":false,"cancelled":true,"outPath":null,"wallS":null,"error":null})");
    EXPECT_FALSE(fs::exists(out));
    ASSERT_TRUE(b.host.wait_event("tavelin:status", "ready"));
}

// cancel_job affects only the most recently started job: job 1 completes and writes its output,
// while job 2 ends cancelled with nothing written.
TEST_F(Worker, CancelJobCancelsOnlyTheLatestJob) {
    const fs::path out1 = b.host.root() / "one.wav", out2 = b.host.root() / "two.wav";
    b("start_job", job_args(rec->short_tone(), out1, recipe_json()));
    b("start_job", job_args(rec->short_tone(), out2, recipe_json()));
    b("cancel_job");
    const auto d1 = wait("tavelin:done", 1);
    const auto d2 = wait("tavelin:done", 2);
    ASSERT_TRUE(d1 && d2);
    EXPECT_EQ((*d1)["ok"], true);
    EXPECT_EQ((*d2)["cancelled"], true);
    EXPECT_TRUE(fs::exists(out1));
    EXPECT_FALSE(fs::exists(out2));
}

// The probe sent after the long job is answered only after that job's done event, so requests are
// handled one at a time in order. The loop keeps the last index of each name.
TEST_F(Worker, RequestsAreAnsweredInOrder) {
    b("start_job", job_args(rec->long_tone(), b.host.root() / "first.wav", recipe_json()));
    b("probe_file", "{\"path\":" + quoted(rec->speech()) + "}");
    ASSERT_TRUE(wait("tavelin:probed", 2));
    const auto evs = b.host.events();
    size_t done_at = 0, probed_at = 0;
    for (size_t i = 0; i < evs.size(); ++i) {
        if (evs[i].name == "tavelin:done") done_at = i;
        if (evs[i].name == "tavelin:probed") probed_at = i;
    }
    EXPECT_GT(done_at, 0u);
    EXPECT_GT(probed_at, done_at);
}

TEST_F(Worker, DenoiseWithTheRealModel) {
    const fs::path noisy = b.host.root() / "noisy.wav";
    // sox mixes the speech with 4 s of white noise at volume 0.05 to make the noisy input.
    run_ok({"sox", "-m", rec->speech().string(), "-n", noisy.string(), "synth", "4", "whitenoise", "vol", "0.05"});
    const fs::path out = b.host.root() / "clean.wav";
    b("start_job", job_args(noisy.string(), out, recipe_json("off", "full")));
    const auto done = wait("tavelin:done", 1);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["ok"], true) << done->dump();
    // More than 48000 samples when decoded at 48 kHz mono means more than one second of output.
    EXPECT_GT(decode_mono48k(out).size(), 48000u);
}

// Two previews of one input in a row: the first ends with ok false, null paths and no error, and
// only the second writes files, named after its id in the cache's view folder. The first's preview
// event comes before the second's.
TEST_F(Worker, TwoPreviewsInARow) {
    const std::string args = "{\"input\":" + quoted(rec->speech()) + ",\"recipe\":" + recipe_json() + "}";
    EXPECT_EQ(b("start_preview", args).text, "1");
    EXPECT_EQ(b("start_preview", args).text, "2");
    const auto first = wait("tavelin:preview", 1);
    const auto second = wait("tavelin:preview", 2);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(keys_of(*first), (std::vector<std::string>{"id", "ok", "beforePath", "afterPath", "startS", "error"}));
    EXPECT_EQ((*first)["ok"], false);
    EXPECT_TRUE((*first)["beforePath"].is_null());
    EXPECT_TRUE((*first)["afterPath"].is_null());
    EXPECT_TRUE((*first)["error"].is_null()) << "a cancelled preview carries no error";
    EXPECT_EQ((*second)["ok"], true) << second->dump();
    const fs::path view = *b.host.app_cache_dir() / "view";
    EXPECT_EQ((*second)["beforePath"], (view / "preview-2-before.wav").string());
    EXPECT_EQ((*second)["afterPath"], (view / "preview-2-after.wav").string());
    EXPECT_EQ((*second)["startS"], 0.0);
    EXPECT_TRUE(fs::exists(view / "preview-2-before.wav"));
    EXPECT_TRUE(fs::exists(view / "preview-2-after.wav"));
    EXPECT_FALSE(fs::exists(view / "preview-1-after.wav"));
    const auto evs = b.host.events();
    EXPECT_LT(std::find_if(evs.begin(), evs.end(),
                           [](auto& e) {
                               return e.payload.find("\"id\":1,") != std::string::npos && e.name == "tavelin:preview";
                           }),
              std::find_if(evs.begin(), evs.end(), [](auto& e) {
                  return e.payload.find("\"id\":2,") != std::string::npos && e.name == "tavelin:preview";
              }));
}

TEST_F(Worker, PreviewWindowFollowsTheRecordingLength) {
    struct Case {
        double d, start, length;
    };
    // The rows fit a start at a tenth of the length, moved earlier when needed so the 20 s window
    // ends within the recording. Example: 21 s gives 2.1, which would overrun, so the start is 1;
    // recordings of 20 s or less play whole from 0.
    const std::vector<Case> cases = {{10, 0, 10}, {21, 1, 20}, {25, 2.5, 20}, {100, 10, 20}, {600, 60, 20}};
    uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.d);
        const fs::path in = b.host.root() / ("tone-" + std::to_string(int(c.d)) + ".wav");
        make_tone(in, c.d, 8000);
        id = std::stoull(b("start_preview", "{\"input\":" + quoted(in) + ",\"recipe\":" + recipe_json() + "}").text);
        const auto ev = wait("tavelin:preview", id);
        ASSERT_TRUE(ev);
        ASSERT_EQ((*ev)["ok"], true) << ev->dump();
        EXPECT_DOUBLE_EQ((*ev)["startS"].get<double>(), c.start);
        for (const char* key : {"beforePath", "afterPath"}) {
            // Each length is the decoded 48 kHz mono sample count divided by 48000, allowed 50 ms
            // either way.
            const double seconds = decode_mono48k((*ev)[key].get<std::string>()).size() / 48000.0;
            EXPECT_NEAR(seconds, c.length, 0.05) << key;
        }
    }
}

TEST_F(Worker, PreviewWithAnUnknownLoudnessWritesNothing) {
    const auto id =
        b("start_preview", "{\"input\":" + quoted(rec->speech()) + ",\"recipe\":" + recipe_json("LOUD") + "}").text;
    const auto ev = wait("tavelin:preview", std::stoull(id));
    ASSERT_TRUE(ev);
    ASSERT_TRUE(b.host.wait_for([](const std::vector<RecordedEvent>& evs) {
        // Index 1 skips the startup status; the span then holds exactly working, preview and
        // ready.
        const auto span = request_span(evs, 1);
        return !span.empty() && span.back().payload.find("\"ready\"") != std::string::npos;
    }));
    // A failed preview still reports startS as 0.0 and nulls for both paths.
    EXPECT_EQ(ev->dump(),
              "{\"id\":" + id +
                  R"(,"ok":false,"beforePath":null,"afterPath":null,"startS":0.0,"error":"bad loudness: LOUD"})");
    EXPECT_FALSE(fs::exists(*b.host.app_cache_dir() / "view" / ("preview-" + id + "-before.wav")));
    const auto span = request_span(b.host.events(), 1);
    ASSERT_EQ(span.size(), 3u);
    EXPECT_EQ(span[1].name, "tavelin:preview");
}

TEST_F(Worker, PreviewWithoutACacheDirectory) {
    b.host.set_cache_dir(std::nullopt);
    const auto id = b("start_preview", "{\"input\":" + quoted(rec->speech()) + ",\"recipe\":" + recipe_json() + "}");
    const auto ev = wait("tavelin:preview", std::stoull(id.text));
    ASSERT_TRUE(ev);
    // With no cache directory the preview fails with this text and startS stays 0.0.
    EXPECT_EQ((*ev)["error"], "cannot resolve the cache directory");
    EXPECT_EQ((*ev)["startS"], 0.0);
}

TEST_F(Worker, BatchRepairsEveryFileAndReportsEach) {
    const fs::path out_dir = b.host.root() / "out";
    fs::create_directories(out_dir);
    const fs::path flac = b.host.root() / "Second.FLAC";
    run_ok({"sox", rec->short_tone().string(), flac.string()});
    const fs::path missing = b.host.root() / "gone.wav";
    // The inputs are a valid WAV, a missing file and a FLAC with an upper-case extension; the run
    // continues past the missing one.
    const std::string args = "{\"paths\":[" + quoted(rec->short_tone()) + "," + quoted(missing) + "," + quoted(flac) +
                             "],\"outDir\":" + quoted(out_dir) + ",\"recipe\":" + recipe_json("podcast") + "}";
    EXPECT_EQ(b("batch_run", args).text, "1");
    const auto done = wait("tavelin:batch-done", 1);
    ASSERT_TRUE(done);
    // done counts the files repaired, 2 of the 3.
    EXPECT_EQ(done->dump(), R"({"id":1,"done":2,"total":3,"cancelled":false})");
    const auto progress = b.host.events_named("tavelin:batch-progress");
    // Each file gets one batch-progress event, failed files included, in input order.
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[0].payload, "{\"id\":1,\"index\":0,\"total\":3,\"path\":" + quoted(rec->short_tone()) +
                                       ",\"ok\":true,\"error\":null}");
    const auto failed = parse(progress[1].payload);
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["error"].get<std::string>().rfind("Could not read this file: ", 0), 0u);
    EXPECT_EQ(parse(progress[2].payload)["index"], 2);
    EXPECT_TRUE(fs::exists(out_dir / "short (repaired).wav"));
    // Outputs are named "<stem> (repaired)" with the extension written in lower case, as
    // Second.FLAC becomes "Second (repaired).flac".
    EXPECT_TRUE(fs::exists(out_dir / "Second (repaired).flac"));
    EXPECT_TRUE(b.host.events_named("tavelin:done").empty()) << "batch files send no tavelin:done";
    // The repair progress sent inside the batch carries the batch id, 1.
    for (const auto& p : b.host.events_named("tavelin:progress")) EXPECT_EQ(parse(p.payload)["id"], 1);
}

TEST_F(Worker, BatchCancelDuringTheThirdOfFiveFiles) {
    const fs::path out_dir = b.host.root() / "out";
    fs::create_directories(out_dir);
    std::vector<fs::path> inputs;
    for (int i = 0; i < 5; ++i) {
        inputs.push_back(b.host.root() / ("f" + std::to_string(i) + ".wav"));
        fs::copy_file(i == 2 ? rec->long_tone() : rec->short_tone(), inputs.back());
    }
    std::atomic<int> finished{0};
    // The hook counts finished files; once two have finished, any progress from the third, long
    // file issues batch_cancel.
    b.host.on_emit([&](const RecordedEvent& e) {
        if (e.name == "tavelin:batch-progress") ++finished;
        if (e.name == "tavelin:progress" && finished == 2) call(*b.backend, "batch_cancel");
    });
    std::string paths;
    for (const auto& p : inputs) paths += (paths.empty() ? "" : ",") + quoted(p);
    b("batch_run",
      "{\"paths\":[" + paths + "],\"outDir\":" + quoted(out_dir) + ",\"recipe\":" + recipe_json("podcast") + "}");
    const auto done = wait("tavelin:batch-done", 1);
    ASSERT_TRUE(done);
    // The batch ends cancelled with 2 of 5 done; the third and later files produce no
    // batch-progress events and no outputs.
    EXPECT_EQ(done->dump(), R"({"id":1,"done":2,"total":5,"cancelled":true})");
    const auto progress = b.host.events_named("tavelin:batch-progress");
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(parse(progress[0].payload)["index"], 0);
    EXPECT_EQ(parse(progress[1].payload)["index"], 1);
    EXPECT_FALSE(fs::exists(out_dir / "f2 (repaired).wav"));
    EXPECT_FALSE(fs::exists(out_dir / "f3 (repaired).wav"));
}

TEST_F(Worker, BatchCancelledAtOnceRepairsNothing) {
    const fs::path out_dir = b.host.root() / "out";
    fs::create_directories(out_dir);
    b("batch_run", "{\"paths\":[" + quoted(rec->long_tone()) + "," + quoted(rec->short_tone()) +
                       "],\"outDir\":" + quoted(out_dir) + ",\"recipe\":" + recipe_json() + "}");
    // batch_cancel comes straight after batch_run, so no file finishes: done is 0, no
    // batch-progress is sent and the output folder stays empty.
    b("batch_cancel");
    const auto done = wait("tavelin:batch-done", 1);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->dump(), R"({"id":1,"done":0,"total":2,"cancelled":true})");
    EXPECT_TRUE(b.host.events_named("tavelin:batch-progress").empty());
    EXPECT_TRUE(fs::is_empty(out_dir));
}

}  // namespace
}  // namespace tavelin::test
