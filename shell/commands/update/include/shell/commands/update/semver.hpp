// The version order of releases: semantic versions (major.minor.patch, an optional pre-release
// after "-", build metadata after "+" that takes no part in the order).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo::shell::commands::update {

struct Semver {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // the dot-separated identifiers; empty for a release
};

// Nothing unless the whole text is one semantic version: numbers without leading zeros, identifiers
// of ASCII letters, digits and "-", none empty.
[[nodiscard]] std::optional<Semver> parse_semver(std::string_view text);

// Precedence: the numbers in turn, then a pre-release below its release, then the identifiers in
// turn (numeric ones as numbers and below alphanumeric ones, a shorter list first when all agree).
[[nodiscard]] std::strong_ordering compare(const Semver& a, const Semver& b);

}  // namespace nalvo::shell::commands::update
