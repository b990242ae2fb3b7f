// The application data directory slot.
#include "shell/app_data_dir.hpp"

namespace nalvo::shell {

// Holds one optional directory for the whole process; set and get take the same mutex, and get
// hands out a copy.
void AppDataDirSlot::set(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(mutex_);
    dir_ = std::move(dir);
}

std::optional<std::filesystem::path> AppDataDirSlot::get() const {
    std::lock_guard lock(mutex_);
    return dir_;
}

AppDataDirSlot& app_data_dir_slot() {
    static AppDataDirSlot slot;
    return slot;
}

}  // namespace nalvo::shell
