// The strict reader's tree as a generic value.
#include "json_tree.hpp"

namespace vqn::agent::detail {

namespace sj = nalvo::core::strict_json;

Result<json> to_json(const sj::Value& value) {
    // std::visit needs an overload for each kind of value and one common return type, which is why
    // even the plain cases that cannot fail return a Result.
    struct Visit {
        Result<json> operator()(std::nullptr_t) const { return json(); }
        Result<json> operator()(bool b) const { return json(b); }
        Result<json> operator()(std::int64_t i) const { return json(i); }
        // Kept apart from the signed case so that integers above the int64_t maximum stay exact.
        Result<json> operator()(std::uint64_t u) const { return json(u); }
        Result<json> operator()(const sj::Float& f) const { return json(f.value); }
        Result<json> operator()(const std::string& s) const { return json(s); }
        Result<json> operator()(const sj::Array& a) const {
            json out = json::array();
            for (const auto& v : a) {
                // Recurses once per nesting level; an error from any depth is returned unchanged
                // and the partly built array is dropped.
                auto item = to_json(v);
                if (!item) return item;
                out.push_back(std::move(*item));
            }
            return out;
        }
        Result<json> operator()(const sj::Object& o) const {
            json out = json::object();
            for (const auto& [key, v] : o) {
                // Must run before the assignment below, which would silently overwrite the earlier
                // value: {"a":1,"a":2} is refused instead of becoming {"a":2}.
                if (out.contains(key))
                    return nalvo::core::fail(nalvo::core::Code::InvalidInput,
                                             "duplicate field `" + key + "`");
                auto item = to_json(v);
                if (!item) return item;
                out[key] = std::move(*item);
            }
            return out;
        }
    };
    return std::visit(Visit{}, value.data);
}

}  // namespace vqn::agent::detail
