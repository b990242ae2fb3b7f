// The process-wide slot of the application data directory: empty until the setup step records the
// directory, read by the session code for its kept-session marker. It has a lock of its own, held
// only while the value is replaced or copied out.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

namespace nalvo::shell {

class AppDataDirSlot {
public:
    void set(std::optional<std::filesystem::path> dir);
    std::optional<std::filesystem::path> get() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> dir_;
};

AppDataDirSlot& app_data_dir_slot();

}  // namespace nalvo::shell
