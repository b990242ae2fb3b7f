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

}  // namespace nalvo::platform
