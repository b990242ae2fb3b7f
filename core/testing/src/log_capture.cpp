// A spdlog sink that keeps the lines logged while a test runs, so the test can read them back.
#include "core/testing/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

namespace nalvo::testing {

// Copies log records into memory for as long as a LogCapture lives. Its constructor registers the
// sink at the given level, logging threads append through sink_it_, and the destructor unregisters
// it. Readers get copies, so they can go through them while logging continues. lines_mutex guards
// the vector on both sides, because lines() does not take base_sink's own mutex.
struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::vector<CapturedLine> lines;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Levels without a case below, such as critical, keep this value and are recorded as
        // Error.
        core::log::Level level = core::log::Level::Error;
        switch (msg.level) {
            case spdlog::level::trace:
                level = core::log::Level::Trace;
                break;
            case spdlog::level::debug:
                level = core::log::Level::Debug;
                break;
            case spdlog::level::info:
                level = core::log::Level::Info;
                break;
            case spdlog::level::warn:
                level = core::log::Level::Warn;
                break;
            default:
                break;
        }
        std::lock_guard lock(lines_mutex);
        // The name and payload are views into the record being logged, so both are copied.
        lines.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), level,
                         std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

LogCapture::LogCapture(core::log::Level level) : sink_(std::make_shared<Sink>()) {
    core::log::add_sink(sink_, level);
}

LogCapture::~LogCapture() {
    core::log::remove_sink(sink_);
}

std::vector<CapturedLine> LogCapture::lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
        // An empty target takes every line; any other must equal the logger name in full, so "net"
        // does not match "net.http".
        if (target.empty() || l.target == target) out.push_back(l.message);
    }
    return out;
}

}  // namespace nalvo::testing
