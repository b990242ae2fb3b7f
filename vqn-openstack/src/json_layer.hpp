// Loose JSON reading for the service-mode code until the shared layer is in core: member look-up
// that never inserts, text and boolean readers, a parse that never throws, a dump that replaces.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vqn::openstack::json_layer {

inline const nlohmann::json& json_get(const nlohmann::json& value, std::string_view key) {
    static const nlohmann::json null_value;
    if (!value.is_object()) return null_value;
    auto it = value.find(key);
    return it == value.end() ? null_value : *it;
}

inline const std::string* json_text(const nlohmann::json& value) {
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

inline bool json_true(const nlohmann::json& value) {
    return value.is_boolean() && value.get<bool>();
}

inline std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline std::optional<nlohmann::json> parse_untrusted(std::string_view text) {
    nlohmann::json out = nlohmann::json::parse(text, nullptr, false);
    if (out.is_discarded()) return std::nullopt;
    return out;
}

}  // namespace vqn::openstack::json_layer
