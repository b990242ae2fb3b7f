// The network model providers (Anthropic Messages and OpenAI-compatible chat completions), the one
// request-sending routine they share, their construction from settings, and the providers the
// daemon puts in front of them: the switchable slot and the not-configured stand-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/runtime.hpp"
#include "vqn-llm/messages.hpp"

namespace vqn::llm {

namespace http = nalvo::core::http;

inline constexpr std::string_view kAnthropicDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicDefaultModel = "claude-sonnet-5-5";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::uint32_t kAnthropicMaxTokens = 4096;

inline constexpr std::string_view kErrMissingAnthropicKey = "thiếu ANTHROPIC_API_KEY";
inline constexpr std::string_view kErrRelaygateNeedsBaseUrl = "provider relaygate cần base URL";
inline constexpr std::string_view kErrMissingModelFor = "thiếu model cho provider ";
inline constexpr std::string_view kErrUnsupportedProvider = "provider không hỗ trợ: ";
inline constexpr std::string_view kErrReplyNotJson = "phản hồi LLM không phải JSON";
inline constexpr std::string_view kErrMissingChoiceMessage = "thiếu choices[0].message";
inline constexpr std::string_view kErrMissingContent = "thiếu content";
inline constexpr std::string_view kErrUnconfigured =
    "chưa cấu hình LLM: mở Cấu hình LLM trên thanh tiêu đề để chọn model từ Relaygate";

// Answers larger than this are refused as a read failure instead of filling memory.
inline constexpr std::size_t kMaxAnswerBytes = 64u << 20;

// How the network providers reach the wire: the HTTP client (copies share its connection cache)
// and the runtime whose blocking pool runs the exchanges.
struct HttpContext {
    explicit HttpContext(nalvo::core::Runtime& runtime_, http::Client client_ = shared_http_client())
        : client(std::move(client_)), runtime(&runtime_) {}

    http::Client client;
    nalvo::core::Runtime* runtime;  // never null

    // The process-wide client with connection reuse that the model providers share.
    static http::Client shared_http_client();
    nalvo::core::Runtime& rt() const { return *runtime; }
};

// "429 Too Many Requests"; codes without a standard phrase read "<unknown status code>".
std::string status_text(unsigned status);

// Parses a JSON text into the generic value. Refuses documents nested deeper than the strict
// reader allows ("nesting too deep"), so a hostile answer cannot exhaust the stack or memory; any
// other fault is the parser's text.
[[nodiscard]] Result<json> parse_json_text(std::string_view text);

// The shared sending: POST of `body` as compact JSON with the JSON content type, then `headers`
// in order; the answer parsed as JSON. Errors: "POST {url}: <transport error>" before an answer
// head, the transport error alone while reading the body, "LLM {status}: {body}" outside 2xx,
// "phản hồi LLM không phải JSON: <parse error>" for a 2xx answer that is not JSON.
[[nodiscard]] boost::asio::awaitable<Result<json>> send_llm_request(const HttpContext& ctx, std::string url,
                                                                    std::vector<http::Header> headers,
                                                                    const json& body);

// ---- wire formats (public so their goldens and benchmarks need no network) ----------------

json openai_request_body(std::string_view model, std::string_view system,
                         const std::vector<ChatMessage>& messages, const std::vector<ToolSpec>& tools);
[[nodiscard]] Result<LlmReply> parse_openai_reply(const json& answer);

json anthropic_request_body(std::string_view model, std::uint32_t max_tokens, std::string_view system,
                            const std::vector<ChatMessage>& messages, const std::vector<ToolSpec>& tools);
[[nodiscard]] Result<LlmReply> parse_anthropic_reply(const json& answer);

// Every "/" at the end removed; nothing else changed.
std::string strip_trailing_slashes(std::string_view url);

class AnthropicProvider final : public LlmProvider {
public:
    AnthropicProvider(std::string base_url, std::string api_key, std::string model, HttpContext ctx);

    [[nodiscard]] boost::asio::awaitable<Result<LlmReply>> chat(
        const std::string& system, const std::vector<ChatMessage>& messages,
        const std::vector<ToolSpec>& tools) const override;

    const std::string& base_url() const { return base_url_; }
    const std::string& model() const { return model_; }
    std::uint32_t max_tokens() const { return max_tokens_; }
    bool has_key() const { return !api_key_.empty(); }

private:
    std::string base_url_;
    std::string api_key_;
    std::string model_;
    HttpContext ctx_;
    std::uint32_t max_tokens_ = kAnthropicMaxTokens;
};

class OpenAiProvider final : public LlmProvider {
public:
    OpenAiProvider(std::string base_url, std::string model, std::optional<std::string> api_key,
                   HttpContext ctx);

    [[nodiscard]] boost::asio::awaitable<Result<LlmReply>> chat(
        const std::string& system, const std::vector<ChatMessage>& messages,
        const std::vector<ToolSpec>& tools) const override;

    const std::string& base_url() const { return base_url_; }
    const std::string& model() const { return model_; }
    bool has_key() const { return api_key_.has_value(); }

private:
    std::string base_url_;
    std::string model_;
    std::optional<std::string> api_key_;
    HttpContext ctx_;
};

// The key variable of a provider id: "anthropic" → ANTHROPIC_API_KEY, "relaygate" →
// RELAYGATE_API_KEY, anything else → OPENAI_API_KEY. Unset, empty or not UTF-8 gives none.
std::optional<std::string> provider_key_from_env(std::string_view provider);

std::shared_ptr<const AnthropicProvider> new_anthropic_provider(std::string base_url, std::string api_key,
                                                                std::string model, HttpContext ctx);

// Builds the provider for "anthropic", "openai" or "relaygate". An empty `api_key` counts as none
// and falls back to the provider's key variable. Sends nothing.
[[nodiscard]] Result<ProviderHandle> build_provider(std::string_view provider,
                                                    std::optional<std::string> model,
                                                    std::optional<std::string> base_url,
                                                    std::optional<std::string> api_key, HttpContext ctx);

// Forwards every call to the provider current when the call starts; a replacement never disturbs
// a call in flight (the call keeps its own handle of the old provider).
class SwitchableProvider final : public LlmProvider {
public:
    explicit SwitchableProvider(ProviderHandle initial);

    [[nodiscard]] boost::asio::awaitable<Result<LlmReply>> chat(
        const std::string& system, const std::vector<ChatMessage>& messages,
        const std::vector<ToolSpec>& tools) const override;

    void replace(ProviderHandle next);
    ProviderHandle current() const;

private:
    mutable std::shared_mutex mutex_;
    ProviderHandle current_;
};

// Every call fails at once, without touching the network, with kErrUnconfigured.
class UnconfiguredProvider final : public LlmProvider {
public:
    [[nodiscard]] boost::asio::awaitable<Result<LlmReply>> chat(
        const std::string& system, const std::vector<ChatMessage>& messages,
        const std::vector<ToolSpec>& tools) const override;
};

}  // namespace vqn::llm
