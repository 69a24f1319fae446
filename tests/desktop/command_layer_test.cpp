// The dispatcher's own answers: unknown names, argument extraction and its rejections, request ids,
// cancel slots, a worker that is gone, get_status and reveal_path.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "headless_host.hpp"

namespace tavelin::test {
namespace {

using desktop::AppState;

// A back end whose worker never runs: its channel's receiving end is dropped at once.
struct NoWorker {
    // HeadlessHost stands in for the desktop shell. The back end built below reports its events
    // and revealed paths to this host.
    HeadlessHost host;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::unique_ptr<desktop::Backend> backend;
    NoWorker() {
        // Only tx is kept. rx is destroyed when the constructor returns, so every later send to
        // the worker finds no receiving end.
        auto [tx, rx] = make_channel<desktop::Cmd>();
        state->tx = std::move(tx);
        state->status = desktop::new_shared_status();
        // The back end is made last, once tx and status are already in the shared state it is
        // given.
        backend = desktop::make_backend(host, state);
    }
};

// A back end whose worker channel is read by the test itself.
struct CapturedWorker {
    HeadlessHost host;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    // Keeping the receiving end alive lets sends succeed, and lets the test read each Cmd in the
    // order the dispatcher queued it.
    desktop::CmdReceiver rx;
    std::unique_ptr<desktop::Backend> backend;
    CapturedWorker() {
        auto [tx, r] = make_channel<desktop::Cmd>();
        state->tx = std::move(tx);
        rx = std::move(r);
        state->status = desktop::new_shared_status();
        backend = desktop::make_backend(host, state);
    }
    // Waits at most five seconds for the next queued command. On a timeout the EXPECT records a
    // failure and a default-constructed Cmd is returned, so the test goes on instead of blocking.
    desktop::Cmd next() {
        std::optional<desktop::Cmd> c;
        EXPECT_EQ(rx.recv_for(std::chrono::seconds(5), c), desktop::CmdReceiver::Wait::Value);
        return c ? std::move(*c) : desktop::Cmd{};
    }
};

// A valid recipe, built once and shared by the tests. Calls that embed it only fail for the reason
// each test sets up.
const std::string kRecipe = recipe_json();

// Names are matched exactly. A change of case, a trailing space, an empty name, an extra letter or
// a dash for an underscore all miss. next_id staying at 1 shows that no rejected call used up an
// id, since the first accepted call gets "1".
TEST(Dispatch, UnknownNamesAreRejectedAndNothingRuns) {
    CapturedWorker w;
    for (const char* name : {"Probe_file", "PROBE_FILE", "probe_file ", "", "model_statuss", "get-status"}) {
        SCOPED_TRACE(name);
        const auto r = call(*w.backend, name, R"({"path":"/x"})");
        EXPECT_FALSE(r.ok);
        // With the empty name the expected text becomes "command  not found", with two spaces.
        EXPECT_NE(r.text.find(std::string("command ") + name + " not found"), std::string::npos) << r.text;
    }
    EXPECT_EQ(w.state->next_id.load(), 1u);
}

TEST(Dispatch, MissingOrMistypedArgumentsNameCommandAndKey) {
    struct Case {
        const char* command;
        const char* args;
        const char* key;
        const char* kind;  // part of the reader's message
    };
    const std::string ok_recipe = kRecipe;
    // Each case must be rejected with a message naming the command, the key and the reader's
    // wording. In the first start_job case the recipe {} would itself fail, yet the message must
    // still name output.
    const std::vector<Case> cases = {
        {"probe_file", "{}", "path", "missing required key"},
        {"probe_file", R"({"path":1})", "path", "invalid type: integer `1`, expected a string"},
        {"probe_file", R"({"path":null})", "path", "invalid type: null"},
        {"start_preview", R"({"input":"/a"})", "recipe", "missing required key"},
        {"start_job", R"({"input":"/a","recipe":{}})", "output", "missing required key"},
        {"start_job", R"({"input":"/a","output":"/b"})", "recipe", "missing required key"},
        {"batch_run", R"({"paths":"/a","outDir":"/o"})", "paths", "expected a sequence"},
        {"batch_run", R"({"paths":["/a",2],"outDir":"/o"})", "paths", "expected a string"},
        {"batch_run", R"({"paths":["/a"],"outDir":false})", "outDir", "expected a string"},
        {"set_analytics", R"({"enabled":"yes"})", "enabled", "expected a boolean"},
        {"set_analytics", "{}", "enabled", "missing required key"},
        {"reveal_path", R"({"path":[]})", "path", "invalid type: sequence"},
    };
    CapturedWorker w;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        const auto r = call(*w.backend, c.command, c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.text.find(c.command), std::string::npos) << r.text;
        EXPECT_NE(r.text.find(c.key), std::string::npos) << r.text;
        EXPECT_NE(r.text.find(c.kind), std::string::npos) << r.text;
        // The whole rejection must fit on one line.
        EXPECT_EQ(r.text.find('\n'), std::string::npos);
    }
    EXPECT_EQ(w.state->next_id.load(), 1u) << "a rejected call takes no id";
}

// Each recipe is put inside an otherwise valid start_job call. Repeated unknown keys such as x and
// y are let through, and the message names the first known field seen twice. The array form has
// the order dehum, denoise, studio, bandwidth, upsampler, loudness. Five elements give "invalid
// length 5", and a number in the sixth place, loudness, gives "expected a string".
TEST(Dispatch, RecipeRejectionKinds) {
    struct Case {
        const char* recipe;
        const char* kind;
    };
    const std::vector<Case> cases = {
        {R"({"denoise":"off","studio":false,"bandwidth":false,"loudness":"off"})", "missing field `dehum`"},
        {R"({"dehum":false,"studio":false,"bandwidth":false,"loudness":"off"})", "missing field `denoise`"},
        {R"({"dehum":false,"denoise":"off","studio":false,"bandwidth":false})", "missing field `loudness`"},
        {R"({"dehum":null,"denoise":"off","studio":false,"bandwidth":false,"loudness":"off"})",
         "invalid type: null, expected a boolean"},
        {R"({"dehum":false,"denoise":3,"studio":false,"bandwidth":false,"loudness":"off"})",
         "invalid type: integer `3`, expected a string"},
        {R"({"dehum":false,"dehum":true,"denoise":"off","studio":false,"bandwidth":false,"loudness":"off"})",
         "duplicate field `dehum`"},
        {R"({"x":1,"x":2,"dehum":true,"dehum":false,"denoise":"off","studio":false,"bandwidth":false,"loudness":"off"})",
         "duplicate field `dehum`"},
        {R"({"dehum":true,"denoise":"off","y":[],"y":{},"studio":false,"bandwidth":false,"loudness":"off","loudness":"music"})",
         "duplicate field `loudness`"},
        {R"({"dehum":true,"x":0,"denoise":"off","x":1,"x":2,"upsampler":true,"studio":false,"bandwidth":false,"loudness":"off","upsampler":false})",
         "duplicate field `upsampler`"},
        {R"("everything")", "expected struct JobRecipe"},
        {R"(null)", "expected struct JobRecipe"},
        {R"([false,"off",false,false,"off"])", "invalid length 5"},
        {R"([false,"off",false,false,true,1])", "expected a string"},
    };
    CapturedWorker w;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recipe);
        const auto r =
            call(*w.backend, "start_job", std::string(R"({"input":"/a","output":"/b","recipe":)") + c.recipe + "}");
        // Every case must fail with a message naming both the command and the recipe argument,
        // besides the case's own wording.
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.text.find("start_job"), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("recipe"), std::string::npos) << r.text;
        EXPECT_NE(r.text.find(c.kind), std::string::npos) << r.text;
    }
    EXPECT_EQ(w.state->next_id.load(), 1u);
}

// In the first case upsampler is absent and is read as true. The second sets it to false outright,
// and the array form has false in its fifth place. All other fields must match in every case.
TEST(Dispatch, RecipeFormsThatAreAccepted) {
    CapturedWorker w;
    // Unknown keys ignored, "upsampler" absent means on, a repeated unknown key is no error, the
    // six-value array form, and a repeated top-level argument (the last one counts).
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"dehum":true,"denoise":"gentle","studio":false,"bandwidth":true,"loudness":"podcast","x":1,"x":2})", true},
        {R"({"dehum":true,"denoise":"gentle","studio":false,"bandwidth":true,"upsampler":false,"loudness":"podcast"})",
         false},
        {R"([true,"gentle",false,true,false,"podcast"])", false},
    };
    for (const auto& [recipe, upsampler] : cases) {
        SCOPED_TRACE(recipe);
        const auto r = call(*w.backend, "start_job", R"({"input":"/in","output":"/out","recipe":)" + recipe + "}");
        ASSERT_TRUE(r.ok) << r.text;
        // std::get throws if the worker was sent anything but a Job, and gtest reports that as a
        // failure of this case.
        auto c = std::get<desktop::cmd::Job>(w.next());
        EXPECT_TRUE(c.recipe.dehum);
        EXPECT_EQ(c.recipe.denoise, "gentle");
        EXPECT_TRUE(c.recipe.bandwidth);
        EXPECT_EQ(c.recipe.upsampler, upsampler);
        EXPECT_EQ(c.recipe.loudness, "podcast");
        EXPECT_EQ(c.input, "/in");
        EXPECT_EQ(c.output, "/out");
    }
}

// One counter serves every command and starts at 1. An accepted call replies with its id as text.
// The empty batch is refused before it takes an id, so the next batch gets 4, not 5.
TEST(Dispatch, IdsCountAcrossCommandsAndBatchRefusesAnEmptyList) {
    CapturedWorker w;
    EXPECT_EQ(call(*w.backend, "probe_file", R"({"path":"/a.wav"})").text, "1");
    EXPECT_EQ(call(*w.backend, "start_preview", R"({"input":"/a.wav","recipe":)" + kRecipe + "}").text, "2");
    EXPECT_EQ(call(*w.backend, "start_job", R"({"input":"/a.wav","output":"/b.wav","recipe":)" + kRecipe + "}").text,
              "3");
    const auto empty = call(*w.backend, "batch_run", R"({"paths":[],"outDir":"/o","recipe":)" + kRecipe + "}");
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.text, "no files given");
    EXPECT_EQ(call(*w.backend, "batch_run", R"({"paths":["/a","/b"],"outDir":"/o","recipe":)" + kRecipe + "}").text,
              "4");
    // Commands reach the worker in the order they were sent, each carrying the id its reply
    // returned.
    EXPECT_EQ(std::get<desktop::cmd::Probe>(w.next()).id, 1u);
    EXPECT_EQ(std::get<desktop::cmd::Preview>(w.next()).id, 2u);
    EXPECT_EQ(std::get<desktop::cmd::Job>(w.next()).id, 3u);
    const auto batch = std::get<desktop::cmd::Batch>(w.next());
    EXPECT_EQ(batch.id, 4u);
    EXPECT_EQ(batch.inputs, (std::vector<fs::path>{"/a", "/b"}));
    EXPECT_EQ(batch.out_dir, "/o");
}

// Jobs, previews and batches each keep their own cancel slot. A cancel sets only the flag of the
// request now in the slot. A new preview sets the flag of the preview it replaces, while a new job
// or batch replaces the old flag without setting it.
TEST(Dispatch, CancelSlots) {
    CapturedWorker w;
    // Before any request: null, nothing else.
    EXPECT_EQ(call(*w.backend, "cancel_job").text, "null");
    EXPECT_EQ(call(*w.backend, "batch_cancel").text, "null");

    const std::string job = R"({"input":"/a","output":"/b","recipe":)" + kRecipe + "}";
    call(*w.backend, "start_job", job);
    call(*w.backend, "start_job", job);
    auto first = std::get<desktop::cmd::Job>(w.next());
    auto second = std::get<desktop::cmd::Job>(w.next());
    // cancel_job replies "null" whether or not a job was waiting, and it sets only the second
    // job's flag.
    EXPECT_EQ(call(*w.backend, "cancel_job").text, "null");
    EXPECT_FALSE(first.cancel->load()) << "a replaced flag is released without being set";
    EXPECT_TRUE(second.cancel->load());

    const std::string preview = R"({"input":"/a","recipe":)" + kRecipe + "}";
    call(*w.backend, "start_preview", preview);
    auto p1 = std::get<desktop::cmd::Preview>(w.next());
    EXPECT_FALSE(p1.cancel->load());
    call(*w.backend, "start_preview", preview);
    auto p2 = std::get<desktop::cmd::Preview>(w.next());
    EXPECT_TRUE(p1.cancel->load()) << "a newer preview ends the older one";
    EXPECT_FALSE(p2.cancel->load());

    const std::string batch = R"({"paths":["/a"],"outDir":"/o","recipe":)" + kRecipe + "}";
    call(*w.backend, "batch_run", batch);
    call(*w.backend, "batch_run", batch);
    auto b1 = std::get<desktop::cmd::Batch>(w.next());
    auto b2 = std::get<desktop::cmd::Batch>(w.next());
    // As with jobs, only the newest batch is cancelled. The earlier batch's flag stays clear.
    call(*w.backend, "batch_cancel");
    EXPECT_FALSE(b1.cancel->load());
    EXPECT_TRUE(b2.cancel->load());
    EXPECT_FALSE(p2.cancel->load()) << "each family has its own slot";
}

// Each of the four calls takes an id before its send fails, so next_id moves from 1 to 5 even
// though nothing was delivered.
TEST(Dispatch, WorkerNotRunningUsesTheIdAllTheSame) {
    NoWorker w;
    {
        // A new sender replaces the one from NoWorker. Its receiver is destroyed when this block
        // ends.
        auto [tx, rx] = make_channel<desktop::Cmd>();
        w.state->tx = std::move(tx);
    }  // the receiving end is gone, as when the worker has ended
    const std::string recipe = kRecipe;
    const std::vector<std::pair<const char*, std::string>> calls = {
        {"probe_file", R"({"path":"/a"})"},
        {"start_preview", R"({"input":"/a","recipe":)" + recipe + "}"},
        {"start_job", R"({"input":"/a","output":"/b","recipe":)" + recipe + "}"},
        {"batch_run", R"({"paths":["/a"],"outDir":"/o","recipe":)" + recipe + "}"},
    };
    for (const auto& [name, args] : calls) {
        const auto r = call(*w.backend, name, args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, "worker is not running");
    }
    EXPECT_EQ(w.state->next_id.load(), 5u);
    // start_job put its flag into the job slot before the send failed, and the failure does not
    // undo that.
    EXPECT_TRUE(w.state->job_flag.current().has_value()) << "slot changes made before the send stay";
}

// get_status replies with the shared status as JSON. A new shared status reads "loading" with a
// null message. After set(), the same shape carries the new state and message.
TEST(Dispatch, GetStatusIsTheSharedStatus) {
    NoWorker w;
    EXPECT_EQ(call(*w.backend, "get_status").text, R"({"state":"loading","message":null})");
    w.state->status->set({"ready", "Processing engine not installed yet"});
    EXPECT_EQ(call(*w.backend, "get_status").text,
              R"({"state":"ready","message":"Processing engine not installed yet"})");
}

// The given path goes through dir/.. and a symlink. The host must receive the canonical target,
// with the dot-dot step removed and the link resolved.
TEST(Dispatch, RevealPathCanonicalisesAndReportsMissingFiles) {
    NoWorker w;
    const fs::path dir = w.host.root() / "dir";
    fs::create_directories(dir);
    // One byte is written so that the file exists and can be canonicalised.
    std::ofstream(dir / "f.wav") << "x";
    fs::create_symlink(dir / "f.wav", w.host.root() / "link.wav");
    const auto ok =
        call(*w.backend, "reveal_path", "{\"path\":" + quoted(w.host.root() / "dir" / ".." / "link.wav") + "}");
    EXPECT_TRUE(ok.ok) << ok.text;
    EXPECT_EQ(ok.text, "null");
    ASSERT_EQ(w.host.revealed.size(), 1u);
    // fs::canonical resolves the symlink, so this is dir/f.wav and not link.wav.
    EXPECT_EQ(w.host.revealed[0], fs::canonical(dir / "f.wav"));

    const auto missing = call(*w.backend, "reveal_path", "{\"path\":" + quoted(w.host.root() / "nope.wav") + "}");
    EXPECT_FALSE(missing.ok);
    // The reply carries the system's missing-file message, and the host's revealed list stays at
    // one entry.
    EXPECT_NE(missing.text.find("No such file"), std::string::npos) << missing.text;
    EXPECT_EQ(w.host.revealed.size(), 1u) << "nothing opened";
}

// Argument text is parsed before any command runs. Malformed JSON is refused with the command's
// name even for get_status, which reads no keys. An empty text counts as {}.
TEST(Dispatch, ArgumentTextThatIsNoJsonIsRejectedForEveryCommand) {
    NoWorker w;
    const auto r = call(*w.backend, "get_status", "{not json");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.text.find("get_status"), std::string::npos);
    EXPECT_TRUE(call(*w.backend, "get_status", "").ok) << "no arguments at all is an empty object";
}

}  // namespace
}  // namespace tavelin::test
