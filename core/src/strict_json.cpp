// The strict JSON reader: nlohmann's SAX parser feeds a tree that keeps what the DOM would lose.
#include "core/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json_sax.hpp"

namespace nalvo::core::strict_json {
namespace {

// Builds the tree iteratively: every open array or object sits on `stack_`, so nesting depth never
// turns into recursion here; the depth guard in front of it bounds the stack.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    TreeBuilder(const char* base, const char** reached) : base_(base), reached_(reached) {}

    bool null() override { return put(Value{nullptr}); }
    bool boolean(bool v) override { return put(Value{v}); }
    bool number_integer(number_integer_t v) override { return put(Value{std::int64_t{v}}); }
    bool number_unsigned(number_unsigned_t v) override { return put(Value{std::uint64_t{v}}); }
    bool number_float(number_float_t v, const string_t& s) override { return put(Value{Float{v, s}}); }
    bool string(string_t& v) override { return put(Value{std::move(v)}); }
    bool binary(binary_t&) override { return false; }  // JSON text has none
    bool start_object(std::size_t) override { return open(Value{Object{}}); }
    bool key(string_t& k) override {
        keys_.push_back(std::move(k));
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value{Array{}}); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    [[nodiscard]] Result<Value> finish() {
        if (!root_) return fail(Code::InvalidInput, "empty document");
        return std::move(*root_);
    }

private:
    std::size_t offset() const { return static_cast<std::size_t>(*reached_ - base_); }

    // Places a finished value into the innermost open container, or makes it the root.
    bool put(Value v) {
        v.end = offset();
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Value& top = stack_.back();
        if (auto* obj = std::get_if<Object>(&top.data)) {
            obj->emplace_back(std::move(keys_.back()), std::move(v));
            keys_.pop_back();
        } else {
            std::get<Array>(top.data).push_back(std::move(v));
        }
        return true;
    }
    bool open(Value v) {
        stack_.push_back(std::move(v));
        return true;
    }
    bool close() {
        Value v = std::move(stack_.back());
        stack_.pop_back();
        return put(std::move(v));
    }

    const char* base_;
    const char** reached_;
    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    std::optional<Value> root_;
};

std::string quote_short(std::string_view s) {
    constexpr std::size_t kShown = 40;
    std::string shown(s.substr(0, kShown));
    std::string out = dump(nlohmann::json(shown));
    if (s.size() > kShown) out.insert(out.size() - 1, "...");
    return out;
}

}  // namespace

Result<Value> parse(std::string_view text, const JsonLimits& limits) {
    const char* reached = text.data();
    TreeBuilder builder(text.data(), &reached);
    if (auto fault = json_detail::run_sax_counting<nlohmann::json>(text, limits, builder, &reached)) {
        // nlohmann's own text begins with "[json.exception.parse_error.101] parse error at ...";
        // keep the part after the tag, which says what and where.
        std::string what = std::move(fault->message);
        if (fault->fault == JsonFault::Syntax) {
            if (auto cut = what.find("] "); cut != std::string::npos) what.erase(0, cut + 2);
        }
        return fail(Code::InvalidInput, std::move(what));
    }
    return builder.finish();
}

Position position_of(std::string_view text, std::size_t offset) {
    Position p;
    offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

std::string at_position(std::string_view text, std::size_t offset) {
    const Position p = position_of(text, offset);
    return fmt::format(" at line {} column {}", p.line, p.column);
}

std::string describe(const Value& v) {
    struct Visitor {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
        std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
        std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
        std::string operator()(const Float& f) const { return fmt::format("floating point `{}`", f.text); }
        std::string operator()(const std::string& s) const { return "string " + quote_short(s); }
        std::string operator()(const Array&) const { return "sequence"; }
        std::string operator()(const Object&) const { return "map"; }
    };
    return std::visit(Visitor{}, v.data);
}

Result<std::string> read_string(const Value& v) {
    if (const auto* s = v.as_string()) return *s;
    return fail(Code::InvalidInput, "invalid type: " + describe(v) + ", expected a string");
}

Result<std::optional<std::string>> read_optional_string(const Value* v) {
    if (v == nullptr) return std::optional<std::string>{};
    return read_string_or_null(*v);
}

Result<std::optional<std::string>> read_string_or_null(const Value& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (const auto* s = v.as_string()) return std::optional<std::string>{*s};
    return fail(Code::InvalidInput, "invalid type: " + describe(v) + ", expected a string or null");
}

Result<bool> read_bool(const Value& v) {
    if (const auto* b = std::get_if<bool>(&v.data)) return *b;
    return fail(Code::InvalidInput, "invalid type: " + describe(v) + ", expected a boolean");
}

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t hi, std::string_view type_name) {
    if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
        if (*u <= hi) return *u;
        return fail(Code::InvalidInput,
                    fmt::format("invalid value: integer `{}`, expected {}", *u, type_name));
    }
    if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
        if (*i >= 0 && static_cast<std::uint64_t>(*i) <= hi) return static_cast<std::uint64_t>(*i);
        return fail(Code::InvalidInput,
                    fmt::format("invalid value: integer `{}`, expected {}", *i, type_name));
    }
    return fail(Code::InvalidInput, fmt::format("invalid type: {}, expected {}", describe(v), type_name));
}

Result<std::int64_t> read_signed(const Value& v, std::int64_t lo, std::int64_t hi,
                                 std::string_view type_name) {
    if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
        if (*i >= lo && *i <= hi) return *i;
        return fail(Code::InvalidInput,
                    fmt::format("invalid value: integer `{}`, expected {}", *i, type_name));
    }
    if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
        if (hi >= 0 && *u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int64_t>(*u);
        return fail(Code::InvalidInput,
                    fmt::format("invalid value: integer `{}`, expected {}", *u, type_name));
    }
    return fail(Code::InvalidInput, fmt::format("invalid type: {}, expected {}", describe(v), type_name));
}

Result<std::vector<const Value*>> record_fields(const Value& v, std::string_view record_name,
                                                std::initializer_list<Field> fields) {
    std::vector<const Value*> out(fields.size(), nullptr);
    if (const Array* a = v.as_array()) {
        if (a->size() != fields.size())
            return fail(Code::InvalidInput,
                        fmt::format("invalid length {}, expected {}", a->size(), record_name));
        for (std::size_t i = 0; i < a->size(); ++i) out[i] = &(*a)[i];
        return out;
    }
    const Object* o = v.as_object();
    if (!o)
        return fail(Code::InvalidInput,
                    fmt::format("invalid type: {}, expected {}", describe(v), record_name));
    for (const auto& [key, value] : *o) {
        std::size_t i = 0;
        for (const Field& f : fields) {
            if (f.name == key) break;
            ++i;
        }
        if (i == fields.size()) continue;  // members the record does not name are ignored
        if (out[i] != nullptr) return fail(Code::InvalidInput, fmt::format("duplicate field `{}`", key));
        out[i] = &value;
    }
    std::size_t i = 0;
    for (const Field& f : fields) {
        if (f.required && out[i] == nullptr)
            return fail(Code::InvalidInput, fmt::format("missing field `{}`", f.name));
        ++i;
    }
    return out;
}

}  // namespace nalvo::core::strict_json
