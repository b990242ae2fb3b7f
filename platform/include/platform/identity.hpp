// The product's identity, fixed at build time, and the one test of whether a page is the
// application's own.
#pragma once

#include <string_view>

namespace nalvo::platform {

inline constexpr std::string_view kProductName = "Nalvo";
inline constexpr std::string_view kVersion = "1.0.68";
inline constexpr std::string_view kIdentifier = "cloud.nalvo.nalvo";
// The origin the embedded pages are served under.
inline constexpr std::string_view kAppScheme = "nalvo";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "nalvo://app";

// True when the origin of `url` is exactly kAppOrigin: scheme and host as there (letters of either
// case, as schemes and host names compare), no user information, no port, and then the end, "/",
// "?" or "#". What follows names a page of the origin and is not looked at.
bool is_local_origin(std::string_view url);

}  // namespace nalvo::platform
