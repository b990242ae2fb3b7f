// Shared state that commands reach by type, registered once at start-up in a fixed order.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "core/error.hpp"

namespace nalvo::platform {

class StateRegistry {
public:
    // Registers `value` under its type. A type registered twice keeps its first value and the call
    // returns false.
    template <class T>
    bool manage(std::shared_ptr<T> value, std::string type_name) {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_)
            if (e.type == std::type_index(typeid(T))) return false;
        entries_.push_back({std::type_index(typeid(T)), std::move(type_name), std::move(value)});
        return true;
    }

    // The value registered for T, or "state not managed for field " + T's name.
    template <class T>
    [[nodiscard]] core::Result<std::shared_ptr<T>> get(std::string_view type_name) const {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_)
            if (e.type == std::type_index(typeid(T))) return std::any_cast<std::shared_ptr<T>>(e.value);
        return core::fail("state not managed for field " + std::string(type_name));
    }

    // The registered type names, in registration order.
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : entries_) out.push_back(e.name);
        return out;
    }

private:
    struct Entry {
        std::type_index type;
        std::string name;
        std::any value;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace nalvo::platform
