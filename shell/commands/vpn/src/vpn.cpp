// The VPN peer profile command. The service's answer reaches the profile only through strict rules,
// so no field can add a directive; the private key and the answer are wiped after use.
#include "shell/commands/vpn.hpp"

#include <arpa/inet.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "shell/commands/csr.hpp"
#include "shell/commands/k8s.hpp"
#include "shell/download_files.hpp"
#include "shell/vqns/command_answer.hpp"
#include "shell/vqns/service_session.hpp"

namespace nalvo::shell::commands {

namespace {

using nlohmann::json;

constexpr std::string_view kStaticKeyBegin = "-----BEGIN OpenVPN Static key V1-----";
constexpr std::string_view kStaticKeyEnd = "-----END OpenVPN Static key V1-----";
constexpr std::string_view kProtocol = "openvpn";
// No leading slash, because it is searched for in a path whose first slash has already been cut
// off.
constexpr std::string_view kActivatePart = "vpn/activate/";
constexpr std::string_view kFallbackProfileName = "nalvo-vpn.ovpn";
// Read and write for the owner only, as the profile contains the private key.
constexpr unsigned kPrivateFileMode = 0600;
constexpr std::size_t kMaxCertificateBytes = 4096;
constexpr std::size_t kMaxSlugChars = 60;

// Keeps empty pieces, which the rules below rely on: "a//b" gives "a", "" and "b", and an empty
// text gives one empty piece. The pieces are views into the text, so it must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(sep, start);
        out.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// Removes one line feed at most, so a text ending in two still ends in one.
std::string_view without_final_lf(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    return text;
}

// Used for path segments, the server name and the peer id. Refusing a leading dot rules out "."
// and ".." as path segments, and the character set leaves out slash, percent sign, question mark
// and white space.
bool identifier_rule(std::string_view t) {
    if (t.empty() || t.size() > 128 || t.front() == '.') return false;
    for (char c : t)
        if (!core::text::is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// Splits at the dots and checks each label. A doubled or trailing dot gives an empty label and is
// refused, so "vpn.example." does not pass.
bool host_name_rule(std::string_view t) {
    if (t.empty() || t.size() > 253) return false;
    for (std::string_view label : split(t, '.')) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!core::text::is_ascii_alnum(c) && c != '-') return false;
    }
    return true;
}

bool is_ip_address(std::string_view t, int family) {
    if (t.empty() || t.size() > 45) return false;
    // Sixteen bytes hold an IPv6 address, the larger of the two results.
    unsigned char buf[16];
    return ::inet_pton(family, std::string(t).c_str(), buf) == 1;
}

// IPv6 needs its own test because the host name rule refuses colons.
bool remote_host_rule(std::string_view t) {
    return is_ip_address(t, AF_INET) || is_ip_address(t, AF_INET6) || host_name_rule(t);
}

// The size limit counts the text as sent, including a final line feed that is cut off later.
bool certificate_rule(std::string_view t) {
    return t.size() <= kMaxCertificateBytes && is_certificate_pem_block(t);
}

bool static_key_rule(std::string_view t) {
    const auto lines = split(without_final_lf(t), '\n');
    if (lines.size() != 18 || lines.front() != kStaticKeyBegin || lines.back() != kStaticKeyEnd) return false;
    for (std::size_t i = 1; i < 17; ++i) {
        if (lines[i].size() != 32) return false;
        for (char c : lines[i])
            if (!core::text::is_ascii_digit(c) && !(c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

// Checks length and characters only and does not parse a date. That is enough for its use: the
// value is shown in the profile's comment lines and in the result, and with no space or line feed
// allowed it cannot start a new line.
bool time_rule(std::string_view t) {
    if (t.size() < 10 || t.size() > 40) return false;
    for (char c : t)
        if (!core::text::is_ascii_digit(c) && c != 'T' && c != 'Z' && c != ':' && c != '.' && c != '+' &&
            c != '-')
            return false;
    return true;
}

bool status_rule(std::string_view t) {
    if (t.empty() || t.size() > 32) return false;
    for (char c : t)
        if (!(c >= 'a' && c <= 'z') && c != '_') return false;
    return true;
}

// Visible ASCII only. The name is written into a comment line of the profile, where a line feed
// would end the comment and let the rest be read as a directive.
bool username_rule(std::string_view t) {
    if (t.empty() || t.size() > 255) return false;
    for (char c : t)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

bool port_rule(std::string_view t) {
    // At most five digits keep the sum below 100000, so it cannot overflow before the range check.
    if (t.empty() || t.size() > 5) return false;
    unsigned v = 0;
    for (char c : t) {
        if (!core::text::is_ascii_digit(c)) return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v >= 1 && v <= 65535;
}

// Host with an optional port, as in a URL. For "[::1]:443" the bracket closes at index 4, "::1" is
// tested as IPv6, and the rest ":443" must be a colon and a valid port. User information is
// refused, since "@" is in neither the host nor the port rule.
bool authority_rule(std::string_view a) {
    if (a.starts_with('[')) {
        const std::size_t close = a.find(']');
        if (close == std::string_view::npos || !is_ip_address(a.substr(1, close - 1), AF_INET6)) return false;
        const std::string_view rest = a.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && port_rule(rest.substr(1)));
    }
    const std::size_t colon = a.find(':');
    if (colon == std::string_view::npos) return host_name_rule(a);
    return host_name_rule(a.substr(0, colon)) && port_rule(a.substr(colon + 1));
}

bool activation_link_rule(std::string_view t) {
    constexpr std::string_view kScheme = "https://";
    if (t.size() > 512 || !t.starts_with(kScheme)) return false;
    const std::string_view rest = t.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos || !authority_rule(rest.substr(0, slash))) return false;
    const std::string_view path = rest.substr(slash + 1);
    const std::size_t at = path.find(kActivatePart);
    if (at == std::string_view::npos) return false;
    if (at > 0) {
        const std::string_view before = path.substr(0, at);
        // The match has to begin at a segment boundary: "/xvpn/activate/" leaves "x" before it and
        // is refused.
        if (!before.ends_with('/')) return false;
        // The slash that ends the prefix is dropped before splitting, or the last piece would be
        // empty and every prefix would be refused.
        for (std::string_view seg : split(before.substr(0, before.size() - 1), '/')) {
            if (seg.empty() || seg == "." || seg == "..") return false;
            for (char c : seg)
                if (!core::text::is_ascii_alnum(c) && c != '.' && c != '_' && c != '~' && c != '-')
                    return false;
        }
    }
    const std::string_view token = path.substr(at + kActivatePart.size());
    // The token is the whole remainder, so a further slash or anything appended to it fails here
    // as well.
    if (token.size() != 43) return false;
    for (char c : token)
        if (!core::text::is_ascii_alnum(c) && c != '_' && c != '-') return false;
    return true;
}

// The letters A to Z and digits 2 to 7 are the base32 alphabet; lowercase and "=" padding are
// refused.
bool enrolment_secret_rule(std::string_view t) {
    if (t.size() < 16 || t.size() > 64) return false;
    for (char c : t)
        if (!(c >= 'A' && c <= 'Z') && !(c >= '2' && c <= '7')) return false;
    return true;
}

// Fixes the prefix and the character set but does not take the URI apart. At least one character
// must follow the prefix.
bool enrolment_uri_rule(std::string_view t) {
    constexpr std::string_view kPrefix = "otpauth://totp/";
    constexpr std::string_view kAllowed = "%._~:/?&=+@$-";
    if (t.size() > 512 || !t.starts_with(kPrefix) || t.size() == kPrefix.size()) return false;
    for (char c : t.substr(kPrefix.size()))
        if (!core::text::is_ascii_alnum(c) && kAllowed.find(c) == std::string_view::npos) return false;
    return true;
}

// The gate for the path the caller supplies. Two shapes pass:
// "/api/v1/projects/P/regions/R/vpn-gateways/G/peers" splits into 10 pieces, the first one empty,
// and "/accounts/A" before "/peers" makes it 12. A trailing slash gives one piece more and fails.
// gateway_base depends on this rule, as it indexes the pieces without checking their number.
bool path_rule(std::string_view path) {
    const auto seg = split(path, '/');
    if (seg.size() != 10 && seg.size() != 12) return false;
    if (!seg[0].empty() || seg[1] != "api" || seg[2] != "v1" || seg[3] != "projects" || seg[5] != "regions" ||
        seg[7] != "vpn-gateways" || seg.back() != "peers")
        return false;
    if (!identifier_rule(seg[4]) || !identifier_rule(seg[6]) || !identifier_rule(seg[8])) return false;
    return seg.size() == 10 || (seg[9] == "accounts" && identifier_rule(seg[10]));
}

// Length counts Unicode scalars, not bytes, so 64 accented letters fit. The UTF-8 check comes
// first because the loop below decodes without any error handling.
bool device_name_rule(std::string_view name) {
    if (!core::unicode::is_valid_utf8(name)) return false;
    const std::size_t n = core::unicode::scalar_count(name);
    if (n < 1 || n > 64) return false;
    std::size_t pos = 0;
    std::size_t index = 0;
    while (pos < name.size()) {
        const char32_t c = core::unicode::next_scalar(name, pos);
        // The first and last scalar must not be white space; a plain space is fine in between. For
        // a one-character name both tests fall on the same scalar.
        const bool end = index == 0 || index + 1 == n;
        if (end && core::unicode::is_white_space(c)) return false;
        if (!core::unicode::is_alphanumeric(c) && c != U' ' && c != U'.' && c != U'_' && c != U'-')
            return false;
        ++index;
    }
    return true;
}

// A required member: a string that passes `rule`.
const std::string* required_text(const json& object, const char* key, bool (*rule)(std::string_view)) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    const auto& text = it->get_ref<const std::string&>();
    // Points at the string inside the object, so the object must outlive the result and stay
    // unchanged. Missing, wrong type and broken rule all give nullptr.
    return rule(text) ? &text : nullptr;
}

// An optional member: absent, null and "" are absent (nullopt inside); anything else must pass.
// The outer nullopt is a failure.
std::optional<std::optional<std::string>> optional_text(const json& object, const char* key,
                                                        bool (*rule)(std::string_view)) {
    auto it = object.find(key);
    // Returns an outer optional that is set around an empty inner one. Writing nullopt here would
    // turn an absent member into a failure.
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::optional<std::string>();
    if (!rule(text)) return std::nullopt;
    return std::optional<std::string>(text);
}

// For members that are only used for naming: a missing or mistyped one counts as empty and does
// not refuse the answer.
std::string text_or_empty(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json text_or_null(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

// Copies of the members that passed their rules, with the final line feed cut from the three
// PEM-style texts. The profile is built from these, not from the raw JSON. The optional members
// are those the service may leave out, and an empty string in the answer counts as left out.
struct CheckedAnswer {
    std::string remote_host;
    std::uint32_t remote_port = 0;
    std::string server_name;
    std::string ca;
    std::string cert;
    std::string tls_crypt;
    std::string username;
    std::optional<std::string> peer_id;
    std::optional<std::string> status;
    std::optional<std::string> access_expires;
    std::optional<std::string> activation_expires;
    std::string key_expires;
    std::optional<std::string> session_url;
};

// Checks the whole answer and fills the result, or returns nullopt at the first broken rule
// without telling which. By then the service may already have registered the peer, so the caller
// follows a failure with roll_back. otpSetup is not covered here; enrolment reads it later.
std::optional<CheckedAnswer> check_answer(const json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto config = answer.find("config");
    if (config == answer.end() || !config->is_object()) return std::nullopt;
    auto peer = answer.find("peer");
    if (peer == answer.end() || !peer->is_object()) return std::nullopt;
    CheckedAnswer out;
    auto protocol = config->find("protocol");
    if (protocol == config->end() || !protocol->is_string() || *protocol != kProtocol) return std::nullopt;
    const std::string* host = required_text(*config, "remoteHost", remote_host_rule);
    if (host == nullptr) return std::nullopt;
    out.remote_host = *host;
    auto port = config->find("remotePort");
    // A port sent as the string "1194" or as 1194.0 is refused; it must be a JSON integer.
    if (port == config->end() || !port->is_number_integer()) return std::nullopt;
    // Large unsigned values are capped at 1000000 before the cast to a signed type, so none can
    // change sign. The cap lies above 65535 and a capped value still fails the range check;
    // negative values take the other branch and fail it too.
    const auto port_value =
        port->is_number_unsigned()
            ? static_cast<std::int64_t>(std::min<std::uint64_t>(port->get<std::uint64_t>(), 1'000'000))
            : port->get<std::int64_t>();
    if (port_value < 1 || port_value > 65535) return std::nullopt;
    out.remote_port = static_cast<std::uint32_t>(port_value);
    // Tighter than the identifier rule alone, which would allow 128 characters. The name becomes
    // one word of a directive, so it must not contain a space.
    const std::string* server = required_text(
        *config, "serverName", [](std::string_view t) { return t.size() <= 64 && identifier_rule(t); });
    if (server == nullptr) return std::nullopt;
    out.server_name = *server;
    const std::string* ca = required_text(*config, "caCertificate", certificate_rule);
    if (ca == nullptr) return std::nullopt;
    out.ca = without_final_lf(*ca);
    const std::string* cert = required_text(*config, "clientCertificate", certificate_rule);
    if (cert == nullptr) return std::nullopt;
    out.cert = without_final_lf(*cert);
    const std::string* tls = required_text(*config, "tlsCryptKey", static_key_rule);
    if (tls == nullptr) return std::nullopt;
    out.tls_crypt = without_final_lf(*tls);
    const std::string* user = required_text(*config, "username", username_rule);
    if (user == nullptr) return std::nullopt;
    out.username = *user;

    auto id = optional_text(*peer, "id", identifier_rule);
    auto status = optional_text(*peer, "status", status_rule);
    // A failure carries through the chain: a bad id or status leaves access empty, which leaves
    // activation empty, so the one test below covers all four members. An absent member is no
    // failure, as its outer optional is set.
    auto access = id && status ? optional_text(*peer, "accessExpiresAt", time_rule) : std::nullopt;
    auto activation = access ? optional_text(*peer, "activationExpiresAt", time_rule) : std::nullopt;
    if (!activation) return std::nullopt;
    const std::string* key_expires = required_text(*peer, "keyExpiresAt", time_rule);
    if (key_expires == nullptr) return std::nullopt;
    auto session = optional_text(answer, "sessionUrl", activation_link_rule);
    if (!session) return std::nullopt;
    out.peer_id = *id;
    out.status = *status;
    out.access_expires = *access;
    out.activation_expires = *activation;
    out.key_expires = *key_expires;
    out.session_url = *session;
    return out;
}

// Both members must pass, or the whole enrolment is left out. That does not fail the command: the
// profile is already written when this runs.
std::optional<json> enrolment(const json& answer) {
    auto it = answer.find("otpSetup");
    if (it == answer.end() || !it->is_object()) return std::nullopt;
    const std::string* secret = required_text(*it, "secret", enrolment_secret_rule);
    const std::string* uri = required_text(*it, "uri", enrolment_uri_rule);
    if (secret == nullptr || uri == nullptr) return std::nullopt;
    json out = json::object();
    out["secret"] = *secret;
    out["uri"] = *uri;
    return out;
}

// The gateway part of the peers path: its first nine segments.
std::string gateway_base(std::string_view path) {
    const auto seg = split(path, '/');
    std::string base;
    // Starts at 1 because the piece before the leading slash is empty. The path must have passed
    // path_rule, which ensures that piece 8, the gateway's id, exists. Any accounts part is
    // dropped.
    for (std::size_t i = 1; i < 9; ++i) {
        base += '/';
        base += seg[i];
    }
    return base;
}

// Deletes the peer that the answer names, when it names one we may send; the outcome is dropped.
void roll_back(vqns::ServiceSession& session, const json& answer, std::string_view path) {
    const json* id = nullptr;
    if (answer.is_object()) {
        auto peer = answer.find("peer");
        if (peer != answer.end() && peer->is_object()) {
            auto it = peer->find("id");
            if (it != peer->end()) id = &*it;
        }
    }
    // The id goes into a request path, so it must pass the identifier rule even on this way out;
    // otherwise nothing is sent.
    if (id == nullptr || !id->is_string() || !identifier_rule(id->get_ref<const std::string&>())) return;
    const std::string target = gateway_base(path) + "/peers/" + id->get<std::string>();
    // A key of its own, since this is a different request from the POST that registered the peer.
    const std::string key = core::random_hex(16);
    (void)session.call({"DELETE", target, std::nullopt, key, std::nullopt});
}

// Writes an inline block of the profile. It adds the line feed before the closing tag itself, so
// the content comes without one; otherwise an empty line would stand there.
void add_block(std::string& out, std::string_view tag, std::string_view content) {
    out += '<';
    out += tag;
    out += ">\n";
    out += content;
    out += "\n</";
    out += tag;
    out += ">\n";
}

}  // namespace

// Maps each scalar to one lowercase letter, digit or "-", then joins the non-empty pieces, so runs
// of separators shrink to one and none stands at the start. "Büro 1.OG" becomes "b-ro-1-og", and a
// name without ASCII letters or digits becomes empty. The result holds no white space or slash and
// therefore fits a comment line and a file name.
std::string profile_slug(std::string_view text) {
    std::string mapped;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = core::unicode::next_scalar(text, pos);
        mapped += (c < 0x80 && core::text::is_ascii_alnum(static_cast<char>(c)))
                      ? core::text::ascii_lower(static_cast<char>(c))
                      : '-';
    }
    std::string out;
    for (std::string_view piece : split(mapped, '-')) {
        if (piece.empty()) continue;
        if (!out.empty()) out += '-';
        out += piece;
    }
    // The text is pure ASCII by now, so cutting cannot split a character. The cut may fall just
    // after a "-", which the next line removes.
    if (out.size() > kMaxSlugChars) out.resize(kMaxSlugChars);
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

// Order matters here: local checks first, then the POST that registers the peer, then the checks
// on its answer, then the file. From a parsed 2xx answer on, a failure to check it or to write the
// file goes through roll_back, so that no peer stays registered without a profile.
core::Result<vqns::VqnsResponse> vpn_peer_config_blocking(vqns::ServiceSession& session,
                                                          const std::string& path,
                                                          const std::string& device_name,
                                                          const std::string& idempotency_key) {
    // Comes before everything else, as both the POST and a later rollback build on this path.
    if (!path_rule(path)) return core::fail(core::Code::Forbidden, std::string(vqns::kPathNotAllowed));
    if (!device_name_rule(device_name))
        return core::fail(core::Code::InvalidInput, std::string(kInvalidDeviceName));
    // The service issues the credential only once: know that the file can be written before asking.
    auto folder = download_folder_for_writing();
    if (!folder) return std::unexpected(folder.error());
    if (auto writable = check_can_create_files(*folder); !writable) return std::unexpected(writable.error());
    // The key pair is made here and only its public point is sent; the private key goes nowhere
    // but into the profile.
    auto key = new_device_key();
    if (!key) return std::unexpected(key.error());
    SecretText key_pem(pem_encode(kPemPrivateKey, key->pkcs8()));
    key_pem.get().pop_back();  // this profile's form has no final line feed
    const std::string body = core::dump(
        json{{"deviceName", device_name}, {"publicKey", core::codec::base64_encode(key->public_point())}});

    auto answer = session.call({"POST", path, body, idempotency_key, std::nullopt});
    if (!answer) return core::pass_error(answer);
    if (answer->status < 200 || answer->status > 299) return *answer;

    auto read = core::parse_untrusted(answer->body);
    // Done before the parse result is tested, so the raw text is wiped on the failure path as
    // well.
    wipe(answer->body);
    // No rollback here: without parsed JSON there is no peer id to delete.
    if (!read) return core::fail(core::Code::Upstream, std::string(kUnexpectedAnswer));
    const json parsed = std::move(*read);
    const auto checked = check_answer(parsed);
    if (!checked) {
        roll_back(session, parsed, path);
        return core::fail(core::Code::Upstream, std::string(kUnexpectedAnswer));
    }

    // check_answer does not look at these two names. The slug limits them to lowercase letters,
    // digits and "-", so neither can break out of the title's comment line.
    const std::string system_slug = profile_slug(text_or_empty(parsed, "systemName"));
    const std::string account_slug = profile_slug(text_or_empty(parsed, "accountName"));
    std::string title = system_slug;
    if (!account_slug.empty()) title += " / " + account_slug;
    const std::string device_slug = profile_slug(device_name);
    if (!device_slug.empty()) title += ", device " + device_slug;

    SecretText profile;
    std::string& p = profile.get();
    // Room for the whole text up front: a reallocation would leave a copy of the key behind.
    p.reserve(2048 + title.size() + checked->username.size() + checked->remote_host.size() +
              checked->server_name.size() + checked->ca.size() + checked->cert.size() +
              checked->tls_crypt.size() + key_pem.get().size() + 3 * 40);
    p += "# Nalvo VPN: " + title + "\n";
    p += "# Username: " + checked->username +
         "; password: the 6-digit code of your authenticator app, at each connection\n";
    // Picks one deadline to show: the end of access if known, else the date to activate by, else
    // only the key's expiry. When both are present, the access date wins.
    if (checked->access_expires)
        p += "# Access until " + *checked->access_expires + ", key until " + checked->key_expires + "\n";
    else if (checked->activation_expires)
        p += "# Activate with your OTP code by " + *checked->activation_expires + ", key until " +
             checked->key_expires + "\n";
    else
        p += "# Key until " + checked->key_expires + "\n";
    p += "client\ndev tun\nproto udp\n";
    p += "remote " + checked->remote_host + " " + std::to_string(checked->remote_port) + "\n";
    // remote-cert-tls server makes the client refuse a peer whose certificate is not meant for
    // servers, so another client's certificate from the same CA cannot pose as the gateway.
    p += "nobind\npersist-key\npersist-tun\nremote-cert-tls server\n";
    // The last word selects the match against the certificate's common name, which must equal the
    // server name exactly.
    p += "verify-x509-name " + checked->server_name + " name\n";
    // The password is a one-time code, so a remembered one is useless: auth-nocache keeps it from
    // being held in memory, and auth-retry interact asks again after a refusal.
    p += "auth-user-pass\nauth-nocache\nauth-retry interact\n";
    p += "data-ciphers AES-256-GCM:CHACHA20-POLY1305\n";
    p += "tls-version-min 1.2\n";
    add_block(p, "ca", checked->ca);
    add_block(p, "cert", checked->cert);
    add_block(p, "key", key_pem.get());
    add_block(p, "tls-crypt", checked->tls_crypt);

    // The account names the file when there is one, else the system: an account slug "sales" gives
    // "nalvo-sales.ovpn". With both empty the fixed name is used.
    const std::string base = !account_slug.empty() ? account_slug : system_slug;
    const std::string name = base.empty() ? std::string(kFallbackProfileName) : "nalvo-" + base + ".ovpn";
    auto written = write_new_download(name, p, kPrivateFileMode);
    if (!written) {
        // The peer exists by now, but its private key would be lost with this call, so the
        // registration is useless and is deleted.
        roll_back(session, parsed, path);
        return std::unexpected(written.error());
    }

    // The ordered type keeps the members in the order they are added here. Four of them are always
    // present and null when unknown, while otpSetup and sessionUrl are left out entirely.
    nlohmann::ordered_json result;
    result["accessExpiresAt"] = text_or_null(checked->access_expires);
    result["activationExpiresAt"] = text_or_null(checked->activation_expires);
    result["file"] = path_text(*written);
    result["keyExpiresAt"] = checked->key_expires;
    if (auto otp = enrolment(parsed)) result["otpSetup"] = *otp;
    result["peerId"] = text_or_null(checked->peer_id);
    if (checked->session_url) result["sessionUrl"] = *checked->session_url;
    result["status"] = text_or_null(checked->status);
    result["username"] = checked->username;
    // Keeps the service's own status and request id but replaces the body, so certificates and
    // keys stay in the file and do not reach the caller.
    return vqns::VqnsResponse{answer->status, core::dump(result), answer->request_id, std::nullopt};
}

namespace {

// Filled from the call's arguments by way of kArgs below, which ties each field to its JSON name.
// The values arrive unchecked; vpn_peer_config_blocking tests the path and the device name.
struct PeerConfigArgs {
    std::string path;
    std::string device_name;
    std::string idempotency_key;
};

}  // namespace

namespace vpn {

// Registers the command. The handler keeps its own copy of the session handle, as it runs long
// after deps may be gone.
void install(CommandRegistry& registry, const vqns::VqnsDeps& deps) {
    static constexpr std::array kArgs{arg<&PeerConfigArgs::path>("path"),
                                      arg<&PeerConfigArgs::device_name>("deviceName"),
                                      arg<&PeerConfigArgs::idempotency_key>("idempotencyKey")};
    registry.task("vpn_peer_config", kArgs,
                  [session = deps.session](CommandCall& call,
                                           const PeerConfigArgs& a) -> boost::asio::awaitable<CommandAnswer> {
                      // The work makes network calls and writes a file, so it runs on the blocking
                      // pool and not on the coroutine's thread. Capturing by reference relies on
                      // the arguments staying in place while this coroutine awaits the result.
                      co_return co_await core::blocking(*call.context.runtime, [&] {
                          return vqns::vqns_result_to_invoke_result(
                              vpn_peer_config_blocking(*session, a.path, a.device_name, a.idempotency_key));
                      });
                  });
}

}  // namespace vpn

}  // namespace nalvo::shell::commands
