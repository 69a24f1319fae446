/*
 * Client::send runs one request as a series of hops: each hop checks its address, builds a fresh
 * Exchange, resets the shared handle, sets every option again and performs the transfer. After the
 * transfer it clears the handle's pointers to the hop's locals and reads the Exchange's state to
 * pick the outcome: stopped by the sink, settled at the head, failed, complete, or a redirect
 * whose target becomes the next hop's address. The request's timeout is a single deadline across
 * all hops. The handle is made once per Client and kept, so connections can be reused.
 */
#include <curl/curl.h>

#include <mutex>

#include "exchange.hpp"
#include "tavelin/http.hpp"
#include "tavelin/url_policy.hpp"

namespace tavelin::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

// Frees the header list on every return path, early failures included.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

// The user pointer is the current hop's Exchange; returning a count other than the bytes given
// ends the transfer.
std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
    return static_cast<Exchange*>(user)->on_header_line(std::string_view(data, size * n));
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
    return static_cast<Exchange*>(user)->on_body(std::string_view(data, size * n));
}

// A nonzero return ends the transfer.
int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->on_progress();
}

Outcome send_failed(std::string text) { return {Outcome::Kind::SendFailed, std::move(text), std::nullopt}; }

}  // namespace

void global_init() {
    static std::once_flag once;
    // call_once makes the library set-up happen at most once per process, however many Clients are
    // made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::Client() {
    global_init();
    curl_ = curl_easy_init();
}

Client::~Client() {
    if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Outcome Client::send(const Request& request, ResponseSink& sink) {
    auto* curl = static_cast<CURL*>(curl_);
    if (!curl) return send_failed("could not create an HTTP client");

    // Built once and reused by every hop.
    HeaderList header_list;
    for (const auto& h : request.headers) {
        curl_slist* next = curl_slist_append(header_list.list, h.c_str());
        if (!next) return send_failed("out of memory building the request");
        header_list.list = next;
    }

    const bool post = request.method == Request::Method::Post;
    const auto deadline = Clock::now() + request.timeout;
    std::string current = request.url;
    // hop 0 is the original address; each later hop is a redirect target.
    for (int hop = 0;; ++hop) {
        if (auto allowed = check_url_transport(current); !allowed) return send_failed(allowed.error().to_string());

        // Only a Get follows redirects; a Post receives a 3xx as its final head.
        Exchange ex(sink, abort_.get(), request.read_body, !post);
        char errbuf[CURL_ERROR_SIZE] = {};
        // The reset drops the previous hop's options, so each hop sets all of them again.
        curl_easy_reset(curl);  // keeps the connection cache
        curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
        if (post) {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        } else {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }
        if (request.timeout.count() > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Each hop gets only the time left before the shared deadline; a hop that would start
            // after it fails without sending.
            if (left.count() <= 0) return send_failed("the request timed out");
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.list);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, each hop checked
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // Keeps libcurl from using signals for its time-outs, which matters when several threads
        // send requests.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_cb);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

        const CURLcode rc = curl_easy_perform(curl);
        // Nothing of this hop may be reached through the handle once its locals are gone.
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
        // The sink's refusal is tested first, since a refusing callback also makes the transfer
        // end with an error code. A head-only exchange ends the same way on purpose and counts as
        // Complete.
        if (ex.stop_reason()) return {Outcome::Kind::Stopped, {}, std::move(ex.stop_reason())};
        if (ex.settled_at_head()) return {};
        if (rc != CURLE_OK) {
            std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            // A delivered head means the break came during the body.
            return {ex.head_delivered() ? Outcome::Kind::BodyFailed : Outcome::Kind::SendFailed, std::move(text),
                    std::nullopt};
        }
        if (ex.head_delivered()) return {};
        // The transfer ended without error but gave neither a final head nor a redirect to follow.
        if (!ex.redirect()) return send_failed("no response from the server");

        char* target = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target)
            return send_failed("redirect without a usable location");
        // At most kMaxRedirects requests are made in all: a redirect found on hop 9 is refused.
        if (hop + 1 >= kMaxRedirects) return send_failed("too many redirects");
        // Copied, because the string belongs to the handle, which the next hop resets.
        current = target;
    }
}

}  // namespace tavelin::http
