#pragma once
// The update check: once per launch, one GET of the version document from the product's
// download server on a thread of its own. A newer version with a download link for this
// platform is reported to a callback as an offer; nothing is downloaded or installed here, and
// nothing of a failed check reaches the user.
//
// The server's address is a build setting (empty: the check is off); QUILLORA_UPDATE_URL in the
// environment overrides it. Only https addresses are used, except on the loopback interface.
//
// Log lines go through a levelled logger whose messages begin "updater:"; only warnings are
// written (to standard error) unless a test lowers the threshold.
#include <compare>
#include <functional>
#include <string>
#include <vector>

#include "util/json.h"

namespace quillora::updater {

inline constexpr double _CHECK_TIMEOUT_S = 8.0;
// The key of this platform's download link in the version document.
inline constexpr const char* PLATFORM_URL_KEY = "url_linux";

enum class Level { debug, info, warning };
// Lines below threshold are dropped; the default is warning.
void set_log_threshold(Level threshold);

// "Quillora-Updater/1.0 (+{web site})".
std::string user_agent();
// The address to check: QUILLORA_UPDATE_URL when set, else the build's; empty when off.
std::string update_check_url();
// Whether url may be fetched or opened: https, or http to a loopback address.
bool url_allowed(const std::string& url);

// A whole number of any size, so that no piece of a version is too long to compare.
struct VersionNumber {
    VersionNumber(long long value = 0);
    // From an optional sign and decimal digits; false when text is anything else.
    static bool from_text(const std::string& text, VersionNumber& number);
    bool negative = false;
    std::string digits;  // without leading zeros; "0" for zero, which is never negative
    bool operator==(const VersionNumber&) const = default;
    std::strong_ordering operator<=>(const VersionNumber& other) const;
};

// A version as numbers: white space trimmed, leading "v"s removed, split at ".", each piece an
// integer (white space around it allowed). Anything else, or a value that is not text, is (0).
std::vector<VersionNumber> _parse(const Json& version);
bool _is_newer(const Json& candidate, const Json& current);

// The offer for a fetched document (the whole document with `url` replaced by this platform's
// link), or null when there is none. Throws std::runtime_error when the body is not a JSON
// object.
Json offer_from_body(const std::string& body, const std::string& running_version);

using OfferCallback = std::function<void(const Json& offer)>;
// One check on the calling thread; calls on_update at most once. Never throws.
void check(const std::string& running_version, const OfferCallback& on_update);
// The check on a new detached thread named "UpdateCheck"; returns at once.
void check_async(const std::string& running_version, OfferCallback on_update);

// Hands the link to the desktop's default handler and returns at once; a link that is not
// https (or loopback http) is refused and logged.
void open_download(const std::string& url);

}  // namespace quillora::updater
