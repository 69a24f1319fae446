// Reading the DeepFilterNet3 bundle: a gzip-compressed tar archive walked once, front to back.
#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "ini.hpp"
#include "tavelin/df_params.hpp"

namespace tavelin {

namespace {

// The three contexts attached to errors: opening the file itself, opening or walking the archive,
// and parsing config.ini.
constexpr const char* kOpenFile = "Could not open model tar file.";
constexpr const char* kOpenEntry = "Could not open model tar entry.";
constexpr const char* kLoadConfig = "Could not load config from tar file.";

// These deleters make every early return below free the libarchive reader and close the file. The
// reader is declared after the file, so it is destroyed first.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Uses libarchive's own message for the last failure, and falls back to the given text when there
// is none.
std::string archive_text(archive* a, const char* fallback) {
    const char* s = archive_error_string(a);
    return s != nullptr ? std::string(s) : std::string(fallback);
}

// The last component of an archive path, ignoring empty and "." components, so that
// "model/enc.onnx", "./enc.onnx" and "enc.onnx" all end in "enc.onnx" while "xenc.onnx" does not.
std::string_view last_component(std::string_view path) {
    // Walks from the end: an empty or "." tail trims the path and retries, so "a/b/./" yields "b".
    // A path made only of slashes and dots yields an empty view, which matches no entry name.
    while (!path.empty()) {
        const std::size_t slash = path.find_last_of('/');
        const std::string_view tail = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!tail.empty() && tail != ".") return tail;
        if (slash == std::string_view::npos) return {};
        path = path.substr(0, slash);
    }
    return {};
}

Result<std::vector<std::uint8_t>> read_entry(archive* a) {
    std::vector<std::uint8_t> bytes;
    // Reads the current entry in 64 KiB pieces until libarchive reports 0 (end of entry). A
    // negative count aborts with the reader's message and drops what was read.
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, chunk, sizeof chunk);
        if (n < 0) return Error(archive_text(a, "read error"));
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

}  // namespace

// config is allocated up front, so a bundle without config.ini still yields a non-null, empty
// document.
DfParams::DfParams() : config(std::make_unique<IniDocument>()) {}
DfParams::DfParams(DfParams&&) noexcept = default;
DfParams& DfParams::operator=(DfParams&&) noexcept = default;
DfParams::~DfParams() = default;

Result<DfParams> DfParams::from_file(const std::filesystem::path& bundle) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(bundle.c_str(), "rb"));
    if (!file) {
        const int err = errno;
        return Error(std::strerror(err)).context(kOpenFile);
    }

    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    if (!a) return Error("out of memory").context(kOpenFile);
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_FILE(a.get(), file.get()) != ARCHIVE_OK) {
        return Error(archive_text(a.get(), "not a gzip-compressed tar archive")).context(kOpenEntry);
    }

    // libarchive reads uncompressed data through its pass-through filter; the bundle is gzip only.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
        return Error("not gzip-compressed data").context(kOpenEntry);
    }

    DfParams params;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // ARCHIVE_WARN still comes with a usable header, so only worse codes end the read.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            return Error(archive_text(a.get(), "damaged archive")).context(kOpenEntry);
        }
        // Directories, links and other non-regular entries are skipped. The next
        // archive_read_next_header call skips any entry data the loop leaves unread.
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        const char* raw_path = archive_entry_pathname(entry);
        const std::string_view name = last_component(raw_path != nullptr ? raw_path : "");

        std::vector<std::uint8_t>* target = nullptr;
        // Only the final path component is matched, so the files may sit in any folder. A name
        // that appears twice keeps the later copy, and a missing network leaves its vector empty
        // without an error here.
        if (name == "enc.onnx")
            target = &params.enc;
        else if (name == "erb_dec.onnx")
            target = &params.erb_dec;
        else if (name == "df_dec.onnx")
            target = &params.df_dec;
        else if (name != "config.ini")
            continue;

        auto bytes = read_entry(a.get());
        if (!bytes.ok()) return std::move(bytes).error();
        if (target != nullptr) {
            *target = std::move(bytes.value());
            continue;
        }
        // Any other entry reaching this point is config.ini. Its bytes are viewed as text, parsed,
        // and replace the default empty document.
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        auto config = parse_ini(text);
        if (!config.ok()) return std::move(config).error().context(kLoadConfig);
        *params.config = std::move(config.value());
    }
    return params;
}

}  // namespace tavelin
