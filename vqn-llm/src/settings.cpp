// LLM settings: the pages' body and its checks, key resolution under the origin rule, the key's
// credential-store entry, "llm.json", the daemon's model start, the settings view, saving and model lists.
#include "vqn-llm/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/identity.hpp"

namespace vqn::llm {

namespace asio = boost::asio;
namespace sj = nalvo::core::strict_json;
namespace unicode = nalvo::core::unicode;
using nalvo::core::Code;
using nalvo::core::fail;

namespace {

// The build error's message goes between these two; the bracket opened in the first is closed in
// the second, so change them as a pair.
constexpr std::string_view kWarningPrefix = "cảnh báo: chưa dựng được LLM (";
constexpr std::string_view kWarningSuffix = "); cấu hình trong UI";
// Limits how much of an error body goes into the message of a failed listing. Chat errors carry
// the whole body.
constexpr std::size_t kModelsBodyCut = 300;

std::string trimmed(std::string_view text) {
    return std::string(unicode::trim(text));
}

// build_provider fills in defaults only for absent values, so an empty form field has to become
// nullopt to get one.
std::optional<std::string> absent_if_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// Reads an optional string member: absent gives nothing; null gives nothing only when allowed.
[[nodiscard]] Result<std::optional<std::string>> optional_string(const sj::Value* v, std::string_view name,
                                                                 bool null_is_absent) {
    if (!v) return std::optional<std::string>();
    if (v->is_null() && null_is_absent) return std::optional<std::string>();
    auto s = sj::read_string(*v);
    // The field name is added to the error so that the user can tell which member had the wrong
    // type.
    if (!s) return std::unexpected(sj::in_field(name, s.error()));
    return std::optional<std::string>(std::move(*s));
}

// The settings passed to the provider builder: each member trimmed, empty ones absent.
[[nodiscard]] Result<ProviderHandle> build_from(const Settings& s, const HttpContext& http) {
    // An empty key becomes absent too, which lets build_provider look in the environment. The
    // provider may therefore hold a key that the settings do not show.
    return build_provider(s.provider, absent_if_empty(trimmed(s.model)), absent_if_empty(trimmed(s.base_url)),
                          absent_if_empty(trimmed(s.api_key)), http);
}

}  // namespace

Result<LlmBody> read_llm_body(std::string_view text) {
    auto doc = sj::parse(text);
    if (!doc) return std::unexpected(doc.error());
    return read_llm_body(*doc);
}

Result<LlmBody> read_llm_body(const sj::Value& doc) {
    // Checked before the fields are looked up, so that the error can describe what was sent
    // instead of an object.
    if (!doc.as_object())
        return fail(Code::InvalidInput, "invalid type: " + sj::describe(doc) + ", expected struct LlmBody");
    // The results come in the order of this list, and the indexes below rely on it. The flag marks
    // a required member: provider is read without a null check, the others may be absent.
    auto fields =
        sj::record_fields(doc, "struct LlmBody",
                          {{"provider", true}, {"base_url", false}, {"model", false}, {"api_key", false}});
    if (!fields) return std::unexpected(fields.error());
    LlmBody body;
    auto provider = sj::read_string(*(*fields)[0]);
    if (!provider) return std::unexpected(sj::in_field("provider", provider.error()));
    body.provider = std::move(*provider);
    // A null URL or model is a type error, while a null api_key further down counts as absent.
    auto base_url = optional_string((*fields)[1], "base_url", false);
    if (!base_url) return std::unexpected(base_url.error());
    body.base_url = base_url->value_or("");
    auto model = optional_string((*fields)[2], "model", false);
    if (!model) return std::unexpected(model.error());
    body.model = model->value_or("");
    auto key = optional_string((*fields)[3], "api_key", true);
    if (!key) return std::unexpected(key.error());
    // The optional is kept because its three states differ: absent keeps the stored key if the
    // origin matches, "" clears it, and other text replaces it.
    body.api_key = std::move(*key);
    return body;
}

Result<void> validate_llm_body(const LlmBody& body) {
    // The id must match exactly; it is not trimmed or lowercased, unlike the URL, which is trimmed
    // before its check.
    if (std::ranges::find(kOfferedProviders, std::string_view(body.provider)) == std::end(kOfferedProviders))
        return fail(Code::InvalidInput, std::string(kErrBodyProvider));
    const std::string_view base = unicode::trim(body.base_url);
    if (!base.empty() && !base.starts_with("http://") && !base.starts_with("https://"))
        return fail(Code::InvalidInput, std::string(kErrBaseUrlScheme));
    // relaygate has no default URL, so an empty one is refused here instead of later in
    // build_provider.
    if (base.empty() && body.provider == "relaygate")
        return fail(Code::InvalidInput, std::string(kErrRelaygateBaseUrl));
    return {};
}

// Reduces a URL to scheme, host and any non-default port, the part that decides where a key may
// go. Path, query and user info are dropped, so changing only the path keeps the key. An empty
// result means no origin, and callers must treat it as matching nothing.
std::string key_origin_for(std::string_view provider, std::string_view base_url) {
    std::string_view url = unicode::trim(base_url);
    // An empty URL stands for the provider's default, so a key saved with the field blank still
    // matches when the default is typed out. Other providers have no default and give no origin.
    if (url.empty()) {
        if (provider == "anthropic")
            url = kAnthropicDefaultBaseUrl;
        else if (provider == "openai")
            url = kOpenAiDefaultBaseUrl;
        else
            return {};
    }
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return {};
    const std::string scheme = nalvo::core::text::ascii_lower(parsed->scheme());
    if (scheme != "http" && scheme != "https") return {};
    // Host names ignore letter case, so Host and host must give the same text for the comparison.
    const std::string host = nalvo::core::text::ascii_lower(std::string_view(parsed->encoded_host()));
    if (host.empty()) return {};
    std::string origin = scheme + "://" + host;
    if (parsed->has_port()) {
        const std::string_view port = parsed->port();
        // https with port 443 equals https with no port, so both give one origin; https with port
        // 8443 stays separate. A colon with nothing after it adds nothing.
        const bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
        if (!port.empty() && !default_port) origin += ":" + std::string(port);
    }
    return origin;
}

std::optional<std::string> resolve_llm_key(const Settings& current, const LlmBody& body) {
    // A given key wins even when it is "", which is how a user asks for no key.
    if (body.api_key) return body.api_key;
    if (current.api_key.empty()) return std::nullopt;
    const std::string origin = key_origin_for(body.provider, body.base_url);
    // The empty test is needed on its own: if both origins were empty they would compare equal and
    // release the key. A key saved for host A is withheld when the body names host B.
    if (origin.empty() || origin != current.key_origin) return std::nullopt;
    return current.api_key;
}

// The xor comes before the multiply, and the product wraps modulo 2^64. Bytes are read as unsigned
// so that values above 127 are not sign-extended. The result names a stored entry, so a different
// result would leave existing keys unfound.
std::uint64_t fnv1a_hash(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char b : bytes) {
        hash ^= b;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Zero-padded to a fixed 16 digits: 255 gives "00000000000000ff".
std::string hash_hex(std::uint64_t hash) {
    return fmt::format("{:016x}", hash);
}

// The same identity gives the same 20-character name after each restart, which is how the entry is
// found again.
std::string llm_key_account(std::string_view identity) {
    return "llm-" + hash_hex(fnv1a_hash(identity));
}

// The ordered type keeps the members in the order written here. key_origin is left out, since
// parse_settings_file works it out again. Whatever key s holds is written, so callers clear it
// first.
std::string settings_file_text(const Settings& s) {
    nlohmann::ordered_json doc;
    doc["provider"] = s.provider;
    doc["base_url"] = s.base_url;
    doc["model"] = s.model;
    doc["api_key"] = s.api_key;
    return nalvo::core::dump(doc, 2);
}

Result<Settings> parse_settings_file(std::string_view text) {
    auto doc = sj::parse(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->as_object())
        return fail(Code::InvalidInput, "invalid type: " + sj::describe(*doc) + ", expected struct Settings");
    auto fields =
        sj::record_fields(*doc, "struct Settings",
                          {{"provider", true}, {"base_url", false}, {"model", false}, {"api_key", false}});
    if (!fields) return std::unexpected(fields.error());
    Settings s;
    auto provider = sj::read_string(*(*fields)[0]);
    if (!provider) return std::unexpected(sj::in_field("provider", provider.error()));
    s.provider = std::move(*provider);
    // The two arrays run in parallel, and the i + 1 below skips provider, which was read above.
    // All three members may be absent but not null.
    std::string* targets[] = {&s.base_url, &s.model, &s.api_key};
    const std::string_view names[] = {"base_url", "model", "api_key"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto v = optional_string((*fields)[i + 1], names[i], false);
        if (!v) return std::unexpected(v.error());
        *targets[i] = v->value_or("");
    }
    // The file has no origin member, so a key found in it is tied to the URL beside it.
    if (!s.api_key.empty()) s.key_origin = key_origin_for(s.provider, s.base_url);
    return s;
}

// ---- the key's credential-store entry -----------------------------------------------------

LlmKeychain::LlmKeychain(std::shared_ptr<nalvo::platform::CredentialStore> store, std::string account)
    : store_(std::move(store)), account_(std::move(account)) {}

// A failure to get the secret is returned as an error with its kind, which start_llm_state needs.
// A failure to get the attributes is not: the origin stays empty, and such a key matches no
// provider.
nalvo::platform::CredentialResult<LlmKeychain::StoredKey> LlmKeychain::read() const {
    const nalvo::platform::CredentialKey key{std::string(nalvo::platform::kProductName), account_};
    auto secret = store_->get(key);
    if (!secret) return std::unexpected(secret.error());
    StoredKey out{std::move(*secret), {}};
    if (auto attrs = store_->attributes(key)) {
        if (auto it = attrs->find(std::string(kKeyOriginAttribute)); it != attrs->end())
            out.origin = it->second;
    }
    return out;
}

// Folds a store error, and an entry with an empty secret, into no key. An empty secret is what
// save_settings writes to clear a key.
std::optional<LlmKeychain::StoredKey> LlmKeychain::get() const {
    auto r = read();
    if (!r || r->secret.empty()) return std::nullopt;
    return std::move(*r);
}

// Secret and origin go in one call, so an entry does not pair a new key with an old origin.
Result<void> LlmKeychain::set(std::string_view secret, std::string_view origin) const {
    const nalvo::platform::CredentialKey key{std::string(nalvo::platform::kProductName), account_};
    auto r = store_->set(key, secret, {{std::string(kKeyOriginAttribute), std::string(origin)}});
    if (!r) return fail(Code::Storage, r.error().text);
    return {};
}

// ---- the daemon's model state -------------------------------------------------------------

LlmState::LlmState(std::optional<std::filesystem::path> settings_path,
                   std::shared_ptr<const LlmKeychain> keychain, ProviderHandle provider, Settings settings,
                   std::string start_label, HttpContext http)
    : settings_path_(std::move(settings_path)),
      keychain_(std::move(keychain)),
      provider_(std::make_shared<SwitchableProvider>(std::move(provider))),
      start_label_(std::move(start_label)),
      http_(std::move(http)),
      settings_(std::move(settings)) {}

// Returns a copy, so callers work on one consistent set of values without holding the lock.
Settings LlmState::snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void LlmState::replace_settings(Settings next) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(next);
}

// Takes a single snapshot, so provider and model come from the same save. An empty provider means
// none was set, and the start label is shown.
std::string LlmState::label() const {
    Settings s = snapshot();
    if (!s.provider.empty()) return s.provider + ":" + s.model;
    return start_label_;
}

// Works in layers: the stored key is read first, then the configured provider is built, then saved
// settings replace it if they can be built. A failure in any layer leaves the earlier result in
// place, so a state is always returned.
LlmStart start_llm_state(const LlmStartConfig& config, std::optional<std::filesystem::path> settings_path,
                         std::shared_ptr<const LlmKeychain> keychain, HttpContext http) {
    LlmStart out;
    std::optional<LlmKeychain::StoredKey> stored;
    if (keychain) {
        auto r = keychain->read();
        if (!r && r.error().kind == nalvo::platform::CredentialErrorKind::Unavailable) {
            keychain.reset();  // no Secret Service: keys live in memory for this daemon only
        } else if (r && !r->secret.empty()) {
            stored = std::move(*r);
        }
    }
    // A stored key goes only to the origin it was saved for.
    auto stored_key_for = [&](std::string_view provider,
                              std::string_view base_url) -> std::optional<std::string> {
        // Uses the same rule as resolve_llm_key, with an empty origin refused on its own so that
        // two empty ones never match.
        if (!stored) return std::nullopt;
        const std::string origin = key_origin_for(provider, base_url);
        if (origin.empty() || origin != stored->origin) return std::nullopt;
        return stored->secret;
    };

    // The configured provider.
    ProviderHandle start_provider;
    std::string label;
    // Both the id and a demo object are needed; "demo" without the object goes to build_provider
    // and is refused there as unknown.
    const bool demo = config.provider == "demo" && config.demo;
    if (demo) {
        start_provider = config.demo;
        label = std::string(kLabelDemo);
    } else {
        auto built = build_provider(config.provider, config.model, config.base_url,
                                    stored_key_for(config.provider, config.base_url.value_or("")), http);
        // A provider that cannot be built does not stop the start: the daemon runs with one that
        // answers with an error, and the reason goes into the warning.
        if (built) {
            start_provider = std::move(*built);
            label = config.provider + ":" + config.model.value_or(std::string(kLabelDefaultModel));
        } else {
            out.warning = std::string(kWarningPrefix) + built.error().message + std::string(kWarningSuffix);
            start_provider = std::make_shared<const UnconfiguredProvider>();
            label = std::string(kLabelUnconfigured);
        }
    }

    Settings settings;
    // Left empty for demo and unconfigured starts, which makes label() and settings_view fall back
    // to the start label.
    if (!demo && label != kLabelUnconfigured) settings.provider = config.provider;
    settings.base_url = config.base_url.value_or("");
    settings.model = config.model.value_or("");
    // Kept even if its origin differs from the configured one. resolve_llm_key compares origins
    // before the key is used for a save or a listing.
    if (stored) {
        settings.api_key = stored->secret;
        settings.key_origin = stored->origin;
    }

    bool applied = false;
    if (settings_path) {
        // An unreadable file and one that does not parse are treated alike: the configured
        // provider stays.
        auto text = nalvo::core::read_file(*settings_path);
        auto saved = text ? parse_settings_file(*text) : Result<Settings>(fail("missing"));
        if (saved) {
            if (keychain) {
                // A file without a key is the normal state after a save, so the key comes from the
                // store, provided it was saved for this file's origin.
                if (saved->api_key.empty()) {
                    if (auto key = stored_key_for(saved->provider, saved->base_url)) {
                        saved->api_key = std::move(*key);
                        saved->key_origin = stored->origin;
                    }
                } else if (keychain->set(saved->api_key, saved->key_origin)) {
                    // The file loses the key only once the store holds it.
                    Settings without_key = *saved;
                    // The result of the rewrite is ignored. If it fails, the file still holds the
                    // key and the next start moves it again.
                    without_key.api_key.clear();
                    (void)nalvo::core::replace_file(*settings_path, settings_file_text(without_key));
                }
            }
            // Only settings that give a provider take over; otherwise both the configured provider
            // and its settings stay, so the two always belong together.
            if (auto built = build_from(*saved, http)) {
                start_provider = std::move(*built);
                settings = std::move(*saved);
                applied = true;
            }
        }
    }

    out.state =
        std::make_shared<LlmState>(std::move(settings_path), std::move(keychain), std::move(start_provider),
                                   std::move(settings), std::move(label), std::move(http));
    if (applied) out.state->mark_settings_applied();
    return out;
}

// The key itself never enters the view, only whether there is one. A key taken from the
// environment is not in the settings and shows as absent.
SettingsView settings_view(const LlmState& state) {
    const Settings s = state.snapshot();
    std::string label = s.provider.empty() ? state.start_label() : s.provider + ":" + s.model;
    return SettingsView{s.provider, s.base_url, s.model, !s.api_key.empty(), std::move(label)};
}

// Checks and builds first, stores next and swaps last, so an error at any step returns before the
// running provider and its settings are touched.
Result<SettingsView> save_settings(LlmState& state, const LlmBody& body) {
    if (auto ok = validate_llm_body(body); !ok) return std::unexpected(ok.error());
    Settings next;
    next.provider = body.provider;
    next.base_url = trimmed(body.base_url);
    next.model = trimmed(body.model);
    // Stricter than build_provider, which has a default Anthropic model: a save must name one, so
    // the view shows what is in use.
    if (next.model.empty()) return fail(Code::InvalidInput, std::string(kErrNoModelChosen));
    next.api_key = resolve_llm_key(state.snapshot(), body).value_or("");
    if (!next.api_key.empty()) next.key_origin = key_origin_for(next.provider, next.base_url);

    // Built before anything is written, so settings that cannot give a provider never reach the
    // disk.
    auto built = build_from(next, state.http());
    if (!built) return std::unexpected(built.error());

    // Held to the end, so that storing and swapping by two saves cannot interleave and leave the
    // file of one beside the provider of the other.
    std::lock_guard save(state.save_mutex());
    // Without a path nothing is persisted, not even to the credential store; the change lasts as
    // long as the state does.
    if (state.settings_path()) {
        // A key given as "" clears the stored one too, so it stays cleared after a restart.
        const bool cleared = body.api_key && body.api_key->empty();
        // With no key and no request to clear, the store is left alone. Moving to another host
        // without giving a key thus keeps the old entry for its own origin.
        if (state.keychain() && (!next.api_key.empty() || cleared)) {
            if (auto stored = state.keychain()->set(next.api_key, next.key_origin); !stored)
                return std::unexpected(nalvo::core::reworded(
                    stored.error(), std::string(kErrKeychainStore) + ": " + stored.error().message));
        }
        // The key never goes to the file, with or without a credential store.
        Settings file_copy = next;
        file_copy.api_key.clear();
        // replace_file sets this to the step it was in when it failed, which picks the error text
        // below. Mode 0600 lets only the file's owner read and write it.
        nalvo::core::ReplaceStep step = nalvo::core::ReplaceStep::Write;
        if (auto written =
                nalvo::core::replace_file(*state.settings_path(), settings_file_text(file_copy), 0600, &step);
            !written) {
            const std::string_view what =
                step == nalvo::core::ReplaceStep::Write ? kErrWriteSettings : kErrReplaceSettings;
            return std::unexpected(
                nalvo::core::reworded(written.error(), std::string(what) + ": " + written.error().message));
        }
    }
    // Calls already running finish on the provider they copied; new ones take this one. The view
    // returned below is read back from the updated state.
    state.provider()->replace(std::move(*built));
    state.replace_settings(std::move(next));
    state.mark_settings_applied();
    return settings_view(state);
}

// ---- model listing ------------------------------------------------------------------------

namespace {

// The request of one listing, or the refusal that comes before any request.
[[nodiscard]] Result<http::Request> models_request(const Settings& current, const LlmBody& body,
                                                   const ModelListOptions& options) {
    const std::string base = trimmed(body.base_url);
    // Uses the body as typed, before any save. The key follows the same origin rule as a save, and
    // if that gives none or "", the environment is tried as in build_provider.
    std::optional<std::string> key = resolve_llm_key(current, body);
    if (!key || key->empty()) key = provider_key_from_env(body.provider);

    http::Request request;
    request.method = "GET";
    if (body.provider == "anthropic") {
        if (!key) return fail(Code::InvalidInput, std::string(kErrMissingAnthropicKey));
        request.url =
            strip_trailing_slashes(base.empty() ? kAnthropicDefaultBaseUrl : base) + "/v1/models?limit=1000";
        request.headers = {{"x-api-key", *key}, {"anthropic-version", std::string(kAnthropicVersion)}};
    } else {
        // A view into base or a constant, valid because base lives to the end of the function.
        const std::string_view root = !base.empty()               ? std::string_view(base)
                                      : body.provider == "openai" ? kOpenAiDefaultBaseUrl
                                                                  : std::string_view();
        request.url = strip_trailing_slashes(root) + "/models";
        if (key) request.headers.push_back({"authorization", "Bearer " + *key});
    }
    // A listing has a limit on its total time, whereas a chat sets none.
    request.timeouts.overall = options.timeout;
    request.body_limit = kMaxAnswerBytes;
    request.body_limit_mode = http::BodyLimit::Fail;
    // An answer whose body was cut short keeps its status, as a chat's does.
    request.answer_on_read_failure = true;
    return request;
}

[[nodiscard]] Result<std::vector<std::string>> read_models_answer(
    const http::HttpResult<http::Response>& sent, const std::string& url) {
    if (!sent) {
        if (sent.error().answer_started) return std::unexpected(sent.error().error());
        return std::unexpected(
            nalvo::core::reworded(sent.error().error(), "GET " + url + ": " + sent.error().message()));
    }
    const std::string text = sent->text();
    // The order is the same as in read_llm_answer: status, then a body that broke off, then
    // parsing, so the most telling error is the one reported.
    if (sent->status < 200 || sent->status > 299)
        return nalvo::core::fail_http(
            sent->status,
            status_text(sent->status) + ": " + std::string(unicode::scalar_prefix(text, kModelsBodyCut)));
    if (sent->body_failure) return std::unexpected(sent->body_failure->error());
    auto parsed = parse_json_text(text);
    if (!parsed) return fail(Code::Upstream, std::string(kErrModelsNotJson) + ": " + parsed.error().message);

    // Accepts an object with the list under "data" or "models", or a bare array. If both members
    // are arrays, "data" wins. The pointer reaches into parsed, which outlives its use.
    const json* list = nullptr;
    if (parsed->is_object()) {
        for (const char* name : {"data", "models"}) {
            auto it = parsed->find(name);
            if (it != parsed->end() && it->is_array()) {
                list = &*it;
                break;
            }
        }
    }
    if (!list && parsed->is_array()) list = &*parsed;
    if (!list) return fail(Code::Upstream, std::string(kErrNoModelList));

    // An empty list is a success with no names, unlike an answer without a list.
    std::vector<std::string> ids;
    for (const auto& element : *list) {
        // An object gives its string id, or else its string name; a string stands for itself;
        // other elements are skipped. So [{"id":"b"},{"name":"a"},"b",7] ends as a, b.
        const json* id = nullptr;
        if (element.is_object()) {
            if (auto it = element.find("id"); it != element.end() && it->is_string())
                id = &*it;
            else if (auto jt = element.find("name"); jt != element.end() && jt->is_string())
                id = &*jt;
        } else if (element.is_string()) {
            id = &element;
        }
        if (id) ids.push_back(id->get<std::string>());
    }
    // std::unique removes only neighbouring repeats, so the sort has to come first.
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> list_models(const Settings& current, const LlmBody& body,
                                                              nalvo::core::Runtime& runtime,
                                                              ModelListOptions options) {
    Result<http::Request> request = models_request(current, body, options);
    // Starts with an empty list only because the result needs some value; both branches below
    // overwrite it, and a single named variable is returned.
    Result<std::vector<std::string>> out = std::vector<std::string>();
    if (!request) {
        out = std::unexpected(request.error());
    } else {
        // Copied before the request is moved away, since the error text needs it after the await.
        const std::string url = request->url;
        const http::Client client;  // each listing has its own client
        http::HttpResult<http::Response> sent = co_await client.send_async(std::move(*request), runtime);
        out = read_models_answer(sent, url);
    }
    co_return out;
}

}  // namespace vqn::llm
