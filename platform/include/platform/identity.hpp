// The product's identity, fixed at build time.
#pragma once

#include <string_view>

namespace nalvo::platform {

inline constexpr std::string_view kProductName = "Nalvo";
inline constexpr std::string_view kVersion = "1.0.68";
inline constexpr std::string_view kIdentifier = "cloud.nalvo.nalvo";
// The origin the embedded pages are served under.
inline constexpr std::string_view kAppScheme = "nalvo";
inline constexpr std::string_view kAppOrigin = "nalvo://app";

}  // namespace nalvo::platform
