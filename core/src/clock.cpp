// The system clock.
#include "core/clock.hpp"

#include <chrono>

namespace nalvo::core {

namespace {

class SystemClock final : public Clock {
public:
    std::uint64_t unix_secs() const override {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
        // A system time before 1970 gives a negative count, which the cast would turn into a value
        // near 2^64; it reads as 0.
        return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
    }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
    // Built on the first call, which the language makes thread-safe, and shared by every caller
    // after that.
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

std::uint64_t now_unix_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace nalvo::core
