/*
 * Opens ONNX Runtime sessions from a model file or from bytes in memory, and runs them. Both
 * constructors go through open, which takes the shared environment, builds library options from
 * SessionOptions, creates the session and copies out its input and output names. Every library
 * status passes through check, so failures become "ort: ..." errors. Each Session keeps a
 * reference to the shared environment in its Handles, so the environment lives at least as long as
 * any session made from it. The single-input run wraps one float input, calls the general run, and
 * copies out the first output.
 */
#include "tavelin/ort/session.hpp"

#include <system_error>
#include <utility>

#include "environment.hpp"
#include "status.hpp"
#include "tavelin/text.hpp"

namespace tavelin::ort {

namespace {

struct OptionsDeleter {
    void operator()(OrtSessionOptions* o) const { api()->ReleaseSessionOptions(o); }
};
using OptionsPtr = std::unique_ptr<OrtSessionOptions, OptionsDeleter>;

// Creates fresh library options and applies each wanted setting in turn; the unique_ptr releases
// them on every early return. Only the execution-provider policy may be refused without failing
// the whole call.
Result<OptionsPtr> make_options(const SessionOptions& wanted) {
    OrtSessionOptions* raw = nullptr;
    TAVELIN_TRY(check(api()->CreateSessionOptions(&raw)));
    OptionsPtr options(raw);
    if (wanted.max_efficiency_policy) {
        // A rejected policy is not an error: the options stay as they are.
        if (OrtStatus* s = api()->SessionOptionsSetEpSelectionPolicy(options.get(),
                                                                     OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY)) {
            // This status does not go through check, so it has to be released here.
            api()->ReleaseStatus(s);
        }
    }
    TAVELIN_TRY(check(api()->SetSessionGraphOptimizationLevel(options.get(), wanted.optimization)));
    // An unset thread count leaves the library's default untouched; any set value, zero included,
    // is passed through as it is.
    if (wanted.intra_op_threads)
        TAVELIN_TRY(check(api()->SetIntraOpNumThreads(options.get(), *wanted.intra_op_threads)));
    return options;
}

// Names of the inputs or outputs, copied out of allocator-owned strings.
Result<std::vector<std::string>> io_names(OrtSession* s, bool inputs) {
    // The default allocator owns each name the library returns; each one is copied into a
    // std::string and freed at once, so the result holds no library memory.
    OrtAllocator* alloc = nullptr;
    TAVELIN_TRY(check(api()->GetAllocatorWithDefaultOptions(&alloc)));
    size_t n = 0;
    TAVELIN_TRY(check(inputs ? api()->SessionGetInputCount(s, &n) : api()->SessionGetOutputCount(s, &n)));
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) {
        char* name = nullptr;
        TAVELIN_TRY(check(inputs ? api()->SessionGetInputName(s, i, alloc, &name)
                                 : api()->SessionGetOutputName(s, i, alloc, &name)));
        names.emplace_back(name);
        // A failure to free is released, not reported: the name has already been copied.
        if (OrtStatus* st = api()->AllocatorFree(alloc, name)) api()->ReleaseStatus(st);
    }
    return names;
}

}  // namespace

// The session is released in the destructor body, which runs before the env member is destroyed,
// so the session always goes before the reference to its environment.
struct Session::Handles {
    Environment env;
    OrtSession* session = nullptr;
    ~Handles() {
        if (session) api()->ReleaseSession(session);
    }
};

Session::Session(std::unique_ptr<Handles> handles, std::vector<std::string> inputs, std::vector<std::string> outputs)
    : h_(std::move(handles)), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {}
Session::~Session() = default;

Result<std::unique_ptr<Session>> Session::from_file(const std::filesystem::path& model, const SessionOptions& options) {
    return open(&model, {}, options);
}

Result<std::unique_ptr<Session>> Session::from_bytes(std::span<const std::uint8_t> model,
                                                     const SessionOptions& options) {
    return open(nullptr, model, options);
}

Result<std::unique_ptr<Session>> Session::open(const std::filesystem::path* file, std::span<const std::uint8_t> bytes,
                                               const SessionOptions& wanted) {
    // A failure here returns without the "loading" context, even for a file.
    auto env = shared_environment();
    if (!env) return std::move(env).error();
    auto options = make_options(wanted);
    if (!options) return std::move(options).error();

    // Only a model file's failures name what was being loaded.
    const std::string context = file ? "loading " + path_text(*file) : std::string();
    // For a file, fail adds "loading {path}"; for bytes it passes the error unchanged, so
    // from_bytes errors read just "ort: {library text}".
    const auto fail = [&](Error e) { return file ? std::move(e).context(context) : std::move(e); };
    if (file) {
        std::error_code ec;
        const auto st = std::filesystem::status(*file, ec);
        // An error from the status query is treated the same as a missing file, so the library is
        // not asked in either case.
        if (ec || st.type() == std::filesystem::file_type::not_found) {
            return fail(error("File at `" + path_text(*file) + "` does not exist"));
        }
    }

    auto h = std::make_unique<Handles>();
    h->env = std::move(*env);
    // On success h owns the new session, so a later failure in io_names releases it together with
    // h.
    OrtStatus* created =
        file ? api()->CreateSession(h->env.get(), file->c_str(), options->get(), &h->session)
             : api()->CreateSessionFromArray(h->env.get(), bytes.data(), bytes.size(), options->get(), &h->session);
    if (auto r = check(created); !r) {
        // Reset so that the Handles destructor releases nothing on this path.
        h->session = nullptr;
        return fail(std::move(r).error());
    }
    // Names are read once here and cached; input_names and output_names return these copies
    // without asking the library again.
    auto inputs = io_names(h->session, true);
    if (!inputs) return fail(std::move(inputs).error());
    auto outputs = io_names(h->session, false);
    if (!outputs) return fail(std::move(outputs).error());
    // The constructor is private, so make_unique cannot reach it; the raw new is wrapped at once.
    return std::unique_ptr<Session>(new Session(std::move(h), std::move(*inputs), std::move(*outputs)));
}

Result<void> Session::run(std::span<const char* const> input_names, std::span<const OrtValue* const> inputs,
                          std::span<const char* const> output_names, std::span<OrtValue*> outputs) {
    // The library takes a single count for the names and the values of each side, so the two spans
    // of a side must agree. For example, two input names with one value would make it read past
    // the values.
    if (input_names.size() != inputs.size() || output_names.size() != outputs.size()) {
        return error("a run needs one name per input and per output");
    }
    // Records which slots were null before the call. After a failure, those slots may hold tensors
    // the library allocated; these are released and nulled again, while tensors the caller
    // supplied are left untouched.
    std::vector<bool> allocated_here(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) allocated_here[i] = outputs[i] == nullptr;
    auto r = check(api()->Run(h_->session, nullptr, input_names.data(), inputs.data(), inputs.size(),
                              output_names.data(), output_names.size(), outputs.data()));
    if (!r) {
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (allocated_here[i] && outputs[i]) {
                api()->ReleaseValue(outputs[i]);
                outputs[i] = nullptr;
            }
        }
    }
    return r;
}

// Example: shape {1, 3} with 3 values builds a 1x3 input. A model with two outputs then yields two
// tensors, both owned here, and only the first is copied into the result.
Result<Tensor> Session::run(const char* input_name, std::span<const int64_t> shape, std::span<const float> values) {
    // The input only borrows `values` for the duration of the run and never writes them.
    auto input = float_tensor(std::span(const_cast<float*>(values.data()), values.size()), shape);
    if (!input) return std::move(input).error();
    // Checked after the input is built, so a shape mismatch is reported first; owned[0] below
    // relies on there being at least one output.
    if (outputs_.empty()) return error("the model has no outputs");

    std::vector<const char*> out_names;
    for (const auto& n : outputs_) out_names.push_back(n.c_str());
    // All slots start null, so the library allocates every output, and the general run releases
    // them again on failure.
    std::vector<OrtValue*> raw_outputs(outputs_.size(), nullptr);
    const OrtValue* in_values[] = {input->get()};
    const char* in_names[] = {input_name};
    TAVELIN_TRY(run(in_names, in_values, out_names, raw_outputs));
    // Wrapping every output in a Value releases all of them when this function returns, including
    // the unread ones and on the error paths below.
    std::vector<Value> owned;
    for (OrtValue* v : raw_outputs) owned.emplace_back(v);

    auto first = read_floats(owned[0].get());
    if (!first) return std::move(first).error();
    // The view points into owned[0], which is freed on return, so the floats are copied out before
    // that.
    return Tensor{std::move(first->shape), std::vector<float>(first->values.begin(), first->values.end())};
}

}  // namespace tavelin::ort
