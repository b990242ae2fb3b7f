// Semantic versions and their order.
#include "shell/commands/update/semver.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace nalvo::shell::commands::update {
namespace {

// Parses semantic versions strictly and orders them by precedence. parse_semver peels off the
// build metadata, then the pre-release, and reads what is left as three numbers. compare relies on
// that parsing: it converts numeric pre-release identifiers again without checking, so a Semver
// built by hand must keep to the same limits.
bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return core::text::is_ascii_digit(c); });
}

std::optional<std::uint64_t> number(std::string_view s) {
    // Nineteen digits at most, because 9999999999999999999 still fits in 64 bits while twenty
    // digits may not. "0" passes, "01" does not.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

bool identifier_chars(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return core::text::is_ascii_alnum(c) || c == '-'; });
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        // Empty parts are kept, so "1..2" gives three and an empty text gives one; the callers
        // then refuse them.
        parts.push_back(
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

std::optional<Semver> parse_semver(std::string_view text) {
    // The plus is cut before the dash is looked for, since metadata may hold dashes: "1.2.3+a-b"
    // has no pre-release.
    const std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        // Metadata is checked but not stored, so it has no part in the order.
        for (auto part : split_dots(text.substr(plus + 1)))
            if (!identifier_chars(part)) return std::nullopt;
        text = text.substr(0, plus);
    }
    Semver v;
    // Only the first dash separates; "1.0.0-rc-1" has the single identifier "rc-1".
    const std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        for (auto part : split_dots(text.substr(dash + 1))) {
            if (!identifier_chars(part)) return std::nullopt;
            // Numbers over 19 digits are refused here too, which lets compare dereference number
            // directly.
            if (all_digits(part) && !number(part)) return std::nullopt;  // a leading zero
            v.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto core_parts = split_dots(text);
    if (core_parts.size() != 3) return std::nullopt;
    auto major = number(core_parts[0]);
    auto minor = number(core_parts[1]);
    auto patch = number(core_parts[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare(const Semver& a, const Semver& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // False orders before true, so 1.0.0-rc is less than 1.0.0, and two plain releases are equal.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() <=> b.pre_release.empty();  // the release is the greater
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto& x = a.pre_release[i];
        const auto& y = b.pre_release[i];
        const bool xn = all_digits(x);
        const bool yn = all_digits(y);
        // Numeric identifiers compare by value, so rc.9 comes before rc.10, where a text
        // comparison would reverse them.
        if (xn && yn) {
            if (auto c = *number(x) <=> *number(y); c != 0) return c;
        } else if (xn != yn) {
            // A number ranks below a word: 1.0.0-1 is less than 1.0.0-alpha.
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // With a shared beginning the longer list is the greater: alpha is less than alpha.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace nalvo::shell::commands::update
