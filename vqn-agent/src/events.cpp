// The agent's event channel: a locked queue with at most one waiting receive, completed on the
// receiver's own executor.
#include "vqn-agent/events.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

namespace vqn::agent {

namespace asio = boost::asio;

namespace detail {

using ReceiveSignature = void(boost::system::error_code, std::optional<AgentEvent>);
using ErasedHandler = asio::any_completion_handler<ReceiveSignature>;

// A waiting receive and the executor it resumes on (taken before the handler's type is erased).
struct ReceiveHandler {
    ErasedHandler handler;
    asio::any_io_executor executor;
};

struct EventQueue : std::enable_shared_from_this<EventQueue> {
    std::mutex mutex;
    std::deque<AgentEvent> events;
    std::optional<ReceiveHandler> waiting;
    bool receiver_gone = false;
    bool senders_gone = false;

    // Completes a waiting receive (taken out under the lock) on its own executor.
    static void complete(ReceiveHandler waiting, boost::system::error_code ec,
                         std::optional<AgentEvent> event) {
        asio::get_associated_cancellation_slot(waiting.handler).clear();
        asio::post(waiting.executor, [h = std::move(waiting.handler), ec, e = std::move(event)]() mutable {
            std::move(h)(ec, std::move(e));
        });
    }

    void push(AgentEvent event) {
        std::optional<ReceiveHandler> handler;
        {
            std::lock_guard lock(mutex);
            if (receiver_gone) return;
            if (waiting) {
                handler = std::move(waiting);
                waiting.reset();
            } else {
                events.push_back(std::move(event));
                return;
            }
        }
        complete(std::move(*handler), {}, std::move(event));
    }

    void close_senders() {
        std::optional<ReceiveHandler> handler;
        {
            std::lock_guard lock(mutex);
            senders_gone = true;
            if (waiting && events.empty()) {
                handler = std::move(waiting);
                waiting.reset();
            }
        }
        if (handler) complete(std::move(*handler), {}, std::nullopt);
    }

    void close_receiver() {
        std::optional<ReceiveHandler> handler;
        {
            std::lock_guard lock(mutex);
            receiver_gone = true;
            events.clear();
            if (waiting) {
                handler = std::move(waiting);
                waiting.reset();
            }
        }
        if (handler) complete(std::move(*handler), asio::error::operation_aborted, std::nullopt);
    }

    void start_receive(ReceiveHandler handler) {
        std::optional<AgentEvent> ready;
        {
            std::lock_guard lock(mutex);
            if (!events.empty()) {
                ready = std::move(events.front());
                events.pop_front();
            } else if (!senders_gone) {
                auto slot = asio::get_associated_cancellation_slot(handler.handler);
                if (slot.is_connected()) {
                    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
                        if (auto self = weak.lock()) self->cancel_wait();
                    });
                }
                waiting = std::move(handler);
                return;
            }
        }
        complete(std::move(handler), {}, std::move(ready));
    }

    void cancel_wait() {
        std::optional<ReceiveHandler> handler;
        {
            std::lock_guard lock(mutex);
            if (!waiting) return;
            handler = std::move(waiting);
            waiting.reset();
        }
        complete(std::move(*handler), asio::error::operation_aborted, std::nullopt);
    }
};

// Owned by every copy of a sender; its end is the end of all senders.
struct SenderSide {
    std::shared_ptr<EventQueue> queue;
    ~SenderSide() { queue->close_senders(); }
};

// A named type, held in a named variable: g++ 12 mishandles lambda temporaries as co_await operands.
struct ReceiveInitiation {
    std::shared_ptr<EventQueue> queue;
    template <class Handler>
    void operator()(Handler handler) {
        auto executor = asio::get_associated_executor(handler);
        queue->start_receive(
            ReceiveHandler{ErasedHandler(std::move(handler)), asio::any_io_executor(executor)});
    }
};

}  // namespace detail

void EventSender::send(AgentEvent event) const {
    if (side_) side_->queue->push(std::move(event));
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        if (queue_) queue_->close_receiver();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

EventReceiver::~EventReceiver() {
    if (queue_) queue_->close_receiver();
}

std::optional<AgentEvent> EventReceiver::try_receive() {
    if (!queue_) return std::nullopt;
    std::lock_guard lock(queue_->mutex);
    if (queue_->events.empty()) return std::nullopt;
    AgentEvent e = std::move(queue_->events.front());
    queue_->events.pop_front();
    return e;
}

asio::awaitable<std::optional<AgentEvent>> EventReceiver::receive() {
    if (!queue_) co_return std::nullopt;
    detail::ReceiveInitiation initiation{queue_};
    std::optional<AgentEvent> event =
        co_await asio::async_initiate<decltype(asio::use_awaitable), detail::ReceiveSignature>(
            std::move(initiation), asio::use_awaitable);
    co_return event;
}

EventChannel new_event_channel() {
    auto queue = std::make_shared<detail::EventQueue>();
    EventChannel channel;
    auto side = std::make_shared<detail::SenderSide>();
    side->queue = queue;
    channel.sender.side_ = std::move(side);
    channel.receiver.queue_ = queue;
    return channel;
}

}  // namespace vqn::agent
