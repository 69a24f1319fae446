/*
 * Turns one asset request into an AssetResponse. The URL is decoded to a path, checked against the
 * root by resolve_in_scope, opened, and checked again with fstat. The Range header then chooses a
 * whole-file 200, a 206 slice capped at kMaxRangeSlice, or a 416. Only 200 and 206 leave fd open
 * for the caller; every refusal closes what it opened.
 */
#include "asset_response.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "embedded_files.hpp"

namespace tavelin::shell {

namespace {

AssetResponse refuse(int status, std::string reason) {
    AssetResponse r;
    r.status = status;
    r.reason = std::move(reason);
    r.content_type = "text/plain; charset=utf-8";
    return r;
}

}  // namespace

AssetResponse answer_asset_request(const std::filesystem::path& root, std::string_view url,
                                   std::optional<std::string_view> range_header) {
    auto requested = path_from_asset_url(url);
    if (!requested) return refuse(403, "Forbidden");
    // Only a path that does not exist gives 404; every other scope failure gives 403.
    auto real = resolve_in_scope(root, *requested);
    if (!real)
        return refuse(real.error().outermost() == "not found" ? 404 : 403,
                      real.error().outermost() == "not found" ? "Not Found" : "Forbidden");
    int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A file that vanished between the check and the open counts as not found.
    if (fd < 0) return refuse(404, "Not Found");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(403, "Forbidden");
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    AssetResponse r;
    r.content_type = content_type_for(real->native());
    auto range = range_header ? parse_range(*range_header, size) : RangeRequest{};
    switch (range.kind) {
        case RangeKind::None:
            r.status = 200;
            r.reason = "OK";
            r.length = size;
            break;
        case RangeKind::Unsatisfiable:
            ::close(fd);
            r = refuse(416, "Range Not Satisfiable");
            r.content_range = "bytes */" + std::to_string(size);
            return r;
        case RangeKind::Satisfiable: {
            auto slice = range.range;
            // A slice is capped at 8 MiB: a request for 0-99999999 is answered with bytes
            // 0-8388607.
            if (slice.length() > kMaxRangeSlice) slice.last = slice.first + kMaxRangeSlice - 1;
            r.status = 206;
            r.reason = "Partial Content";
            r.offset = slice.first;
            r.length = slice.length();
            r.content_range =
                "bytes " + std::to_string(slice.first) + "-" + std::to_string(slice.last) + "/" + std::to_string(size);
            break;
        }
    }
    r.fd = fd;
    return r;
}

}  // namespace tavelin::shell
