/*
 * Serves the page's files that are built into the program: lookup by exact URL path, Brotli
 * inflation into a string, a one-time check that every file inflates and /index.html exists, and a
 * content type chosen by the path's extension. The scheme handler calls find_file, then
 * decompress, then content_type_for for each request.
 */
#include "embedded_files.hpp"

#include <brotli/decode.h>

#include <memory>

namespace tavelin::shell {

// A linear scan comparing exact bytes; no normalisation, so "/a//b" never matches "/a/b", and with
// duplicates the first entry wins.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path) {
    for (const auto& f : files)
        if (path == f.path) return &f;
    return nullptr;
}

// The whole input is given at once and output drains through a 16 KiB buffer; the unique_ptr frees
// the decoder on every return. A 40000-byte body takes three passes: 16384, 16384, then 7232 bytes
// with SUCCESS.
Result<std::string> decompress(const EmbeddedFile& file) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return Error("out of memory");
    std::string out;
    const uint8_t* in = file.data;
    size_t in_left = file.size;
    for (;;) {
        char chunk[16384];
        uint8_t* next = reinterpret_cast<uint8_t*>(chunk);
        size_t out_left = sizeof chunk;
        // NEEDS_MORE_OUTPUT falls through all three checks and loops for another chunk.
        auto r = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next, nullptr);
        // The bytes written are the chunk size minus what the decoder left unused.
        out.append(chunk, sizeof chunk - out_left);
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            // The stream ended before the input did, so the embedded data holds extra bytes.
            if (in_left != 0) return Error(std::string("trailing bytes after the Brotli stream of ") + file.path);
            return out;
        }
        // All input was already handed over, so asking for more means the stream is cut short.
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            return Error(std::string("truncated Brotli stream: ") + file.path);
        if (r == BROTLI_DECODER_RESULT_ERROR)
            return Error(std::string("corrupt Brotli stream: ") + file.path + ": " +
                         BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
}

// Inflates every file once and discards the body, so a broken file fails at start rather than on
// its first request; the first failure is returned.
Result<void> check_files(std::span<const EmbeddedFile> files) {
    if (!find_file(files, "/index.html")) return Error("the embedded page /index.html is missing");
    for (const auto& f : files) {
        auto body = decompress(f);
        if (!body) return std::move(body).error();
    }
    return {};
}

std::string content_type_for(std::string_view path) {
    struct Kind {
        std::string_view ext, type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},
        {".flac", "audio/flac"},
        {".m4a", "audio/mp4"},
        {".aac", "audio/aac"},
        {".ogg", "audio/ogg"},
        {".opus", "audio/ogg"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".txt", "text/plain; charset=utf-8"},
    };
    // Only a dot after the last slash starts an extension: "/a.b/c" has none and gets the fallback
    // type.
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string ext(path.substr(dot));
        // ASCII lowercase only, so "/X.JS" matches ".js".
        for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        for (const auto& k : kinds)
            if (ext == k.ext) return std::string(k.type);
    }
    // Unknown or missing extensions, such as "/.hidden" or "/readme", are sent as raw bytes.
    return "application/octet-stream";
}

}  // namespace tavelin::shell
