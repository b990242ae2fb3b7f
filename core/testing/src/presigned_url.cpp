// Signature version 4 for query-string authentication, with OpenSSL's HMAC-SHA256.
#include "core/testing/presigned_url.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <ctime>

#include "core/codec.hpp"

namespace nalvo::testing {
namespace {

// Builds a presigned S3 URL by writing the request out in canonical form, hashing it and signing
// the hash with a key derived from the secret. One encoded query string serves both the signed
// text and the URL, so the two cannot differ. The path goes in as given, so it has to be encoded
// beforehand, which s3_key_path does while keeping the slashes.
std::string sha256_hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return core::codec::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Returns the raw digest bytes rather than hex, because presign_s3_url uses each result as the
// next key.
std::string hmac(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
}

// RFC 3986 unreserved bytes stay; every other byte becomes %XX (upper case), "/" too unless kept.
std::string uri_encode(std::string_view text, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned matters: as a signed char, a byte from 0x80 up would give a negative index into
    // kHex.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            // High half first: a space, 0x20, becomes %20, and a slash that is not kept becomes
            // %2F.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string utc(std::chrono::system_clock::time_point t, const char* format) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    // The longest format used here yields 16 characters plus the terminator.
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

}  // namespace

std::string s3_key_path(std::string_view key) {
    return uri_encode(key, true);
}

std::string presign_s3_url(const PresignRequest& request, const S3Credentials& credentials) {
    // Stamp and day come from the same instant, so the date in the scope agrees with the one in
    // the stamp.
    const std::string stamp = utc(request.signed_at, "%Y%m%dT%H%M%SZ");
    const std::string day = utc(request.signed_at, "%Y%m%d");
    const std::string scope = day + "/" + credentials.region + "/s3/aws4_request";
    // Other query entries of the caller are signed too; the fields set below replace entries of
    // the same name.
    std::map<std::string, std::string> query = request.query;
    query["X-Amz-Algorithm"] = "AWS4-HMAC-SHA256";
    query["X-Amz-Credential"] = credentials.access_key + "/" + scope;
    query["X-Amz-Date"] = stamp;
    query["X-Amz-Expires"] = std::to_string(request.expires.count());
    std::map<std::string, std::string> headers = request.signed_headers;
    headers["host"] = request.host;
    std::string names, canonical_headers;
    // The map's order gives the sorted list the signature needs. Names are not lower-cased here,
    // so callers pass them in lower case. With host and range, names becomes "host;range".
    for (const auto& [name, value] : headers) {
        names += (names.empty() ? "" : ";") + name;
        canonical_headers += name + ":" + value + "\n";
    }
    // This has to follow the loop, which completes the list, and come before the query is encoded,
    // so that the list is signed as well.
    query["X-Amz-SignedHeaders"] = names;
    // The canonical query: names and values encoded, sorted by encoded name.
    std::map<std::string, std::string> encoded;
    for (const auto& [k, v] : query) encoded[uri_encode(k, false)] = uri_encode(v, false);
    std::string canonical_query;
    for (const auto& [k, v] : encoded) {
        if (!canonical_query.empty()) canonical_query += '&';
        canonical_query += k + "=" + v;
    }
    // canonical_headers already ends in a newline, so the one added here makes the blank line that
    // the format wants before the names.
    const std::string canonical = request.method + "\n" + request.path + "\n" + canonical_query + "\n" +
                                  canonical_headers + "\n" + names + "\nUNSIGNED-PAYLOAD";
    const std::string to_sign = "AWS4-HMAC-SHA256\n" + stamp + "\n" + scope + "\n" + sha256_hex(canonical);
    std::string key = "AWS4" + credentials.secret_key;
    // The order is fixed by the scheme and matches the scope: day, region, service, terminator.
    // The final key is therefore good for that day and region only.
    for (const std::string& part : {day, credentials.region, std::string("s3"), std::string("aws4_request")})
        key = hmac(key, part);
    const std::string signature = core::codec::hex_encode(hmac(key, to_sign));
    // The signature is added last because it cannot be part of the query it signs.
    return request.scheme + "://" + request.host + request.path + "?" + canonical_query +
           "&X-Amz-Signature=" + signature;
}

}  // namespace nalvo::testing
