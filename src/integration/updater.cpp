/*
 * Checks whether a newer release is offered: it fetches a version document with libcurl, parses it
 * as JSON, compares its dotted version with the running one and hands an offer to a callback.
 * check runs the whole path in order (address from the environment or the build, address allowed,
 * fetch, offer_from_body, callback), and check_async runs it on a detached thread. url_allowed
 * gates both the check address and the link open_download passes to the desktop: https anywhere,
 * http only to a loopback host. Every message goes through one atomic threshold that
 * set_log_threshold may change from any thread. Any exception inside check, the callback's
 * included, is caught and logged.
 */
#include "integration/updater.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/platform.h"
#include "util/log.h"
#include "util/one_shot_timer.h"

#ifndef QUILLORA_UPDATE_URL
// An empty address turns the check off: check returns before any request.
#define QUILLORA_UPDATE_URL ""
#endif
#ifndef QUILLORA_WEBSITE_URL
#define QUILLORA_WEBSITE_URL "https://quillora.app"
#endif

namespace quillora::updater {
namespace {

// Atomic because check_async reads it on its own thread while set_log_threshold may write it
// elsewhere.
std::atomic<Level> log_threshold{Level::warning};

void log(Level level, const std::string& message) {
    if (level >= log_threshold.load()) log_error_line("updater: " + message);
}

// Gives "" when the text is all blanks, so " 1.2\n" becomes "1.2" and "  " becomes "".
std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The host is read as an address, never by its spelling: "127.example.net" is a name anyone may
// register. IPv4 127.0.0.0/8 and IPv6 ::1 (bracketed in URLs) are loopback, and of the names
// only "localhost" itself.
bool is_loopback_host(std::string host) {
    // "[::1]" becomes "::1"; "[]" is too short to strip and then fails both address parses and the
    // name test.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return host == "localhost";
}

// Returning fewer bytes than were delivered would make libcurl abort the transfer, so the full
// count is always returned.
size_t collect(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// A failure of the request itself: reported at debug level, like the network being away.
struct NetworkError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string fetch(const std::string& url) {
    static std::once_flag once;
    // call_once keeps the global initialisation to a single run even when several checks start on
    // different threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("cannot create an HTTP request");
    std::string body;
    char error[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent().c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(_CHECK_TIMEOUT_S * 1000));
    // Without this, libcurl may use signals for its timeouts, which does not sit well with a
    // background thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);  // an HTTP error status is a failure
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");  // a redirect never downgrades
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    CURLcode result = curl_easy_perform(c);
    if (result == CURLE_OK) return body;
    // The error buffer holds curl's detailed message when it wrote one; otherwise the generic text
    // for the code is used.
    const std::string text = *error ? error : curl_easy_strerror(result);
    // Running out of time after the connection was made means a server that does not answer
    // or stalls mid-answer: a fault of the server, not of the network.
    curl_off_t connected = 0;
    // The connect time stays 0 when no connection was made, so a timeout before connecting becomes
    // a NetworkError, logged at debug, and one after becomes a runtime_error, logged at warning.
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
    if (result == CURLE_OPERATION_TIMEDOUT && connected > 0)
        throw std::runtime_error("timed out: " + text);
    throw NetworkError(text);
}

}  // namespace

void set_log_threshold(Level threshold) {
    log_threshold = threshold;
}

std::string user_agent() {
    return std::string("Quillora-Updater/1.0 (+") + QUILLORA_WEBSITE_URL + ")";
}

std::string update_check_url() {
    // A set variable wins even when it is empty: QUILLORA_UPDATE_URL="" yields "" and turns the
    // check off.
    const char* override_url = std::getenv("QUILLORA_UPDATE_URL");
    return override_url ? override_url : QUILLORA_UPDATE_URL;
}

bool url_allowed(const std::string& url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    char* scheme = nullptr;
    char* host = nullptr;
    bool allowed = false;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string s = scheme;
        allowed = s == "https" || (s == "http" && is_loopback_host(host));
    }
    curl_free(scheme);
    curl_free(host);
    return allowed;
}

// -5 gives negative true and digits "5"; 0 gives "0".
VersionNumber::VersionNumber(long long value)
    : negative(value < 0), digits(std::to_string(value).substr(value < 0 ? 1 : 0)) {}

bool VersionNumber::from_text(const std::string& text, VersionNumber& number) {
    const bool sign = !text.empty() && (text[0] == '+' || text[0] == '-');
    const size_t first = sign ? 1 : 0;
    // Rejects "", a lone "+" or "-", and anything with a non-digit after the sign.
    if (text.size() == first || text.find_first_not_of("0123456789", first) != std::string::npos)
        return false;
    // Leading zeros go, keeping one digit: "007" becomes "7" and "000" becomes "0", because npos
    // is clamped to the last index.
    number.digits = text.substr(std::min(text.find_first_not_of('0', first), text.size() - 1));
    // "-0" is stored as plain zero, so it compares equal to "0".
    number.negative = text[0] == '-' && number.digits != "0";
    return true;
}

std::strong_ordering VersionNumber::operator<=>(const VersionNumber& other) const {
    if (negative != other.negative)
        return negative ? std::strong_ordering::less : std::strong_ordering::greater;
    // Without leading zeros, the longer magnitude is the larger one.
    std::strong_ordering magnitude = digits.size() != other.digits.size()
                                         ? digits.size() <=> other.digits.size()
                                         : digits.compare(other.digits) <=> 0;
    // For two negatives the magnitude order is reversed: -12 against -3 has the larger magnitude,
    // so it is less.
    return negative ? 0 <=> magnitude : magnitude;
}

std::vector<VersionNumber> _parse(const Json& version) {
    // Any unreadable version, whether not a string or with any bad part, becomes the single number
    // 0.
    if (!version.is_string()) return {0};
    std::string text = trim(version.get<std::string>());
    // "vv2.1" becomes "2.1"; "v" becomes "", which from_text rejects.
    text.erase(0, text.find_first_not_of('v'));  // all of it when it is only "v"s
    std::vector<VersionNumber> numbers;
    size_t start = 0;
    while (true) {
        // When no dot is left, dot is npos and substr takes the rest of the text; "1..2" yields an
        // empty part and so {0}.
        size_t dot = text.find('.', start);
        VersionNumber number;
        if (!VersionNumber::from_text(trim(text.substr(start, dot - start)), number)) return {0};
        numbers.push_back(number);
        if (dot == std::string::npos) return numbers;
        start = dot + 1;
    }
}

// Vector comparison is lexicographic: [1,2] < [1,2,0] < [1,3]. A garbage candidate, {0}, is never
// newer than a real release.
bool _is_newer(const Json& candidate, const Json& current) {
    // Element by element from the left; a leading part is smaller than the whole.
    return _parse(current) < _parse(candidate);
}

Json offer_from_body(const std::string& body, const std::string& running_version) {
    Json document;
    try {
        document = Json::parse(body);  // rejects text that is not UTF-8
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("not JSON: ") + e.what());
    }
    if (!document.is_object()) throw std::runtime_error("the version document is not an object");
    // A missing version becomes "", which parses to {0} and is therefore never newer than a
    // running version that parses.
    const Json version = document.value("version", Json(""));
    const Json link = document.value(PLATFORM_URL_KEY, Json(""));
    // The link is checked before the version, so a document without this platform's link is
    // skipped even when its version is newer.
    if (!link.is_string() || link.get<std::string>().empty()) {
        log(Level::debug, std::string("no ") + PLATFORM_URL_KEY + " in version.json — skipping");
        return nullptr;
    }
    // The link goes to the desktop's default handler: only web links are offered.
    if (!url_allowed(link.get<std::string>())) {
        log(Level::warning, std::string(PLATFORM_URL_KEY) + " is not an https link — skipping");
        return nullptr;
    }
    if (!_is_newer(version, Json(running_version))) {
        log(Level::debug, "up to date (" + running_version + ")");
        return nullptr;
    }
    log(Level::info, "Update available: " + running_version + " → " +
                         (version.is_string() ? version.get<std::string>() : version.dump()));
    // The offer is the whole document, with "url" set to this platform's link.
    Json offer = document;
    offer["url"] = link;
    return offer;
}

void check(const std::string& running_version, const OfferCallback& on_update) {
    try {
        const std::string url = update_check_url();
        if (url.empty()) {
            log(Level::debug, "no update address in this build — check off");
            return;
        }
        if (!url_allowed(url)) {
            log(Level::warning, "not an https address, not checked — " + url);
            return;
        }
        Json offer = offer_from_body(fetch(url), running_version);
        // A null offer means skipped or up to date; the callback is not called then.
        if (!offer.is_null() && on_update) on_update(offer);
    } catch (const NetworkError& e) {
        log(Level::debug, std::string("network error — ") + e.what());
    } catch (...) {
        log(Level::warning, "unexpected error — " + describe_current_exception());
    }
}

void check_async(const std::string& running_version, OfferCallback on_update) {
    // The version and callback are moved into the thread, which is detached, so on_update runs on
    // the "UpdateCheck" thread.
    std::thread([running_version, on_update = std::move(on_update)] {
        set_current_thread_name("UpdateCheck");
        check(running_version, on_update);
    }).detach();
}

void open_download(const std::string& url) {
    // The same gate as the check address applies, so only an https link (or http to loopback)
    // reaches the desktop's handler.
    if (!url_allowed(url)) {
        log(Level::warning, "not opening a link that is not https — " + url);
        return;
    }
    platform().open_url(url);
}

}  // namespace quillora::updater
