// The kubeconfig command. Nothing of the service's answer reaches the file unquoted: names are
// quoted scalars, certificates and keys are base64, and the API address must be an https URL.
#include "shell/commands/k8s.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "shell/commands/csr.hpp"
#include "shell/download_files.hpp"
#include "shell/vqns/command_answer.hpp"
#include "shell/vqns/service_session.hpp"

namespace nalvo::shell::commands {

namespace {

// Checks the arguments, makes a device key, sends a signed request and turns a good answer into a
// kubeconfig download. The order in k8s_kubeconfig_blocking matters: refusals and the folder test
// come before the call to the service, and the file is written after the answer has been checked.
// The private key goes into the file and not into the request, which carries the public half.
// install runs the whole sequence through core::blocking.
constexpr std::string_view kDefaultClusterName = "cluster";
constexpr std::string_view kFileSuffix = "-kubeconfig.yaml";
constexpr std::string_view kSystemPrefix = "system:";
constexpr unsigned kPrivateFileMode = 0600;

// The question mark is refused because a query ending in /certificates would otherwise satisfy the
// suffix test.
bool path_allowed(std::string_view path) {
    return path.starts_with("/api/v1/projects/") && path.ends_with("/certificates") &&
           path.find("/kubernetes-clusters/") != std::string_view::npos &&
           path.find('?') == std::string_view::npos;
}

// A member that is a non-empty string, else nothing.
const std::string* present_text(const nlohmann::json& answer, const char* key) {
    const std::string* text = core::json_text(core::json_get(answer, key));
    return text && !text->empty() ? text : nullptr;
}

// An https URL with a host and nothing that URL syntax does not allow.
bool is_https_address(std::string_view text) {
    auto url = boost::urls::parse_absolute_uri(text);
    // User information is refused too, so a password placed before the host does not reach the
    // server line.
    return url && url->scheme() == "https" && url->has_authority() && !url->encoded_host().empty() &&
           !url->has_userinfo();
}

// One or more PEM certificates, each on its own lines, as a CA bundle may hold several.
bool is_certificate_bundle(std::string_view text) {
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty()) return false;
    // Each round checks the text up to the next end marker as one block, so stray text before a
    // certificate is refused. Exactly one line feed may stand between blocks; with two, the next
    // block starts with a line feed and fails.
    while (!text.empty()) {
        const std::size_t end = text.find(kEnd);
        if (end == std::string_view::npos) return false;
        const std::size_t stop = end + kEnd.size();
        if (!is_certificate_pem_block(text.substr(0, stop))) return false;
        text.remove_prefix(stop);
        if (!text.empty()) {
            if (text.front() != '\n') return false;
            text.remove_prefix(1);
            // One final line feed was removed at the top, so this is a second one.
            if (text.empty()) return false;
        }
    }
    return true;
}

// Each character, not each byte, outside ASCII letters and digits becomes one dash: prod/é.1 gives
// prod---1-kubeconfig.yaml. With separators and dots replaced, a cluster name cannot lead out of
// the folder.
std::string kubeconfig_file_name(std::string_view cluster) {
    std::string name;
    std::size_t pos = 0;
    while (pos < cluster.size()) {
        const char32_t c = core::unicode::next_scalar(cluster, pos);
        name += c < 0x80 && core::text::is_ascii_alnum(static_cast<char>(c)) ? static_cast<char>(c) : '-';
    }
    name += kFileSuffix;
    return name;
}

}  // namespace

bool check_k8s_subject_name(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        if (!core::text::is_ascii_alnum(c) && c != '@' && c != '.' && c != '_' && c != ':' && c != '-')
            return false;
    }
    return true;
}

std::string yaml_quote(std::string_view text) {
    // Ill-formed UTF-8 has no faithful quoted form: it is written as the empty string, not altered.
    if (!core::unicode::is_valid_utf8(text)) return "\"\"";
    // The JSON writer has already escaped quotes, backslashes and controls below 0x20, so the loop
    // handles just the rest.
    const std::string json = core::dump(nlohmann::json(std::string(text)));
    // JSON leaves these as they are, but YAML readers take them for line breaks (the two
    // separators), refuse them (DEL, C1) or drop them (the byte-order mark).
    static constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
    static constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    std::string out;
    out.reserve(json.size());
    // In valid UTF-8 the lead bytes C2, E2 and EF do not occur inside another character, so a
    // match below is a whole character.
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto b = static_cast<unsigned char>(json[i]);
        const std::string_view rest = std::string_view(json).substr(i);
        if (b == 0x7F) {
            out += "\\u007f";
        } else if (b == 0xC2 && i + 1 < json.size() && static_cast<unsigned char>(json[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(json[i + 1]) <= 0x9F) {
            out += "\\u00";
            out += core::codec::hex_encode(json.substr(i + 1, 1));
            ++i;
        } else if (rest.starts_with(kLineSeparator)) {
            out += "\\u2028";
            // The separator has three bytes: two are skipped here, the third by the loop.
            i += 2;
        } else if (rest.starts_with(kParagraphSeparator)) {
            out += "\\u2029";
            i += 2;
        } else if (rest.starts_with(kByteOrderMark)) {
            out += "\\ufeff";
            i += 2;
        } else {
            out += json[i];
        }
    }
    return out;
}

core::Result<vqns::VqnsResponse> k8s_kubeconfig_blocking(vqns::ServiceSession& session,
                                                         const std::string& path, const std::string& user,
                                                         const std::string& group,
                                                         const std::string& idempotency_key) {
    if (!path_allowed(path)) return core::fail(core::Code::Forbidden, std::string(vqns::kPathNotAllowed));
    // Kubernetes reserves the system: prefix for its own users, so it is refused although its
    // characters are allowed.
    if (!check_k8s_subject_name(user) || core::text::ascii_istarts_with(user, kSystemPrefix))
        return core::fail(core::Code::InvalidInput, std::string(kInvalidUser));
    // An empty group is valid and must be tested first, as check_k8s_subject_name refuses empty
    // text.
    if (!group.empty() && !check_k8s_subject_name(group))
        return core::fail(core::Code::InvalidInput, std::string(kInvalidGroup));
    // The service issues the credential only once: know that the file can be written before asking.
    auto folder = download_folder_for_writing();
    if (!folder) return std::unexpected(folder.error());
    if (auto writable = check_can_create_files(*folder); !writable) return std::unexpected(writable.error());

    auto key = new_device_key();
    if (!key) return std::unexpected(key.error());
    auto request = encode_certificate_request(*key, user, group);
    if (!request) return std::unexpected(request.error());
    SecretText key_pem(pem_encode(kPemPrivateKey, key->pkcs8()));
    const std::string request_pem = pem_encode(kPemCertificateRequest, *request);
    const std::string body = core::dump(nlohmann::ordered_json{{"csrPem", request_pem}});

    auto answer = session.call({"POST", path, body, idempotency_key, std::nullopt});
    if (!answer) return core::pass_error(answer);
    // Other statuses go back as they came; the new key is dropped and no kubeconfig is written.
    if (answer->status < 200 || answer->status > 299) return *answer;

    const auto read = core::parse_untrusted(answer->body);
    if (!read || !read->is_object()) return core::fail(core::Code::Upstream, std::string(kUnexpectedAnswer));
    const nlohmann::json& parsed = *read;
    const std::string* certificate = present_text(parsed, "certificatePem");
    const std::string* ca = present_text(parsed, "caPem");
    const std::string* api = present_text(parsed, "apiAddress");
    if (certificate == nullptr || ca == nullptr || api == nullptr || !is_certificate_bundle(*certificate) ||
        !is_certificate_bundle(*ca) || !is_https_address(*api))
        return core::fail(core::Code::Upstream, std::string(kUnexpectedAnswer));
    // The name is optional and its characters are not checked here; yaml_quote and
    // kubeconfig_file_name make it fit each use. Without it, user dev gets the context
    // dev@cluster.
    const std::string* named = present_text(parsed, "clusterName");
    const std::string cluster = named ? *named : std::string(kDefaultClusterName);
    const std::string context = user + "@" + cluster;

    const std::string q_cluster = yaml_quote(cluster);
    const std::string q_context = yaml_quote(context);
    const std::string q_api = yaml_quote(*api);
    // The -data fields of a kubeconfig hold base64 of the whole PEM text, so the key is encoded a
    // second time.
    SecretText key_data(core::codec::base64_encode(key_pem.get()));
    SecretText text;
    // The sum below must cover each line added later. Base64 takes about 4/3 of its input, so
    // twice the certificate sizes is ample; the cluster name appears twice and the context name
    // four times.
    std::string& t = text.get();
    // Room for the whole text up front: a reallocation would leave a copy of the key behind.
    t.reserve(1024 + key_data.get().size() + 2 * (certificate->size() + ca->size()) + 2 * q_cluster.size() +
              4 * q_context.size() + q_api.size());
    t += "apiVersion: v1\n";
    t += "kind: Config\n";
    t += "clusters:\n";
    t += "- name: " + q_cluster + "\n";
    t += "  cluster:\n";
    t += "    server: " + q_api + "\n";
    t += "    certificate-authority-data: " + core::codec::base64_encode(*ca) + "\n";
    t += "users:\n";
    t += "- name: " + q_context + "\n";
    t += "  user:\n";
    t += "    client-certificate-data: " + core::codec::base64_encode(*certificate) + "\n";
    t += "    client-key-data: ";
    // Appended on its own, because joining it with + would build a temporary string that holds the
    // key and is not wiped.
    t += key_data.get();
    t += "\n";
    t += "contexts:\n";
    t += "- name: " + q_context + "\n";
    t += "  context:\n";
    t += "    cluster: " + q_cluster + "\n";
    t += "    user: " + q_context + "\n";
    // Must match the name of the context entry above, which in turn refers to the user and cluster
    // entries by their names.
    t += "current-context: " + q_context + "\n";

    // The text holds the private key unencrypted, so the mode gives access to the owner alone.
    auto written = write_new_download(kubeconfig_file_name(cluster), t, kPrivateFileMode);
    if (!written) return std::unexpected(written.error());
    // The service's status and request id are kept, but its body is replaced, so the caller gets
    // the path and not the certificates.
    return vqns::VqnsResponse{answer->status,
                              core::dump(nlohmann::ordered_json{{"file", path_text(*written)}}),
                              answer->request_id, std::nullopt};
}

namespace {

struct KubeconfigArgs {
    std::string path;
    std::string user;
    std::string group;
    std::string idempotency_key;
};

}  // namespace

namespace k8s {

void install(CommandRegistry& registry, const vqns::VqnsDeps& deps) {
    static constexpr std::array kArgs{arg<&KubeconfigArgs::path>("path"), arg<&KubeconfigArgs::user>("user"),
                                      arg<&KubeconfigArgs::group>("group"),
                                      arg<&KubeconfigArgs::idempotency_key>("idempotencyKey")};
    registry.task("k8s_kubeconfig", kArgs,
                  [session = deps.session](CommandCall& call,
                                           const KubeconfigArgs& a) -> boost::asio::awaitable<CommandAnswer> {
                      // The inner lambda refers to session and a without copying them, so it has
                      // to be awaited here; returning earlier could leave those references
                      // dangling.
                      co_return co_await core::blocking(*call.context.runtime, [&] {
                          return vqns::vqns_result_to_invoke_result(
                              k8s_kubeconfig_blocking(*session, a.path, a.user, a.group, a.idempotency_key));
                      });
                  });
}

}  // namespace k8s

}  // namespace nalvo::shell::commands
