// An output file that appears whole or not at all: ffmpeg writes a temporary file in the output's
// folder, which replaces the output only once the job has succeeded. A failed or cancelled job,
// or a killed program, never touches a file already at the output path, and two jobs writing the
// same path each leave one whole file.
#pragma once

#include <filesystem>

#include "tavelin/error.hpp"

namespace tavelin {

class PendingOutput {
public:
    // Refuses an output path that names a folder, holds a NUL byte, or exists as anything but a
    // regular file (or a link to one, which is then written through). Creates the temporary file
    // ".tavelin-part-{pid}-{random}" plus the output's extension, so ffmpeg picks the same
    // container, and removes this program's stale temporary files from that folder. Refused once
    // the program is ending.
    static Result<PendingOutput> create(const std::filesystem::path& output);

    PendingOutput(PendingOutput&& o) noexcept;
    PendingOutput& operator=(PendingOutput&&) = delete;
    // Deletes the temporary file unless it was committed.
    ~PendingOutput();

    // Where ffmpeg writes.
    const std::filesystem::path& temp() const { return temp_; }
    // The file the temporary one replaces (the output, or the file its link points to).
    const std::filesystem::path& target() const { return target_; }

    // Flushes the temporary file to disk, gives it the permissions of the file it replaces, and
    // renames it over the output.
    Result<void> commit();

private:
    PendingOutput(std::filesystem::path target, std::filesystem::path temp);
    std::filesystem::path target_;
    std::filesystem::path temp_;
    bool live_ = true;
};

}  // namespace tavelin
