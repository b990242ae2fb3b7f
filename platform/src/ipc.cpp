// The reply of one page call: it settles at most once, and a reply dropped unanswered tells its
// owner so the page's promise is not left hanging.
#include "platform/ipc.hpp"

#include <atomic>

#include "core/json_depth.hpp"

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
    if (core::json_nesting_exceeds(text, max_depth)) return std::unexpected(IpcJsonError::TooDeep);
    nlohmann::json parsed =
        nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::unexpected(IpcJsonError::NotJson);
    return parsed;
}

}  // namespace nalvo::platform
