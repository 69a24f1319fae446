#include "sender.hpp"

#include <curl/curl.h>

#include <mutex>

#include "tavelin/url_policy.hpp"

namespace tavelin::telemetry {
namespace {

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

void HttpClient::global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unique_ptr<HttpClient> HttpClient::create(std::chrono::seconds timeout) {
    global_init();
    CURL* c = curl_easy_init();
    if (!c) return nullptr;
    return std::unique_ptr<HttpClient>(new HttpClient(c, timeout));
}

HttpClient::HttpClient(void* handle, std::chrono::seconds timeout) : curl_(handle), timeout_(timeout) {}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

std::optional<long> HttpClient::post_json(const std::string& url, const std::string& body) {
    // Usage data leaves the machine only over verified TLS; plain http serves loopback test servers.
    if (!check_url_transport(url)) return std::nullopt;
    CURL* c = static_cast<CURL*>(curl_);
    curl_easy_reset(c);
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count() * 1000));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return std::nullopt;
    return status;
}

void Sender::flush() {
    if (buffer.empty() || !enabled) return;
    const std::string body = batch_body(app, buffer, install_id, os, version);
    const auto status = client ? client->post_json(endpoint, body) : std::nullopt;
    if (status && *status >= 200 && *status <= 299) {
        buffer.clear();
        return;
    }
    if (buffer.size() > kRetainedEvents)
        buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(kRetainedEvents));
}

}  // namespace tavelin::telemetry
