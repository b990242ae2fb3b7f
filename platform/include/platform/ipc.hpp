// What the window host hands to the shell for every call a page makes over the IPC bridge, the
// one-shot reply that settles the page's promise, and the send handle of a page's channel.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace nalvo::platform {

// The raw request body a page may send instead of a JSON object.
struct RawBytes {
    std::string data;
};

using IpcPayload = std::variant<nlohmann::json, RawBytes>;

// Who is calling: the window's label, the web view's label and the URL of its current page.
struct IpcCaller {
    std::string window_label;
    std::string webview_label;
    std::string url;
};

struct IpcRequest {
    std::string command;
    std::string invoke_key;
    IpcPayload payload;
    std::map<std::string, std::string> headers;  // names in lower case
    IpcCaller caller;
    // The page's arguments nest deeper than the host reads them; the payload is then an empty
    // object and the shell refuses the call.
    bool arguments_too_deep = false;
};

// Settles one call. The first ok()/err() wins and later ones are ignored; it may be called from any
// thread (the host moves the answer to the main thread). A reply that is dropped without being
// settled leaves the page's promise pending, which is what a refused-without-answer call needs:
// the host is told through `on_drop` (on whichever thread let the last copy go).
// Answers are ordered_json so fixed-shape records keep their declared member order; a plain json
// value converts implicitly (its members stay in byte order).
class IpcReply {
public:
    using Value = nlohmann::ordered_json;
    using Sink = std::function<void(bool ok, Value value)>;
    using DropSink = std::function<void()>;

    IpcReply() = default;
    explicit IpcReply(Sink sink, DropSink on_drop = {});

    void ok(Value value) const { settle(true, std::move(value)); }
    void err(Value value) const { settle(false, std::move(value)); }
    bool settled() const;

private:
    void settle(bool ok, Value value) const;

    struct State;
    std::shared_ptr<State> state_;
};

using IpcHandler = std::function<void(IpcRequest request, IpcReply reply)>;

// The send handle of a channel a page passed as an argument. Sends may come from any thread; a send
// answers false once the page can no longer be reached. Dropping the last handle ends the channel.
class Channel {
public:
    virtual ~Channel() = default;
    virtual bool send_json(const nlohmann::json& message) = 0;
    virtual bool send_bytes(std::string_view bytes) = 0;
};

enum class IpcJsonError { TooDeep, NotJson };

// Parses what a page sent. Text nested deeper than `max_depth` is refused as the parse reaches that
// depth: copying, comparing or writing a deeply nested value recurses as deep as it is nested.
[[nodiscard]] std::expected<nlohmann::json, IpcJsonError> parse_ipc_json(std::string_view text,
                                                                         std::size_t max_depth);

// A message of the bridge script: an object whose "args" member is the page's arguments.
struct BridgeMessage {
    nlohmann::json envelope;  // the members, "args" left out when it was too deep
    bool arguments_too_deep = false;
};

// Parses a bridge message without ever building a value nested too deeply: arguments nested more
// than `max_argument_depth` levels (a bare [] is one) are skipped and reported, so the call can be
// refused; any other member nested more than `max_depth` levels, text that is not JSON and a value
// that is not an object fail.
[[nodiscard]] std::expected<BridgeMessage, IpcJsonError> parse_bridge_message(std::string_view text,
                                                                              std::size_t max_depth,
                                                                              std::size_t max_argument_depth);

}  // namespace nalvo::platform
