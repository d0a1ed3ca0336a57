/*
 * Makes random identifiers and local timestamps; new_hex_id is cut from new_uuid4, and
 * local_iso_now stands apart.
 */
#include "util/ids.h"

#include <cstdio>
#include <ctime>
#include <random>

namespace quillora {

std::string new_uuid4() {
    // One generator per thread, seeded once, so threads never share or lock it.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    unsigned char b[16];
    for (int i = 0; i < 16; i += 8) {
        uint64_t r = rng();
        for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
    }
    b[6] = (b[6] & 0x0F) | 0x40;  // version 4
    b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

std::string new_hex_id() {
    std::string u = new_uuid4();
    // Skips the hyphen at index 8: the 12 digits come from bytes 0 to 5, which the version and
    // variant bits do not touch.
    return u.substr(0, 8) + u.substr(9, 4);
}

std::string local_iso_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
    return out;
}

}  // namespace quillora
