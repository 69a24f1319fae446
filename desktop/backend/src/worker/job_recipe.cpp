/*
 * Decodes the UI's repair recipe from JSON and maps it onto the engine's Recipe. kFields describes
 * the six fields once. read checks the shape and any repetitions, then hands each value to store
 * by its index. to_recipe turns the texts into engine settings afterwards, so a well-typed but
 * unknown text passes read and fails only there.
 */
#include "worker/job_recipe.hpp"

#include <array>

namespace tavelin::desktop {
namespace {

enum class Kind { Bool, String };

struct Field {
    const char* key;
    Kind kind;
    bool required;
};

// Declared order: also the order of the array form.
constexpr std::array<Field, 6> kFields = {{
    {"dehum", Kind::Bool, true},
    {"denoise", Kind::String, true},
    {"studio", Kind::Bool, true},
    {"bandwidth", Kind::Bool, true},
    {"upsampler", Kind::Bool, false},
    {"loudness", Kind::String, true},
}};

// field is an index into kFields, and the switch below must follow the same order. The type is
// checked before any member of r changes.
Result<void> store(JobRecipe& r, size_t field, const Json& v) {
    const Field& f = kFields[field];
    if (f.kind == Kind::Bool && !v.is_boolean())
        return Error("invalid type: " + describe_json(v) + ", expected a boolean");
    if (f.kind == Kind::String && !v.is_string())
        return Error("invalid type: " + describe_json(v) + ", expected a string");
    switch (field) {
        case 0: r.dehum = v.get<bool>(); break;
        case 1: r.denoise = v.get<std::string>(); break;
        case 2: r.studio = v.get<bool>(); break;
        case 3: r.bandwidth = v.get<bool>(); break;
        case 4: r.upsampler = v.get<bool>(); break;
        case 5: r.loudness = v.get<std::string>(); break;
    }
    return {};
}

}  // namespace

Result<JobRecipe> JobRecipe::read(const Json& value, const std::vector<std::string>& repeated) {
    JobRecipe r;
    if (value.is_array()) {
        if (value.size() != kFields.size())
            return Error("invalid length " + std::to_string(value.size()) +
                         ", expected struct JobRecipe with 6 elements");
        // In the array form every element is stored, upsampler included, and the first bad element
        // ends the read.
        for (size_t i = 0; i < kFields.size(); ++i) TAVELIN_TRY(store(r, i, value[i]));
        return r;
    }
    if (!value.is_object()) return Error("invalid type: " + describe_json(value) + ", expected struct JobRecipe");
    for (const auto& key : repeated) {
        for (const auto& f : kFields) {
            if (key == f.key) return Error(std::string("duplicate field `") + f.key + "`");
        }
    }
    // Members in the order they came, as a field-by-field reader meets them.
    for (auto it = value.begin(); it != value.end(); ++it) {
        for (size_t i = 0; i < kFields.size(); ++i) {
            if (it.key() == kFields[i].key) TAVELIN_TRY(store(r, i, it.value()));
        }
    }
    for (const auto& f : kFields) {
        // upsampler is the only field that may be missing; it then keeps its default of true.
        if (f.required && !value.contains(f.key)) return Error(std::string("missing field `") + f.key + "`");
    }
    return r;
}

Result<Recipe> JobRecipe::to_recipe() const {
    Recipe out;
    // An empty text, as a default-built JobRecipe holds, is rejected as "bad denoise: ".
    if (denoise == "gentle") {
        out.denoise = 12.0f;
    } else if (denoise == "full") {
        out.denoise = 100.0f;
    } else if (denoise != "off") {
        return Error("bad denoise: " + denoise);
    }
    if (loudness == "music") {
        out.loudness = -14.0;
    } else if (loudness == "podcast") {
        out.loudness = -16.0;
    } else if (loudness == "broadcast") {
        out.loudness = -23.0;
    } else if (loudness != "off") {
        return Error("bad loudness: " + loudness);
    }
    // The studio stage takes the denoiser's place.
    if (studio) out.denoise.reset();
    out.dehum = dehum;
    out.studio = studio;
    out.bandwidth = bandwidth;
    out.upsampler = upsampler;
    return out;
}

}  // namespace tavelin::desktop
