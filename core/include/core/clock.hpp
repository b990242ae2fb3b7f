// The time source of code that judges expiry, in whole Unix seconds: the system clock in the
// program, a clock the test moves by hand in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace nalvo::core {

class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual std::uint64_t unix_secs() const = 0;
};

// The system clock (seconds before 1970 read as 0).
[[nodiscard]] std::shared_ptr<const Clock> system_clock();

// The system clock in whole milliseconds since the Unix epoch, rounded down; a clock set before the
// epoch reads 0.
[[nodiscard]] std::uint64_t now_unix_ms();

// A wall clock in milliseconds, for times that are stored (when a setting was confirmed, say): the
// program hands in now_unix_ms, tests a clock of their own.
using WallClockMs = std::function<std::uint64_t()>;

}  // namespace nalvo::core
