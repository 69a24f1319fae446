// The DeepFilterNet3 bundle: its three networks and its configuration, read once and handed to the
// runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "tavelin/error.hpp"

namespace tavelin {

class IniDocument;  // the parsed "config.ini" (ini.hpp)

// What the bundle "DeepFilterNet3_onnx.tar.gz" holds. A member whose entry the archive lacks stays
// empty; that only fails once the runtime is built from it.
struct DfParams {
    std::unique_ptr<IniDocument> config;  // "config.ini", parsed; never null but after a move
    std::vector<std::uint8_t> enc;        // "enc.onnx"
    std::vector<std::uint8_t> erb_dec;    // "erb_dec.onnx"
    std::vector<std::uint8_t> df_dec;     // "df_dec.onnx"

    DfParams();
    DfParams(DfParams&&) noexcept;
    DfParams& operator=(DfParams&&) noexcept;
    ~DfParams();

    // Reads a gzip-compressed tar bundle in one pass. Errors (outermost message):
    // "Could not open model tar file.", "Could not open model tar entry.",
    // "Could not load config from tar file.", or the archive's read error for an entry's bytes.
    static Result<DfParams> from_file(const std::filesystem::path& bundle);
};

}  // namespace tavelin
