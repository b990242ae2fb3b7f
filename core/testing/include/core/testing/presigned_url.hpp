// Presigned object-storage URLs as a bucket owner hands them out: query-string signature version 4
// over the method, the path, the query and the host alone, with the payload left unsigned.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace nalvo::testing {

struct S3Credentials {
    std::string access_key;
    std::string secret_key;
    std::string region = "us-east-1";
};

struct PresignRequest {
    std::string method = "GET";
    std::string scheme = "https";
    std::string host;  // as the client will send it in Host, port included when not the default
    std::string path;  // already percent-encoded, one "/" between the segments
    std::map<std::string, std::string> query;  // extra parameters (partNumber, uploadId), not yet encoded
    // Headers the client must send with exactly these values (names in lower case), signed with Host.
    std::map<std::string, std::string> signed_headers;
    std::chrono::system_clock::time_point signed_at = std::chrono::system_clock::now();
    std::chrono::seconds expires{300};
};

// "scheme://host/path?query&X-Amz-Signature=..."
std::string presign_s3_url(const PresignRequest& request, const S3Credentials& credentials);

// A key as an object path segment list: every byte outside RFC 3986's unreserved set
// percent-encoded, "/" kept between segments.
std::string s3_key_path(std::string_view key);

}  // namespace nalvo::testing
