// The reply of one page call: it settles at most once, and a reply dropped unanswered tells its
// owner so the page's promise is not left hanging.
#include "platform/ipc.hpp"

#include <atomic>
#include <limits>

#include "core/json.hpp"

namespace nalvo::platform {

struct IpcReply::State {
    std::atomic<bool> done{false};
    Sink sink;
    DropSink on_drop;

    ~State() {
        if (!done.load() && on_drop) on_drop();
    }
};

IpcReply::IpcReply(Sink sink, DropSink on_drop) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
    state_->on_drop = std::move(on_drop);
}

bool IpcReply::settled() const {
    return state_ && state_->done.load();
}

void IpcReply::settle(bool ok, Value value) const {
    if (!state_ || state_->done.exchange(true)) return;
    if (state_->sink) state_->sink(ok, std::move(value));
}

std::expected<nlohmann::json, IpcJsonError> parse_ipc_json(std::string_view text, std::size_t max_depth) {
    // No size limit: a call's bytes arrive as one base64 string, which costs its length and no more.
    auto parsed = core::parse_untrusted(
        text, {.max_depth = max_depth, .max_bytes = std::numeric_limits<std::size_t>::max()});
    if (!parsed)
        return std::unexpected(parsed.error().fault == core::JsonFault::TooDeep ? IpcJsonError::TooDeep
                                                                                : IpcJsonError::NotJson);
    return std::move(*parsed);
}

std::expected<BridgeMessage, IpcJsonError> parse_bridge_message(std::string_view text, std::size_t max_depth,
                                                                std::size_t max_argument_depth) {
    auto parsed = core::parse_untrusted_with_member_limit(
        text, {.max_depth = max_depth, .max_bytes = std::numeric_limits<std::size_t>::max()}, "args",
        max_argument_depth);
    if (!parsed)
        return std::unexpected(parsed.error().fault == core::JsonFault::TooDeep ? IpcJsonError::TooDeep
                                                                                : IpcJsonError::NotJson);
    if (!parsed->value.is_object()) return std::unexpected(IpcJsonError::NotJson);
    return BridgeMessage{std::move(parsed->value), parsed->member_too_deep};
}

}  // namespace nalvo::platform
