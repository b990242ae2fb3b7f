// The agent's event channel over the core's bounded queue: the senders' shared side finishes the
// queue when the last copy goes, the receiver closes it.
#include "vqn-agent/events.hpp"

namespace vqn::agent {

namespace detail {

// Owned by every copy of a sender; its end is the end of all senders.
struct SenderSide {
    std::shared_ptr<nalvo::core::BoundedQueue<AgentEvent>> queue;
    ~SenderSide() { queue->finish(); }
};

}  // namespace detail

boost::asio::awaitable<void> EventSender::push(AgentEvent event) const {
    if (!side_) co_return;
    auto pushing = side_->queue->push(std::move(event));
    (void)co_await std::move(pushing);
}

void EventSender::send(AgentEvent event) const {
    if (side_) (void)side_->queue->push_now(std::move(event));
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        if (queue_) queue_->close();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

EventReceiver::~EventReceiver() {
    if (queue_) queue_->close();
}

std::optional<AgentEvent> EventReceiver::try_receive() {
    if (!queue_) return std::nullopt;
    return queue_->try_pop();
}

boost::asio::awaitable<std::optional<AgentEvent>> EventReceiver::receive() {
    if (!queue_) co_return std::nullopt;
    auto popping = queue_->pop();
    co_return co_await std::move(popping);
}

EventChannel new_event_channel(std::size_t bound) {
    auto queue = std::make_shared<nalvo::core::BoundedQueue<AgentEvent>>(bound);
    EventChannel channel;
    auto side = std::make_shared<detail::SenderSide>();
    side->queue = queue;
    channel.sender.side_ = std::move(side);
    channel.receiver.queue_ = std::move(queue);
    return channel;
}

}  // namespace vqn::agent
