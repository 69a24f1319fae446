/*
 * Performs HTTP GETs with libcurl and follows redirects itself, so every hop's URL passes
 * check_url_transport. Client::get sets the handle's options again for each hop. An Exchange
 * parses each response's header lines: interim 1xx blocks and redirect blocks are skipped, and
 * only the final block reaches the sink's on_head, after which body chunks go to on_data. A sink
 * error becomes a Stopped outcome carrying its reason. A curl failure is SendFailed when it comes
 * before the head and BodyFailed when it comes after. An optional abort flag is polled through
 * curl's progress callback.
 */
#include "http_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <mutex>

#include "tavelin/url_policy.hpp"

namespace tavelin::desktop::http {
namespace {

constexpr int kMaxRedirects = 10;

// curl_global_init is not thread-safe, so call_once runs it once per process.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Frees the header list on every return path of get.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        // Casting to unsigned char keeps tolower defined for bytes above 127.
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// Follows one request's header blocks (interim 1xx, redirects, the final response, trailers) and hands
// the final response to the sink.
struct Exchange {
    Exchange(ResponseSink& s, const std::atomic<bool>* a) : sink(s), abort(a) {}

    ResponseSink& sink;
    const std::atomic<bool>* abort;
    long block_status = 0;
    bool block_has_location = false;
    bool redirect = false;
    bool head_delivered = false;
    std::optional<Error> stop_reason;

    size_t on_header_line(std::string_view line) {
        // Once the final head has reached the sink, any further header lines are trailers and are
        // ignored.
        if (head_delivered) return line.size();  // trailers
        if (line.starts_with("HTTP/")) {
            // Each status line starts a new block and clears what a previous interim or redirect
            // block set. Example: for "HTTP/1.1 206 Partial Content", sp is 8 and digits is "206".
            block_status = 0;
            block_has_location = false;
            const auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                const auto digits = line.substr(sp + 1, 3);
                // A malformed code leaves block_status at 0, which falls under the interim case
                // below, so the block is skipped.
                std::from_chars(digits.data(), digits.data() + digits.size(), block_status);
            }
            return line.size();
        }
        if (starts_with_nocase(line, "location:")) {
            block_has_location = true;
            return line.size();
        }
        // Only the blank line that ends a block gets past this point.
        if (line != "\r\n" && line != "\n") return line.size();
        // End of a header block.
        if (block_status < 200) return line.size();
        // A 3xx without a Location header is treated as final and goes to the sink. With one, get
        // follows it on the next hop.
        if (block_status >= 300 && block_status < 400 && block_has_location) {
            redirect = true;
            return line.size();
        }
        head_delivered = true;
        if (auto r = sink.on_head(ResponseHead{block_status}); !r) {
            stop_reason = std::move(r).error();
            // Returning fewer bytes than were given makes curl abort with an error; stop_reason
            // tells get that the sink stopped it.
            return 0;
        }
        return line.size();
    }

    size_t on_body(std::string_view chunk) {
        // The body of a redirect or of an interim answer is discarded.
        if (!head_delivered) return chunk.size();  // a redirect's own body
        if (auto r = sink.on_data(chunk); !r) {
            stop_reason = std::move(r).error();
            // CURL_WRITEFUNCTION_ERROR makes curl abort the transfer.
            return CURL_WRITEFUNC_ERROR;
        }
        return chunk.size();
    }
};

size_t header_cb(char* data, size_t size, size_t n, void* user) {
    return static_cast<Exchange*>(user)->on_header_line(std::string_view(data, size * n));
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
    return static_cast<Exchange*>(user)->on_body(std::string_view(data, size * n));
}

int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* ex = static_cast<Exchange*>(user);
    // A nonzero return makes curl_easy_perform abort.
    return ex->abort && ex->abort->load() ? 1 : 0;
}

}  // namespace

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        // An unknown code gives an empty view, so status_text prints only the number.
        default: return {};
    }
}

// Example: 206 gives "206 Partial Content" and 299 gives "299".
std::string ResponseHead::status_text() const {
    std::string s = std::to_string(status);
    if (const auto reason = reason_phrase(status); !reason.empty()) {
        s += ' ';
        s += reason;
    }
    return s;
}

Client::Client() {
    global_init_once();
    // curl_ may be null; get then returns SendFailed.
    curl_ = curl_easy_init();
}

Client::~Client() {
    if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Outcome Client::get(const std::string& url, const std::vector<std::string>& headers, ResponseSink& sink) {
    auto* curl = static_cast<CURL*>(curl_);
    if (!curl) return {Outcome::Kind::SendFailed, "could not create an HTTP client", std::nullopt};

    HeaderList header_list;
    for (const auto& h : headers) {
        curl_slist* next = curl_slist_append(header_list.list, h.c_str());
        if (!next) return {Outcome::Kind::SendFailed, "out of memory building the request", std::nullopt};
        header_list.list = next;
    }

    std::string current = url;
    for (int hop = 0;; ++hop) {
        // Every hop is checked, the first included, before any request is sent.
        if (auto allowed = check_url_transport(current); !allowed)
            return {Outcome::Kind::SendFailed, allowed.error().to_string(), std::nullopt};

        Exchange ex(sink, abort_.get());
        char errbuf[CURL_ERROR_SIZE] = {};
        // The reset also clears the previous hop's callbacks and data, so every option is set
        // again below.
        curl_easy_reset(curl);  // keeps the connection cache
        curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.list);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, each hop checked
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // NOSIGNAL stops curl from using signals, which libcurl requires when it runs on threads
        // other than the main one.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
        // The progress callback runs only when NOPROGRESS is 0, so both are set only when there is
        // an abort flag.
        if (ex.abort) {
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_cb);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        }

        const CURLcode rc = curl_easy_perform(curl);
        // Nothing of this hop may be reached through the handle once its locals are gone.
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
        // This is checked before rc because a sink's stop also makes curl return an error code.
        if (ex.stop_reason) return {Outcome::Kind::Stopped, {}, std::move(ex.stop_reason)};
        if (rc != CURLE_OK) {
            std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            return {ex.head_delivered ? Outcome::Kind::BodyFailed : Outcome::Kind::SendFailed, std::move(text),
                    std::nullopt};
        }
        // The final response arrived and its body ended without an error.
        if (ex.head_delivered) return {};
        if (!ex.redirect) return {Outcome::Kind::SendFailed, "no response from the server", std::nullopt};

        char* target = nullptr;
        // CURLINFO_REDIRECT_URL gives the target even with FOLLOWLOCATION off.
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target)
            return {Outcome::Kind::SendFailed, "redirect without a usable location", std::nullopt};
        // Example: with kMaxRedirects at 10, a redirect at hop 9 fails, so at most 9 redirects are
        // followed.
        if (hop + 1 >= kMaxRedirects) return {Outcome::Kind::SendFailed, "too many redirects", std::nullopt};
        current = target;
    }
}

}  // namespace tavelin::desktop::http
