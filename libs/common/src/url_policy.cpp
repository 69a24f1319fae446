/*
 * Splits a URL by hand into scheme and host, lowercasing for comparison, and uses inet_pton to
 * check whether a plain http host is a loopback IPv4 or IPv6 literal. A URL without "://", or with
 * an empty host, fails before its scheme is judged.
 */
#include "tavelin/url_policy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace tavelin {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The host of "scheme://[userinfo@]host[:port][/...]"; brackets of an IPv6 literal removed.
std::string_view url_host(std::string_view rest) {
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        // An unclosed bracket gives an empty host, which check_url_transport refuses.
        return close == std::string_view::npos ? std::string_view{} : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool is_loopback_host(std::string_view host) {
    const std::string h = lower(host);
    if (h == "localhost") return true;
    in_addr v4{};
    // Any address whose first octet is 127 counts, for example 127.0.0.2.
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

}  // namespace

Result<void> check_url_transport(std::string_view url) {
    const auto sep = url.find("://");
    const std::string scheme = sep == std::string_view::npos ? std::string{} : lower(url.substr(0, sep));
    const std::string_view host = sep == std::string_view::npos ? std::string_view{} : url_host(url.substr(sep + 3));
    if (host.empty()) return Error("not a web address: " + std::string(url));
    if (scheme == "https") return ok();
    if (scheme == "http" && is_loopback_host(host)) return ok();
    if (scheme == "http")
        return Error("refusing plain http to a host other than this machine (https required): " + std::string(url));
    return Error("unsupported address scheme (https required): " + std::string(url));
}

}  // namespace tavelin
