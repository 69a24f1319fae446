// The repair recipe the UI sends, and its mapping to the engine's Recipe.
#pragma once

#include <string>
#include <vector>

#include "json.hpp"
#include "tavelin/engine.hpp"

namespace tavelin::desktop {

struct JobRecipe {
    bool dehum = false;
    std::string denoise;  // "off" | "gentle" | "full", judged by to_recipe
    bool studio = false;
    bool bandwidth = false;
    bool upsampler = true;
    std::string loudness;  // "off" | "music" | "podcast" | "broadcast", judged by to_recipe

    // Reads an object (unknown keys ignored, "upsampler" optional) or an array of the six values in
    // order. `repeated` names the members the object repeated, in text order; the first of them that
    // is a field is refused. The error says what was wrong: "missing field `x`", "duplicate field `x`",
    // "invalid type: ...", "invalid length ...".
    static Result<JobRecipe> read(const Json& value, const std::vector<std::string>& repeated);

    // The engine recipe; "bad denoise: {}" or "bad loudness: {}" for an unknown text.
    Result<Recipe> to_recipe() const;
};

}  // namespace tavelin::desktop
