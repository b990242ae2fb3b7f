// Serving the embedded pages: request path to asset bytes, content type and, for HTML pages, the
// content-security policy completed with the page's script hashes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "shell/asset_tables.hpp"

namespace nalvo::shell {

inline constexpr std::string_view kAssetNotFound = "asset not found: ";

// The decompressed bytes of `key`, or nothing when the key is absent or its stream is broken.
std::optional<std::string> asset_bytes(const AssetTables& tables, std::string_view key);

// The global script hashes followed by the page's own inline-script hashes.
std::vector<std::string> page_script_hashes(const AssetTables& tables, std::string_view key);

// Appends every hash to script-src; directives on the never-extend list go out as configured.
std::string complete_page_csp(std::string_view policy, const std::vector<std::string>& hashes,
                              const std::vector<std::string>& never_extend);

struct Asset {
    std::string key;  // the table key that answered
    std::string bytes;
    std::string content_type;
    std::optional<std::string> csp;  // HTML pages only
};

struct AssetRequestConfig {
    std::string_view origin;  // the application's origin, cut from the front of the request URI
    std::string_view policy;
    std::vector<std::string> never_extend;
};

// Resolves one request the way the pages' router expects: the path, path + ".html",
// path + "/index.html", then the home page. Fails with "asset not found: " + path.
[[nodiscard]] core::Result<Asset> get_asset(const AssetTables& tables, const AssetRequestConfig& config,
                                            std::string_view request_uri);

// The answer the web view's scheme handler writes for one request.
struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// get_asset turned into a response: 200 with the asset, or 500 with the error text as plain text.
// Every answer carries Access-Control-Allow-Origin set to `caller_origin`.
AssetResponse answer_asset_request(const AssetTables& tables, const AssetRequestConfig& config,
                                   std::string_view request_uri, std::string_view caller_origin);

}  // namespace nalvo::shell
