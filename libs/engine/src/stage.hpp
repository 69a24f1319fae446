// The one shape every network stage has. A stage appends to `out` the output for the samples it
// has consumed; after finish() its total output has exactly the length of its total input.
#pragma once

#include <span>
#include <vector>

#include "tavelin/error.hpp"

namespace tavelin {

class Stage {
public:
    virtual ~Stage() = default;
    virtual Result<void> push(std::span<const float> in, std::vector<float>& out) = 0;
    virtual Result<void> finish(std::vector<float>& out) = 0;
};

}  // namespace tavelin
