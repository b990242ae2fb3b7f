#include "platform/ipc.hpp"

#include <atomic>

namespace nalvo::platform {

struct IpcReply::State {
    std::atomic<bool> done{false};
    Sink sink;
};

IpcReply::IpcReply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

bool IpcReply::settled() const { return state_ && state_->done.load(); }

void IpcReply::settle(bool ok, Value value) const {
    if (!state_ || state_->done.exchange(true)) return;
    if (state_->sink) state_->sink(ok, std::move(value));
}

std::expected<nlohmann::json, IpcJsonError> parse_ipc_json(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return std::unexpected(IpcJsonError::TooDeep);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::unexpected(IpcJsonError::NotJson);
    return parsed;
}

}  // namespace nalvo::platform
