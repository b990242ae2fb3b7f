// The checks a transfer passes before anything is sent (URL, headers), the address rule applied to
// every connection, and the short message made from a refused answer.
#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "shell/commands/s3.hpp"

namespace nalvo::shell::commands {
namespace {

// Decides where a transfer may go and what it may carry, and shortens a refusal into a message.
// check_transfer_url judges the host as written, before a request is built. A name says nothing
// about where it leads, so transfer_address_allowed judges the numeric address again when a
// connection is about to be made. Both rest on refused_v4 and refused_v6, so a range added there
// takes effect in both places. s3_error_code comes last, once an answer has arrived, and nothing
// here keeps state between calls.
std::unexpected<core::Error> refuse(core::Code code, std::string_view text) {
    return core::fail(code, std::string(text));
}

// C0 controls, DEL and the C1 controls.
constexpr bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Exactly four dot-separated decimal numbers of at most 255 each, leading zeros read as decimal.
std::optional<std::array<unsigned, 4>> dotted_decimal(std::string_view host) {
    std::array<unsigned, 4> parts{};
    std::size_t index = 0;
    while (true) {
        const auto dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
        // Turns down a fifth part, an empty one as in "1..2.3" or after a trailing dot, and one of
        // more than ten digits, which keeps `value` small while it is summed up.
        if (index >= 4 || part.empty() || part.size() > 10) return std::nullopt;
        unsigned long value = 0;
        for (char c : part) {
            if (!core::text::is_ascii_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        parts[index++] = static_cast<unsigned>(value);
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    // Too few parts, as in "10.1", is not taken for an address. The URL check then treats the host
    // as a name, and its address is judged at connect time.
    if (index != 4) return std::nullopt;
    return parts;
}

// Takes the four numbers in written order, the first one at index 0. The last two tests match a
// single address each.
bool refused_v4(const std::array<unsigned, 4>& a) {
    if (a[0] == 10 || a[0] == 127) return true;
    if (a[0] == 172 && a[1] >= 16 && a[1] <= 31) return true;
    if (a[0] == 192 && a[1] == 168) return true;
    if (a[0] == 169 && a[1] == 254) return true;
    if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return true;
    return a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
}

std::optional<std::array<unsigned char, 16>> ipv6(std::string_view text) {
    // inet_pton needs a terminating NUL, which a string_view does not promise.
    const std::string copy(text);
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

// ::, ::1, fc00::/7 and fe80::/10; with `mapped`, also ::ffff:a.b.c.d of a refused IPv4 address.
bool refused_v6(const std::array<unsigned char, 16>& b, bool mapped) {
    bool head_zero = true;  // the first fifteen bytes
    for (std::size_t i = 0; i < 15; ++i) head_zero = head_zero && b[i] == 0;
    if (head_zero && (b[15] == 0 || b[15] == 1)) return true;
    // The mask drops the lowest bit, so first bytes FC and FD both match.
    if ((b[0] & 0xFE) == 0xFC) return true;
    // Ten bits are compared: FE, then the top two bits of the second byte. This covers fe80 to
    // febf, while fec0 falls outside.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;
    if (mapped) {
        bool prefix = b[10] == 0xFF && b[11] == 0xFF;
        for (std::size_t i = 0; i < 10; ++i) prefix = prefix && b[i] == 0;
        if (prefix) return refused_v4({b[12], b[13], b[14], b[15]});
    }
    return false;
}

// The length of an unfinished UTF-8 sequence at the end of `text` (a lead byte and fewer
// continuation bytes than it announces), or 0.
std::size_t split_tail(std::string_view text) {
    // Steps back over at most three continuation bytes, the most a UTF-8 sequence can have, to
    // reach the lead byte.
    std::size_t continuation = 0;
    while (continuation < 3 && continuation < text.size() &&
           (static_cast<unsigned char>(text[text.size() - 1 - continuation]) & 0xC0) == 0x80)
        ++continuation;
    if (continuation == text.size()) return 0;
    const auto lead = static_cast<unsigned char>(text[text.size() - 1 - continuation]);
    const std::size_t needed = (lead & 0xE0) == 0xC0   ? 2
                               : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4
                                                       : 0;
    // The euro sign is E2 82 AC. Cut after 82, there is one continuation byte and the lead needs
    // 3, so 3 > 2 and 2 bytes are reported. Uncut, 3 > 3 fails and the answer is 0, as it is after
    // an ASCII byte.
    return needed > continuation + 1 ? continuation + 1 : 0;
}

}  // namespace

core::Result<void> check_transfer_url(std::string_view url) {
    // Validity comes first because the loop below decodes character by character; next_scalar
    // moves `pos` on, so the loop has no step of its own.
    if (url.size() > kMaxTransferUrlBytes || !core::unicode::is_valid_utf8(url))
        return refuse(core::Code::InvalidInput, kInvalidTransferUrl);
    for (std::size_t pos = 0; pos < url.size();) {
        const char32_t c = core::unicode::next_scalar(url, pos);
        if (core::unicode::is_white_space(c) || is_control(c) || c == U'\\')
            return refuse(core::Code::InvalidInput, kInvalidTransferUrl);
    }
    const std::string lowered = core::text::ascii_lower(url);
    constexpr std::string_view kScheme = "https://";
    if (!std::string_view(lowered).starts_with(kScheme))
        return refuse(core::Code::InvalidInput, kTransferUrlMustBeHttps);
    std::string_view rest = std::string_view(lowered).substr(kScheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return refuse(core::Code::InvalidInput, kInvalidTransferUrl);
    std::string_view host;
    // An IPv6 literal holds colons itself, so it is taken from between the brackets; any other
    // host ends at the port's colon.
    if (authority.front() == '[') {
        host = authority.substr(1);
        host = host.substr(0, host.find(']'));
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty() || host == "localhost" || host.ends_with(".localhost"))
        return refuse(core::Code::Forbidden, kTransferHostNotAllowed);
    if (auto v4 = dotted_decimal(host)) {
        if (refused_v4(*v4)) return refuse(core::Code::Forbidden, kTransferHostNotAllowed);
    } else if (auto v6 = ipv6(host)) {
        if (refused_v6(*v6, false)) return refuse(core::Code::Forbidden, kTransferHostNotAllowed);
    }
    return {};
}

core::Result<void> check_upload_headers(const std::vector<Header>& headers) {
    if (headers.size() > kMaxUploadHeaders) return refuse(core::Code::InvalidInput, kTooManyHeaders);
    for (const auto& h : headers) {
        const std::string name = core::text::ascii_lower(h.name);
        // Names are compared in lower case, so "Content-Type" matches. Content-Length is not on
        // the list, which leaves the upload's own value as the only one.
        const bool known = name == "content-type" || name == "content-md5" ||
                           (name.starts_with("x-amz-") && name != "x-amz-security-token");
        if (!known || h.value.size() > kMaxUploadHeaderValueBytes || !core::unicode::is_valid_utf8(h.value))
            return refuse(core::Code::InvalidInput, kHeaderNotAllowed);
        for (std::size_t pos = 0; pos < h.value.size();) {
            // Line breaks are refused by this, as they would end the header early; a tab counts as
            // a control too.
            if (is_control(core::unicode::next_scalar(h.value, pos)))
                return refuse(core::Code::InvalidInput, kHeaderNotAllowed);
        }
        for (char c : h.name) {
            // Needed because the "x-amz-" prefix alone would let through a name with a colon, a
            // space or a line break further on.
            if (!core::text::is_ascii_alnum(c) && c != '-')
                return refuse(core::Code::InvalidInput, kHeaderNotAllowed);
        }
    }
    return {};
}

bool transfer_address_allowed(std::string_view ip) {
    const std::string copy(ip);
    in_addr v4{};
    if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
        // s_addr is in network byte order, so b[0] is the first written number whatever the
        // machine's own byte order.
        const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
        return !refused_v4({b[0], b[1], b[2], b[3]});
    }
    if (auto v6 = ipv6(ip)) return !refused_v6(*v6, true);
    return false;  // not an address at all: nothing to connect to
}

std::string s3_error_code(std::uint16_t status, std::string_view body) {
    const std::string plain = std::string(kStatusPrefix) + std::to_string(status);
    std::string_view text = body.substr(0, kErrorBodyBytes);
    // Our own cut may split the last character: that much of it is left out, not held against the
    // body, which counts as not UTF-8 only for what the peer actually sent.
    if (body.size() > kErrorBodyBytes) text = text.substr(0, text.size() - split_tail(text));
    if (!core::unicode::is_valid_utf8(text)) return plain;
    constexpr std::string_view kOpen = "<Code>";
    const auto open = text.find(kOpen);
    if (open == std::string_view::npos) return plain;
    std::string_view code = text.substr(open + kOpen.size());
    code = code.substr(0, code.find("</Code>"));
    // From here on, an unsuitable code costs only the suffix; the status is reported regardless.
    if (code.size() >= kMaxErrorCodeBytes) return plain;
    for (char c : code) {
        if (!core::text::is_ascii_alnum(c)) return plain;
    }
    // For status 403 and a body with <Code>AccessDenied</Code> this gives
    // "status:403:AccessDenied".
    return plain + ":" + std::string(code);
}

}  // namespace nalvo::shell::commands
