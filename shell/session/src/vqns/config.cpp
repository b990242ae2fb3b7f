// Reading and validating the service configuration.
#include "shell/vqns/config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <unicode/utf8.h>

#include <array>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace nalvo::shell::vqns {

namespace {

using nlohmann::json;

// Walks the text's code points; false when a refused one (or broken UTF-8) turns up.
template <class Refused>
bool all_chars_pass(std::string_view text, Refused refused) {
    // An empty text has nothing to refuse and passes, so callers that need content check for it
    // themselves.
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t len = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < len;) {
        UChar32 c;
        // U8_NEXT moves i past the whole sequence it read and gives a negative value for an
        // ill-formed one, so the sign test below has to come before the cast to an unsigned type.
        U8_NEXT(s, i, len, c);
        if (c < 0 || refused(static_cast<char32_t>(c))) return false;
    }
    return true;
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Plain http is only for a service on this machine: a loopback address or "localhost". The host
// is cut from the remainder by hand and parsed strictly, so "127.0.0.1.example" is a name.
bool loopback_host(std::string_view rest) {
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view host;
    std::string_view port;
    // An IPv6 address has colons of its own, so its port can only be found after the bracket:
    // "[::1]:8080" gives host "::1" and port "8080".
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        // Only a port may follow the bracket, so "[::1].example" is refused.
        if (!after.empty() && !after.starts_with(':')) return false;
        port = after.empty() ? after : after.substr(1);
    } else {
        // The cut is at the first colon, so an IPv6 address without brackets fails the digit check
        // below: "::1" leaves the port ":1".
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
    }
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    const std::string h(host);
    if (authority.starts_with('[')) {
        in6_addr a6{};
        return ::inet_pton(AF_INET6, h.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    if (core::text::ascii_lower(h) == "localhost") return true;
    in_addr a4{};
    return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace

core::Result<std::string> validate_server_url(std::string_view text) {
    std::string_view kept = core::unicode::trim(text);
    while (!kept.empty() && kept.back() == '/') kept.remove_suffix(1);
    std::string lower = core::text::ascii_lower(kept);
    std::string_view rest;
    bool https = false;
    if (lower.starts_with("https://")) {
        rest = std::string_view(lower).substr(8);
        https = true;
    } else if (lower.starts_with("http://")) {
        rest = std::string_view(lower).substr(7);
    } else {
        return core::fail(core::Code::InvalidInput, std::string(kInvalidServerUrl));
    }
    if (rest.empty() || rest.front() == '/')
        return core::fail(core::Code::InvalidInput, std::string(kInvalidServerUrl));
    // These are refused anywhere after the scheme, in the path as well. It also means
    // loopback_host never has to tell user information from a host.
    if (rest.find_first_of("@?#\\") != std::string_view::npos)
        return core::fail(core::Code::InvalidInput, std::string(kInvalidServerUrl));
    if (!all_chars_pass(rest, [](char32_t c) { return is_control(c) || core::unicode::is_white_space(c); }))
        return core::fail(core::Code::InvalidInput, std::string(kInvalidServerUrl));
    // Tokens and passwords travel over this address: in the clear only to this machine.
    if (!https && !loopback_host(rest))
        return core::fail(core::Code::InvalidInput, std::string(kInvalidServerUrl));
    return std::string(kept);
}

// The result is true for a bad path, the reverse of all_chars_pass. The ".." test is on plain text
// and not on whole segments, so "/a..b" is refused too.
bool check_service_path(std::string_view path) {
    if (path.find("..") != std::string_view::npos) return true;
    if (path.find("://") != std::string_view::npos) return true;
    return !all_chars_pass(path, [](char32_t c) {
        return is_control(c) || core::unicode::is_white_space(c) || c == '\\' || c == '#';
    });
}

core::Result<std::string> validate_iam_path(std::string_view text) {
    std::string_view path = core::unicode::trim(text);
    // The "?" rule stands here and not in check_service_path, so a caller of that function alone
    // still lets a query through.
    if (!path.starts_with('/') || path.find('?') != std::string_view::npos || check_service_path(path))
        return core::fail(core::Code::InvalidInput, std::string(kInvalidIamPath));
    return std::string(path);
}

core::Result<ServiceEndpoints> validate_service_config(const VqnsConfig& c) {
    ServiceEndpoints out;
    // A blank optional field leaves its target untouched, while a blank required one goes on to
    // the validator and fails there. An optional field that is filled in badly still fails the
    // whole configuration.
    auto url = [](const std::string& v, std::string& into, bool required) -> core::Result<void> {
        if (!required && core::unicode::trim(v).empty()) return {};
        auto r = validate_server_url(v);
        if (!r) return std::unexpected(r.error());
        into = std::move(*r);
        return {};
    };
    auto path = [](const std::string& v, std::string& into, bool required) -> core::Result<void> {
        if (!required && core::unicode::trim(v).empty()) return {};
        auto r = validate_iam_path(v);
        if (!r) return std::unexpected(r.error());
        into = std::move(*r);
        return {};
    };
    // Addresses come before paths, so a bad cloud address together with a bad login path reports
    // "invalid server URL".
    if (auto r = url(c.iam, out.iam, true); !r) return std::unexpected(r.error());
    if (auto r = url(c.cloud, out.cloud, true); !r) return std::unexpected(r.error());
    if (auto r = url(c.audit, out.audit, false); !r) return std::unexpected(r.error());
    if (auto r = url(c.migration, out.migration, false); !r) return std::unexpected(r.error());
    if (auto r = url(c.business, out.business, false); !r) return std::unexpected(r.error());
    if (auto r = path(c.login_path, out.login_path, true); !r) return std::unexpected(r.error());
    if (auto r = path(c.refresh_path, out.refresh_path, true); !r) return std::unexpected(r.error());
    if (auto r = path(c.logout_path, out.logout_path, false); !r) return std::unexpected(r.error());
    // The default must be in place before the check: a blank field leaves it standing, and a valid
    // one overwrites it.
    out.mfa_path = std::string(kDefaultMfaPath);
    if (auto r = path(c.mfa_path, out.mfa_path, false); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace nalvo::shell::vqns
