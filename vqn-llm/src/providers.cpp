// Request building, answer reading and sending for the two network providers, and their
// construction from settings.
#include "vqn-llm/providers.hpp"

#include <cstdlib>

#include "core/json.hpp"
#include "core/strict_json.hpp"
#include "core/unicode.hpp"

namespace vqn::llm {

namespace asio = boost::asio;
namespace unicode = nalvo::core::unicode;
using nalvo::core::Code;

namespace {

constexpr std::string_view kContentTypeJson = "application/json";

// Compact JSON text; invalid UTF-8 inside strings is replaced rather than thrown over.
std::string compact(const json& value) {
    return nalvo::core::dump(value);
}

// Inherits the call operators of all its lambdas, so std::visit picks one by the type the message
// holds. An alternative that no lambda accepts stops the build instead of being dropped at run
// time.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// Gives a pointer into value, so it lasts only as long as value does and stays unchanged. A member
// holding JSON null comes back as a non-null pointer; callers must still check the type.
const json* member(const json& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

// A missing member, a non-object parent and a member of another type all give "", so one odd field
// in a tool call does not fail the whole reply.
std::string string_member(const json& value, std::string_view name) {
    const json* m = member(value, name);
    return m && m->is_string() ? m->get<std::string>() : std::string();
}

// Tool-call arguments sent as text: blank gives an empty object, text that does not parse too.
json arguments_from_text(const json* raw) {
    // Arguments that are absent or not a string count as blank. Text that parses is kept as
    // whatever it holds: "[1,2]" comes back as an array, not as an object.
    std::string text = raw && raw->is_string() ? raw->get<std::string>() : std::string();
    if (unicode::trim(text).empty()) return json::object();
    auto parsed = parse_json_text(text);
    return parsed ? std::move(*parsed) : json::object();
}

}  // namespace

// The static is built on the first call, and the language makes that safe between threads. The
// return is by value, so each caller gets its own copy of the client object.
http::Client HttpContext::shared_http_client() {
    static const http::Client client(http::ClientOptions{.reuse_connections = true});
    return client;
}

std::string status_text(unsigned status) {
    std::string out = std::to_string(status);
    out += ' ';
    out += http::reason_phrase(status);
    return out;
}

// Limits both depth and size before the text becomes a value. Only the too-deep fault gets wording
// of its own; other faults keep the parser's error, and the answer readers put their own context
// in front of either.
Result<json> parse_json_text(std::string_view text) {
    auto parsed = nalvo::core::parse_untrusted(
        text, {.max_depth = nalvo::core::strict_json::kMaxDepth, .max_bytes = kMaxAnswerBytes});
    if (!parsed) {
        if (parsed.error().fault == nalvo::core::JsonFault::TooDeep)
            return nalvo::core::fail("nesting too deep");
        return std::unexpected(parsed.error().error());
    }
    return std::move(*parsed);
}

// Callers append paths that start with a slash, so a base ending in "/v1//" must become "/v1" to
// give "/v1/chat/completions". A text of slashes alone becomes empty.
std::string strip_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

namespace {

// The answer of one exchange turned into the sending's result. Kept out of the coroutine: every
// coroutine here awaits once and returns one named value, which g++ 12 handles reliably.
[[nodiscard]] Result<json> read_llm_answer(const http::HttpResult<http::Response>& sent,
                                           const std::string& url) {
    // No response object exists here. If an answer had already begun, its error passes through as
    // it is; otherwise the method and URL are put in front to show which request failed.
    if (!sent) {
        if (sent.error().answer_started) return std::unexpected(sent.error().error());
        return std::unexpected(
            nalvo::core::reworded(sent.error().error(), "POST " + url + ": " + sent.error().message()));
    }
    const std::string text = sent->text();
    // The status is judged before the body failure. A 429 whose body broke off is therefore
    // reported as a 429 with the text that did arrive.
    if (sent->status < 200 || sent->status > 299)
        return nalvo::core::fail_http(sent->status, "LLM " + status_text(sent->status) + ": " + text);
    // Reached only for 200 to 299. Without this check, a success answer that broke off would go to
    // the parser and be reported as bad JSON instead of a failed read.
    if (sent->body_failure) return std::unexpected(sent->body_failure->error());
    auto parsed = parse_json_text(text);
    if (!parsed)
        return nalvo::core::fail(Code::Upstream,
                                 std::string(kErrReplyNotJson) + ": " + parsed.error().message);
    return parsed;
}

// Runs the provider's parser only on a good answer and hands a sending error on unchanged, so both
// chat methods share the same error path.
template <class F>
[[nodiscard]] Result<LlmReply> reply_from(const Result<json>& answer, F&& parse) {
    if (!answer) return std::unexpected(answer.error());
    return parse(*answer);
}

}  // namespace

// url and headers are taken by value and live in the coroutine frame, but ctx and body are
// references. An asio awaitable does not start until it is awaited, so the caller must keep both
// alive until then, and ctx until the exchange ends.
asio::awaitable<Result<json>> send_llm_request(const HttpContext& ctx, std::string url,
                                               std::vector<http::Header> headers, const json& body) {
    http::Request request;
    request.method = "POST";
    // Copied, not moved, because read_llm_answer needs the URL for its error text after the
    // request has been given away.
    request.url = url;
    request.headers.push_back({"content-type", std::string(kContentTypeJson)});
    for (auto& h : headers) request.headers.push_back(std::move(h));
    // Serialised before the only suspension, so the request carries its own text and no longer
    // depends on the caller's JSON.
    request.body = compact(body);
    // A chat waits as long as the model takes: only the connect limit of the client holds.
    request.body_limit = kMaxAnswerBytes;
    // The size limit is the same kMaxAnswerBytes that parse_json_text applies, so reading and
    // parsing share one ceiling. Raise or lower them together.
    request.body_limit_mode = http::BodyLimit::Fail;
    // An answer whose body was cut short keeps its status: a 429 or 401 says more than the read.
    request.answer_on_read_failure = true;

    // A dropped call abandons its request: send_async turns the cancellation of this task into
    // the exchange's abort.
    http::HttpResult<http::Response> sent = co_await ctx.client.send_async(std::move(request), ctx.rt());
    Result<json> out = read_llm_answer(sent, url);
    co_return out;
}

// ---- OpenAI-compatible chat completions ----------------------------------------------------

json openai_request_body(std::string_view model, std::string_view system,
                         const std::vector<ChatMessage>& messages, const std::vector<ToolSpec>& tools) {
    json out_messages = json::array();
    // The system text is the first message in this format, and it is sent even when empty. The
    // Anthropic builder puts it in a field of its own instead.
    out_messages.push_back({{"role", "system"}, {"content", system}});
    for (const auto& entry : messages) {
        std::visit(Overloaded{
                       [&](const UserMessage& m) {
                           out_messages.push_back({{"role", "user"}, {"content", m.text}});
                       },
                       [&](const AssistantMessage& m) {
                           json msg = {{"role", "assistant"}, {"content", m.text}};
                           // The key is added only when there are calls; an assistant turn of
                           // plain text carries no empty "tool_calls" array.
                           if (!m.tool_calls.empty()) {
                               json calls = json::array();
                               for (const auto& call : m.tool_calls) {
                                   // Arguments travel as JSON text inside a string: the object
                                   // {"a":1} is sent as the string "{\"a\":1}".
                                   // arguments_from_text undoes this when a reply is read, so the
                                   // two must stay in step.
                                   calls.push_back(
                                       {{"id", call.id},
                                        {"type", "function"},
                                        {"function",
                                         {{"name", call.name}, {"arguments", compact(call.arguments)}}}});
                               }
                               msg["tool_calls"] = std::move(calls);
                           }
                           out_messages.push_back(std::move(msg));
                       },
                       [&](const ToolResultMessage& m) {
                           // Each result is a message of its own, tied to its call by
                           // tool_call_id. This form has no place for is_error, so only the
                           // content tells the model about a failed tool.
                           out_messages.push_back({{"role", "tool"},
                                                   {"tool_call_id", m.tool_call_id},
                                                   {"content", compact(m.content)}});
                       },
                   },
                   entry);
    }
    json body = {{"model", model}, {"messages", std::move(out_messages)}};
    // With no tools the key is left out altogether rather than sent as an empty array.
    if (!tools.empty()) {
        json decl = json::array();
        for (const auto& t : tools) {
            decl.push_back(
                {{"type", "function"},
                 {"function",
                  {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
        }
        body["tools"] = std::move(decl);
    }
    return body;
}

// Takes the first choice and ignores the others. Only a missing or null message is an error; odd
// fields inside the message fall back to empty values.
Result<LlmReply> parse_openai_reply(const json& answer) {
    const json* message = nullptr;
    // The empty() test must come before front(), which is undefined on an empty array. member also
    // accepts a non-object choice and then gives null.
    if (const json* choices = member(answer, "choices"); choices && choices->is_array() && !choices->empty())
        message = member(choices->front(), "message");
    if (!message || message->is_null())
        return nalvo::core::fail(Code::Upstream, std::string(kErrMissingChoiceMessage));

    LlmReply reply;
    // Content may be null or absent when the model only calls tools; text then stays "" and the
    // calls are still read.
    if (const json* content = member(*message, "content"); content && content->is_string())
        reply.text = content->get<std::string>();
    if (const json* calls = member(*message, "tool_calls"); calls && calls->is_array()) {
        for (const auto& call : *calls) {
            // Each array element gives one call, even a malformed one: without a function object
            // it has an empty name and {} as arguments. For example, id "c1" with function name
            // "f" and arguments "{\"a\":1}" becomes c1, f and {"a":1}.
            ToolCall tc;
            tc.id = string_member(call, "id");
            const json* function = member(call, "function");
            if (function && function->is_object()) {
                tc.name = string_member(*function, "name");
                tc.arguments = arguments_from_text(member(*function, "arguments"));
            } else {
                tc.arguments = json::object();
            }
            reply.tool_calls.push_back(std::move(tc));
        }
    }
    return reply;
}

OpenAiProvider::OpenAiProvider(std::string base_url, std::string model, std::optional<std::string> api_key,
                               HttpContext ctx)
    : base_url_(strip_trailing_slashes(base_url)),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      ctx_(std::move(ctx)) {
    // An empty key is turned into no key, since chat adds the authorization header whenever the
    // optional holds a value and would otherwise send a bare "Bearer ".
    if (api_key_ && api_key_->empty()) api_key_.reset();
}

// The arguments are references that are read once the coroutine runs, to build the body. The
// provider itself must live until the end, because its ctx_ is in use during the exchange.
asio::awaitable<Result<LlmReply>> OpenAiProvider::chat(const std::string& system,
                                                       const std::vector<ChatMessage>& messages,
                                                       const std::vector<ToolSpec>& tools) const {
    std::vector<http::Header> headers;
    if (api_key_) headers.push_back({"authorization", "Bearer " + *api_key_});
    json body = openai_request_body(model_, system, messages, tools);
    // The path is added straight to the base, so any version part such as "/v1" belongs in the
    // base URL. body stays a local here because the sending coroutine holds only a reference to
    // it.
    auto op = send_llm_request(ctx_, base_url_ + "/chat/completions", std::move(headers), body);
    Result<json> answer = co_await std::move(op);
    Result<LlmReply> out = reply_from(answer, parse_openai_reply);
    co_return out;
}

// ---- Anthropic Messages --------------------------------------------------------------------

json anthropic_request_body(std::string_view model, std::uint32_t max_tokens, std::string_view system,
                            const std::vector<ChatMessage>& messages, const std::vector<ToolSpec>& tools) {
    json out = json::array();
    for (const auto& entry : messages) {
        std::visit(Overloaded{
                       [&](const UserMessage& m) {
                           out.push_back({{"role", "user"}, {"content", m.text}});
                       },
                       [&](const AssistantMessage& m) {
                           json blocks = json::array();
                           // Empty text gives no block, so a turn that only calls tools consists
                           // of tool_use blocks alone.
                           if (!m.text.empty()) blocks.push_back({{"type", "text"}, {"text", m.text}});
                           for (const auto& call : m.tool_calls) {
                               // input is the JSON value itself, not text as in the OpenAI form.
                               blocks.push_back({{"type", "tool_use"},
                                                 {"id", call.id},
                                                 {"name", call.name},
                                                 {"input", call.arguments}});
                           }
                           out.push_back({{"role", "assistant"}, {"content", std::move(blocks)}});
                       },
                       [&](const ToolResultMessage& m) {
                           json block = {{"type", "tool_result"},
                                         {"tool_use_id", m.tool_call_id},
                                         {"content", compact(m.content)},
                                         {"is_error", m.is_error}};
                           // Consecutive results gather in one user message with block content.
                           if (!out.empty()) {
                               // Three results in a row become one user message with three blocks.
                               // These pointers reach into out and would dangle after another
                               // push_back to it, so they are used at once.
                               json& last = out.back();
                               const json* role = member(last, "role");
                               // contains is asked first because the non-const operator[] would
                               // insert a null "content" when the key is missing.
                               json* content = last.contains("content") ? &last["content"] : nullptr;
                               // The array test tells gathered results from a typed user message,
                               // whose content is a string. A result that follows such a message
                               // starts a new one.
                               if (role && *role == "user" && content && content->is_array()) {
                                   content->push_back(std::move(block));
                                   return;
                               }
                           }
                           // json::array is spelled out so that the single block is wrapped in an
                           // array whatever the brace rules of the library make of a one-element
                           // list.
                           out.push_back({{"role", "user"}, {"content", json::array({std::move(block)})}});
                       },
                   },
                   entry);
    }
    json body = {
        {"model", model}, {"max_tokens", max_tokens}, {"system", system}, {"messages", std::move(out)}};
    if (!tools.empty()) {
        json decl = json::array();
        for (const auto& t : tools)
            decl.push_back(
                {{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
        body["tools"] = std::move(decl);
    }
    return body;
}

// An absent or non-array content is an error, while an empty array is a valid reply with no text
// and no calls.
Result<LlmReply> parse_anthropic_reply(const json& answer) {
    const json* content = member(answer, "content");
    if (!content || !content->is_array())
        return nalvo::core::fail(Code::Upstream, std::string(kErrMissingContent));
    LlmReply reply;
    for (const auto& block : *content) {
        const json* type = member(block, "type");
        // Blocks without a string type are skipped, and so are types other than the two handled
        // below, so new kinds of block do not break the reading.
        if (!type || !type->is_string()) continue;
        if (*type == "text") {
            // Text blocks are joined in order with nothing between them: "Hel" and "lo" give
            // "Hello".
            if (const json* text = member(block, "text"); text && text->is_string())
                reply.text += text->get<std::string>();
        } else if (*type == "tool_use") {
            ToolCall tc;
            tc.id = string_member(block, "id");
            tc.name = string_member(block, "name");
            const json* input = member(block, "input");
            // A missing input becomes JSON null, whereas the OpenAI reader gives an empty object;
            // code that runs tools must accept both.
            tc.arguments = input ? *input : json(nullptr);
            reply.tool_calls.push_back(std::move(tc));
        }
    }
    return reply;
}

// The key is a plain string here and chat sends it in every request. build_provider has already
// refused a missing one before it gets this far.
AnthropicProvider::AnthropicProvider(std::string base_url, std::string api_key, std::string model,
                                     HttpContext ctx)
    : base_url_(strip_trailing_slashes(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      ctx_(std::move(ctx)) {}

asio::awaitable<Result<LlmReply>> AnthropicProvider::chat(const std::string& system,
                                                          const std::vector<ChatMessage>& messages,
                                                          const std::vector<ToolSpec>& tools) const {
    std::vector<http::Header> headers{{"x-api-key", api_key_},
                                      {"anthropic-version", std::string(kAnthropicVersion)}};
    json body = anthropic_request_body(model_, max_tokens_, system, messages, tools);
    // The path brings its own "/v1", so the base URL must come without it, unlike the base of the
    // OpenAI form.
    auto op = send_llm_request(ctx_, base_url_ + "/v1/messages", std::move(headers), body);
    Result<json> answer = co_await std::move(op);
    Result<LlmReply> out = reply_from(answer, parse_anthropic_reply);
    co_return out;
}

// ---- construction ----------------------------------------------------------------------------

std::optional<std::string> provider_key_from_env(std::string_view provider) {
    // Any id other than the two named falls to the OpenAI variable, including unknown ids;
    // build_provider refuses those later.
    const char* name = provider == "anthropic"   ? "ANTHROPIC_API_KEY"
                       : provider == "relaygate" ? "RELAYGATE_API_KEY"
                                                 : "OPENAI_API_KEY";
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset. The text is then copied, because a later
    // change to the environment may invalidate the pointer from getenv.
    if (!value || !*value) return std::nullopt;
    std::string text(value);
    // If making the text valid UTF-8 changes it, the variable held invalid bytes; the key is then
    // ignored rather than sent in altered form.
    if (unicode::to_valid_utf8(text) != text) return std::nullopt;
    return text;
}

std::shared_ptr<const AnthropicProvider> new_anthropic_provider(std::string base_url, std::string api_key,
                                                                std::string model, HttpContext ctx) {
    return std::make_shared<const AnthropicProvider>(std::move(base_url), std::move(api_key),
                                                     std::move(model), std::move(ctx));
}

// An absent model or URL may get a default, but a present empty one is used as it is. Callers with
// text from a form turn "" into absent first, as build_from does.
Result<ProviderHandle> build_provider(std::string_view provider, std::optional<std::string> model,
                                      std::optional<std::string> base_url, std::optional<std::string> api_key,
                                      HttpContext ctx) {
    // The key is settled before the id is looked at; an empty argument is the same as none.
    std::optional<std::string> key =
        api_key && !api_key->empty() ? std::move(api_key) : provider_key_from_env(provider);
    if (provider == "anthropic") {
        if (!key) return nalvo::core::fail(Code::InvalidInput, std::string(kErrMissingAnthropicKey));
        return new_anthropic_provider(base_url.value_or(std::string(kAnthropicDefaultBaseUrl)),
                                      std::move(*key), model.value_or(std::string(kAnthropicDefaultModel)),
                                      std::move(ctx));
    }
    // For these two ids the key stays optional: without one, requests carry no authorization
    // header.
    std::string url;
    if (provider == "openai") {
        url = base_url.value_or(std::string(kOpenAiDefaultBaseUrl));
    } else if (provider == "relaygate") {
        if (!base_url) return nalvo::core::fail(Code::InvalidInput, std::string(kErrRelaygateNeedsBaseUrl));
        url = std::move(*base_url);
    } else {
        return nalvo::core::fail(Code::InvalidInput,
                                 std::string(kErrUnsupportedProvider) + std::string(provider));
    }
    // Checked after the id, so an unknown provider is reported as such even when the model is
    // missing too. Neither of these ids has a default model.
    if (!model)
        return nalvo::core::fail(Code::InvalidInput,
                                 std::string(kErrMissingModelFor) + std::string(provider));
    return std::make_shared<const OpenAiProvider>(std::move(url), std::move(*model), std::move(key),
                                                  std::move(ctx));
}

// ---- switchable and not-configured ---------------------------------------------------------

SwitchableProvider::SwitchableProvider(ProviderHandle initial) : current_(std::move(initial)) {}

// Copies the pointer under a shared lock. Readers do not block each other, and the copy stays
// valid after a replace.
ProviderHandle SwitchableProvider::current() const {
    std::shared_lock lock(mutex_);
    return current_;
}

void SwitchableProvider::replace(ProviderHandle next) {
    ProviderHandle old;
    {
        std::unique_lock lock(mutex_);
        old = std::exchange(current_, std::move(next));
    }
    // The old provider is released outside the lock; calls that copied it keep it alive.
}

asio::awaitable<Result<LlmReply>> SwitchableProvider::chat(const std::string& system,
                                                           const std::vector<ChatMessage>& messages,
                                                           const std::vector<ToolSpec>& tools) const {
    // The local copy owns the provider across the await, since the inner coroutine uses its
    // members. A replace during a call lets that call finish on the old provider while the next
    // one takes the new. No lock is held while suspended.
    ProviderHandle provider = current();
    // A null handle is allowed in the holder; it answers with the not-configured error instead of
    // being dereferenced.
    if (!provider) provider = std::make_shared<const UnconfiguredProvider>();
    auto op = provider->chat(system, messages, tools);
    Result<LlmReply> reply = co_await std::move(op);
    co_return reply;
}

// Never suspends: awaiting it gives the error at once, so a state without a model can be called
// like any other.
asio::awaitable<Result<LlmReply>> UnconfiguredProvider::chat(const std::string&,
                                                             const std::vector<ChatMessage>&,
                                                             const std::vector<ToolSpec>&) const {
    Result<LlmReply> out = nalvo::core::fail(std::string(kErrUnconfigured));
    co_return out;
}

}  // namespace vqn::llm
