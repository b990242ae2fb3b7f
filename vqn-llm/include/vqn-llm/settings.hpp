// The LLM settings the daemon keeps: the body the pages send, its checks and key resolution, the
// credential-store entry of the key (tied to the origin it was saved for), "llm.json", the start
// of the daemon's model state, what the pages may see of it, saving new settings and listing
// models. The daemon's routes wrap these operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/strict_json.hpp"
#include "platform/credential_store.hpp"
#include "vqn-llm/providers.hpp"

namespace vqn::llm {

inline constexpr std::string_view kErrBodyProvider = "provider không hỗ trợ";
inline constexpr std::string_view kErrBaseUrlScheme = "base URL phải bắt đầu bằng http:// hoặc https://";
inline constexpr std::string_view kErrRelaygateBaseUrl = "Relaygate cần base URL (vd https://<host>/v1)";
inline constexpr std::string_view kErrNoModelChosen = "chưa chọn model";
inline constexpr std::string_view kErrKeychainStore = "không lưu được khoá vào Keychain của hệ điều hành";
inline constexpr std::string_view kErrWriteSettings = "ghi cấu hình LLM";
inline constexpr std::string_view kErrReplaceSettings = "lưu cấu hình LLM";
inline constexpr std::string_view kErrNoModelList = "không thấy danh sách model";
inline constexpr std::string_view kErrModelsNotJson = "phản hồi không phải JSON";
inline constexpr std::string_view kLabelUnconfigured = "chưa cấu hình";
inline constexpr std::string_view kLabelDefaultModel = "mặc định";
inline constexpr std::string_view kLabelDemo = "demo (không dùng LLM)";
inline constexpr std::string_view kSettingsFileName = "llm.json";
inline constexpr std::string_view kKeyOriginAttribute = "origin";

// The providers the pages may choose, in the order they are offered.
inline constexpr std::string_view kOfferedProviders[] = {"relaygate", "openai", "anthropic"};

// What the pages send to the settings and model-list routes.
struct LlmBody {
    std::string provider;
    std::string base_url;
    std::string model;
    std::optional<std::string> api_key;  // absent is not the same as empty
};

// Reads a JSON object: "provider" a required string; "base_url" and "model" strings (empty when
// absent, null refused); "api_key" a string, absent when missing or null. Other members ignored.
[[nodiscard]] Result<LlmBody> read_llm_body(std::string_view text);
// The same, of a document the caller has already read.
[[nodiscard]] Result<LlmBody> read_llm_body(const nalvo::core::strict_json::Value& document);

// The checks of every submitted body, in order; the refusal message on failure.
[[nodiscard]] Result<void> validate_llm_body(const LlmBody& body);

// The daemon's LLM settings. An empty text means "not set". `key_origin` is the origin of the base
// URL the key was saved for; it never leaves memory except as the credential item's attribute.
struct Settings {
    std::string provider;
    std::string base_url;
    std::string model;
    std::string api_key;
    std::string key_origin;
};

// The origin ("scheme://host[:port]", scheme and host lower-cased, default port left out) of the
// base URL a provider would use: the given one, else the provider's default. Empty when there is
// none or it does not parse; an empty origin matches nothing.
std::string key_origin_for(std::string_view provider, std::string_view base_url);

// The body's key when it has one (also an empty one); else the current settings' key, but only
// when the body's provider and base URL lead to the origin that key was saved for.
std::optional<std::string> resolve_llm_key(const Settings& current, const LlmBody& body);

// 64-bit FNV-1a over the bytes.
std::uint64_t fnv1a_hash(std::string_view bytes);
// Exactly 16 lowercase hexadecimal digits.
std::string hash_hex(std::uint64_t hash);
// "llm-" followed by the 16 digits of the identity's hash.
std::string llm_key_account(std::string_view identity);

// "llm.json": the four members in order, two-space indent, no line feed at the end.
std::string settings_file_text(const Settings& settings);
// "provider" required, the others empty when absent; unknown members ignored; the origin of a key
// found in the file is that of the file's own base URL.
[[nodiscard]] Result<Settings> parse_settings_file(std::string_view text);

// The credential-store entry of the LLM key: one account under the product's service name, the
// origin the key was saved for kept as an item attribute.
class LlmKeychain {
public:
    struct StoredKey {
        std::string secret;
        std::string origin;
    };

    LlmKeychain(std::shared_ptr<nalvo::platform::CredentialStore> store, std::string account);

    // The store's answer as it is (NoEntry, Unavailable, or the key).
    [[nodiscard]] nalvo::platform::CredentialResult<StoredKey> read() const;
    // The key, or none when there is none, it is empty, or the store cannot be read.
    std::optional<StoredKey> get() const;
    // Stores the key for `origin`; the error is the store's message.
    [[nodiscard]] Result<void> set(std::string_view secret, std::string_view origin) const;

    const std::string& account() const { return account_; }

private:
    std::shared_ptr<nalvo::platform::CredentialStore> store_;
    std::string account_;
};

// The daemon's model state: the provider slot every agent chats through, the settings, where they
// are saved, and the credential store of the key (absent when no Secret Service answered).
class LlmState {
public:
    LlmState(std::optional<std::filesystem::path> settings_path, std::shared_ptr<const LlmKeychain> keychain,
             ProviderHandle provider, Settings settings, std::string start_label, HttpContext http);

    const std::optional<std::filesystem::path>& settings_path() const { return settings_path_; }
    const std::shared_ptr<const LlmKeychain>& keychain() const { return keychain_; }
    const std::shared_ptr<SwitchableProvider>& provider() const { return provider_; }
    const std::string& start_label() const { return start_label_; }
    const HttpContext& http() const { return http_; }

    Settings snapshot() const;
    void replace_settings(Settings next);
    // "{provider}:{model}" of the current settings when a provider is set, else the start label.
    std::string label() const;

    // True once a provider built from saved or submitted settings was placed in the slot.
    bool settings_applied() const { return settings_applied_.load(); }
    void mark_settings_applied() { settings_applied_.store(true); }

    // Serialises saves so the file, the slot and the settings end with the same save.
    std::mutex& save_mutex() { return save_mutex_; }

private:
    std::optional<std::filesystem::path> settings_path_;
    std::shared_ptr<const LlmKeychain> keychain_;
    std::shared_ptr<SwitchableProvider> provider_;
    std::string start_label_;
    HttpContext http_;
    mutable std::mutex mutex_;
    Settings settings_;
    std::atomic<bool> settings_applied_{false};
    std::mutex save_mutex_;
};

// What the daemon's start configuration says about the model.
struct LlmStartConfig {
    std::string provider;  // "none" from the desktop
    std::optional<std::string> model;
    std::optional<std::string> base_url;
    // Installed for the id "demo" when given; otherwise "demo" goes to build_provider like any id.
    ProviderHandle demo;
};

struct LlmStart {
    std::shared_ptr<LlmState> state;
    // "cảnh báo: chưa dựng được LLM (...); cấu hình trong UI" when the configured provider could
    // not be built; the daemon writes it and a line feed to its standard error.
    std::optional<std::string> warning;
};

// The model steps of the daemon's start: the configured provider (or the not-configured one), then
// the saved "llm.json" (moving an old key into the store, which must have taken it before the file
// loses it), and the switchable slot. A keychain that reports no Secret Service counts as none.
// Blocking (file and credential-store work): call it on the blocking pool.
LlmStart start_llm_state(const LlmStartConfig& config, std::optional<std::filesystem::path> settings_path,
                         std::shared_ptr<const LlmKeychain> keychain, HttpContext http);

// What the pages may see of the settings; the key itself never leaves the state.
struct SettingsView {
    std::string provider;
    std::string base_url;
    std::string model;
    bool has_key = false;
    std::string label;  // LlmState::label()

    friend bool operator==(const SettingsView&, const SettingsView&) = default;
};

SettingsView settings_view(const LlmState& state);

// Checks, key resolution, build, key store, "llm.json", swap; the view of the new settings. A
// refusal leaves provider, settings and file as they were, and its message never holds the key.
// Blocking: call it on the blocking pool.
[[nodiscard]] Result<SettingsView> save_settings(LlmState& state, const LlmBody& body);

struct ModelListOptions {
    std::chrono::milliseconds timeout{15000};  // the whole exchange
};

// The model ids the provider of `body` lists, sorted and without repeats, with the key resolved
// against `current` (a snapshot: no lock is held while the exchange runs) and the exchange on
// `runtime`'s blocking pool. The body is not checked here: check it first. Errors are the full texts.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>>> list_models(
    const Settings& current, const LlmBody& body, nalvo::core::Runtime& runtime,
    ModelListOptions options = {});

}  // namespace vqn::llm
