// Collects the log lines written while it lives, at the level it was given and above.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace nalvo::testing {

struct CapturedLine {
    std::string target;
    core::log::Level level;
    std::string message;
};

class LogCapture {
public:
    explicit LogCapture(core::log::Level level = core::log::Level::Debug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> lines() const;
    std::vector<std::string> messages(std::string_view target = {}) const;

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace nalvo::testing
