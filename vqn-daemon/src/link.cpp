// The session's outgoing queue and busy flag.
#include "link.hpp"

#include "core/json.hpp"

namespace vqn::daemon {

namespace asio = boost::asio;

json error_event(std::string_view message) {
    return json{{"message", message}, {"type", "error"}};
}

// ---- outbox ---------------------------------------------------------------------------------------

asio::awaitable<void> Outbox::push(const json& event) {
    // The text is made before the function returns, so the event need not outlive the wait.
    std::string frame;
    nalvo::core::dump_append(frame, event);
    return push_text(std::move(frame));
}

asio::awaitable<void> Outbox::push_text(std::string frame) {
    // The result is dropped: pushing to a closed outbox is no error.
    auto pushing = events_.push(std::move(frame));
    (void)co_await std::move(pushing);
}

void Outbox::close() {
    events_.close();
}

void Outbox::going_away() {
    // Set before closing, so a writer woken by the close already sees the flag.
    going_away_.store(true);
    events_.close();
}

bool Outbox::is_going_away() const {
    return going_away_.load();
}

asio::awaitable<std::optional<std::string>> Outbox::pop() {
    return events_.pop();
}

// ---- busy -----------------------------------------------------------------------------------------

std::optional<std::uint64_t> Busy::try_enter() {
    // Word 6 (generation 3, free) becomes 7 and 3 is returned; a busy word is unchanged.
    const std::uint64_t before = word_.fetch_or(1);
    if (before & 1) return std::nullopt;
    return before >> 1;
}

// leave(3) turns 7 into 8, generation 4 and free. After a reset the word is no longer 7, so
// nothing happens.
void Busy::leave(std::uint64_t generation) {
    std::uint64_t expected = (generation << 1) | 1;
    (void)word_.compare_exchange_strong(expected, (generation + 1) << 1);
}

void Busy::reset() {
    std::uint64_t current = word_.load();
    // A failed exchange reloads current, so the next generation is computed from the latest word.
    while (!word_.compare_exchange_weak(current, ((current >> 1) + 1) << 1)) {
    }
}

bool Busy::busy() const {
    return (word_.load() & 1) != 0;
}

}  // namespace vqn::daemon
