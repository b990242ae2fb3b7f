// The time source of code that judges expiry, in whole Unix seconds: the system clock in the
// program, a clock the test moves by hand in tests.
#pragma once

#include <cstdint>
#include <memory>

namespace nalvo::core {

class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual std::uint64_t unix_secs() const = 0;
};

// The system clock (seconds before 1970 read as 0).
[[nodiscard]] std::shared_ptr<const Clock> system_clock();

}  // namespace nalvo::core
