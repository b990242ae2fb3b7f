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

// In front of the tree builder: passes on only what the filter keeps. A value left out, or the
// inside of a shell, is still read and checked by the parser; only its events go nowhere.
class KeepingFront {
public:
    using Json = nlohmann::json;

    KeepingFront(TreeBuilder& builder, const KeepFilter& keep) : builder_(builder), keep_(keep) {}

    bool null() {
        return scalar([&] { return builder_.null(); });
    }
    bool boolean(bool v) {
        return scalar([&] { return builder_.boolean(v); });
    }
    bool number_integer(Json::number_integer_t v) {
        return scalar([&] { return builder_.number_integer(v); });
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        return scalar([&] { return builder_.number_unsigned(v); });
    }
    bool number_float(Json::number_float_t v, const Json::string_t& text) {
        return scalar([&] { return builder_.number_float(v, text); });
    }
    bool string(Json::string_t& v) {
        return scalar([&] { return builder_.string(v); });
    }
    bool binary(Json::binary_t&) { return false; }  // JSON text has none
    bool key(Json::string_t& k) {
        if (skipped_ > 0) return true;
        // The decision is taken at the name: a member left out never reaches the builder.
        path_.emplace_back(k);
        member_ = keep_(path_);
        member_step_ = std::move(path_.back());
        path_.pop_back();
        return member_ == Keep::None || builder_.key(k);
    }
    bool start_object(std::size_t n) {
        return open(false, [&] { return builder_.start_object(n); });
    }
    bool end_object() {
        return close([&] { return builder_.end_object(); });
    }
    bool start_array(std::size_t n) {
        return open(true, [&] { return builder_.start_array(n); });
    }
    bool end_array() {
        return close([&] { return builder_.end_array(); });
    }
    bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& ex) {
        return builder_.parse_error(at, token, ex);
    }

private:
    struct Level {
        bool array = false;
        std::size_t next_index = 0;
    };

    // The way of the value that begins now, and the step it is reached by.
    Keep decide(PathStep& step) {
        if (levels_.empty()) return Keep::Open;  // the top-level value
        Level& top = levels_.back();
        if (!top.array) {
            step = std::move(member_step_);
            return member_;
        }
        path_.emplace_back(top.next_index++);
        const Keep way = keep_(path_);
        step = std::move(path_.back());
        path_.pop_back();
        return way;
    }

    template <class Pass>
    bool scalar(Pass pass) {
        if (skipped_ > 0) return true;
        PathStep step;
        return decide(step) == Keep::None || pass();
    }

    template <class Pass>
    bool open(bool array, Pass pass) {
        if (skipped_ > 0) {
            ++skipped_;
            return true;
        }
        PathStep step;
        const Keep way = decide(step);
        if (way == Keep::None) {
            skipped_ = 1;
            shell_ = false;
            return true;
        }
        if (!pass()) return false;
        if (way == Keep::Shell) {
            skipped_ = 1;
            shell_ = true;
            return true;
        }
        if (!levels_.empty()) path_.push_back(std::move(step));
        levels_.push_back(Level{array, 0});
        return true;
    }

    template <class Pass>
    bool close(Pass pass) {
        if (skipped_ > 0) return --skipped_ > 0 || !shell_ || pass();
        levels_.pop_back();
        if (!levels_.empty()) path_.pop_back();
        return pass();
    }

    TreeBuilder& builder_;
    const KeepFilter& keep_;
    std::vector<Level> levels_;   // the containers opened, the top-level one first
    std::vector<PathStep> path_;  // the steps to the innermost of them
    std::size_t skipped_ = 0;     // containers open inside a value left out or a shell
    bool shell_ = false;          // the outermost of those is a shell, opened in the builder
    Keep member_ = Keep::Open;    // the way of the value after the last name
    PathStep member_step_;
};

std::string quote_short(std::string_view s) {
    constexpr std::size_t kShown = 40;
    std::string shown(s.substr(0, kShown));
    std::string out = dump(nlohmann::json(shown));
    if (s.size() > kShown) out.insert(out.size() - 1, "...");
    return out;
}

}  // namespace

namespace {

// One parse into the tree by nlohmann's parser, through the keeping front when there is a filter.
Result<Value> build_tree_by_nlohmann(std::string_view text, const JsonLimits& limits,
                                     const KeepFilter* keep) {
    const char* reached = text.data();
    TreeBuilder builder(text.data(), &reached);
    std::optional<JsonError> fault;
    if (keep) {
        KeepingFront front(builder, *keep);
        fault = json_detail::run_sax_counting<nlohmann::json>(text, limits, front, &reached);
    } else {
        fault = json_detail::run_sax_counting<nlohmann::json>(text, limits, builder, &reached);
    }
    if (fault) {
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

// One parse into the tree, through the keeping front when there is a filter.
Result<Value> build_tree(std::string_view text, const JsonLimits& limits, const KeepFilter* keep) {
    {
        // Most texts are well-formed: the fast reader builds them; what it declines is parsed again
        // by nlohmann's parser, whose answers and fault texts are the reader's.
        const char* reached = text.data();
        TreeBuilder builder(text.data(), &reached);
        bool read = false;
        if (keep) {
            KeepingFront front(builder, *keep);
            read = json_detail::run_fast_counting<nlohmann::json>(text, limits, front, &reached);
        } else {
            read = json_detail::run_fast_counting<nlohmann::json>(text, limits, builder, &reached);
        }
        if (read) return builder.finish();
    }
    return build_tree_by_nlohmann(text, limits, keep);
}

}  // namespace

Result<Value> parse(std::string_view text, const JsonLimits& limits) {
    return build_tree(text, limits, nullptr);
}

Result<Value> parse_kept(std::string_view text, const KeepFilter& keep, const JsonLimits& limits) {
    return build_tree(text, limits, &keep);
}

Result<Value> parse_by_nlohmann_for_test(std::string_view text, const KeepFilter* keep,
                                         const JsonLimits& limits) {
    return build_tree_by_nlohmann(text, limits, keep);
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
