// The declarative record reader: a record's fields as one table of keys, member pointers and value
// readers, read from a JSON object (by key) or array (by position) in each caller's own wording.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace nalvo::core::json_record {

// How a value type is walked. Defined here for nlohmann's values and in strict_json.hpp for the
// strict reader's tree.
template <class V>
struct ValueAccess;

template <class Json>
requires nlohmann::detail::is_basic_json<Json>::value struct ValueAccess<Json> {
    static bool is_object(const Json& v) { return v.is_object(); }
    static bool is_array(const Json& v) { return v.is_array(); }
    static std::size_t size(const Json& v) { return v.size(); }
    static const Json& element(const Json& v, std::size_t i) { return v[i]; }
    static const Json* find(const Json& v, std::string_view key) {
        auto it = v.find(key);
        return it == v.end() ? nullptr : &*it;
    }
    // Calls f(key, value) for each member in the value's own order while f returns true.
    template <class F>
    static void each_member(const Json& v, F&& f) {
        for (auto it = v.begin(); it != v.end(); ++it)
            if (!f(std::string_view(it.key()), *it)) return;
    }
};

// When the faults of a record are found, which decides the one that is reported.
enum class Order {
    // Members are read as the object lists them; a missing required field is reported after every
    // present one was read.
    Document,
    // Fields are taken in table order, each checked for presence and then read.
    Fields,
    // Every field is located first (a member given twice, then a missing field, is reported before
    // anything is read); the fields are then read in table order.
    LocateFirst,
};

// Whether a record may also come as an array of its fields in table order.
enum class Arrays {
    None,    // an array is not a record
    Exact,   // exactly one element per field
    Prefix,  // at most one per field; the missing tail must be optional fields
};

// One field: its key, whether it must be present, and how a present value is read into the record.
// An absent optional field leaves the member as the record's default made it.
template <class V, class T>
struct Field {
    std::string_view key;
    bool required = true;
    Result<void> (*read)(const V&, T&) = nullptr;
};

namespace detail {

template <class F>
struct reader_of;
template <class R, class V>
struct reader_of<R (*)(const V&)> {
    using value = V;
};
template <class R, class V>
struct reader_of<R (*)(const V&) noexcept> {
    using value = V;
};

template <class M>
struct member_of;
template <class C, class M>
struct member_of<M C::*> {
    using record = C;
};

template <auto Reader>
using value_of = typename reader_of<decltype(Reader)>::value;
template <auto Member>
using record_of = typename member_of<decltype(Member)>::record;

template <auto Member, auto Reader>
[[nodiscard]] Result<void> assign(const value_of<Reader>& value, record_of<Member>& out) {
    auto r = Reader(value);
    if (!r) return std::unexpected(std::move(r.error()));
    out.*Member = std::move(*r);
    return {};
}

}  // namespace detail

// A field read by `Reader` (a function `Result<X>(const V&)`) into `Member`, for example
//   field<&Header::name, &read_text>("name")
template <auto Member, auto Reader>
constexpr Field<detail::value_of<Reader>, detail::record_of<Member>> field(std::string_view key) {
    return {key, true, &detail::assign<Member, Reader>};
}
template <auto Member, auto Reader>
constexpr Field<detail::value_of<Reader>, detail::record_of<Member>> optional_field(std::string_view key) {
    return {key, false, &detail::assign<Member, Reader>};
}

namespace detail {

// The fault as the wording places it at the value it was found at, when the wording places faults.
template <class Wording, class V>
[[nodiscard]] Error placed(const Wording& wording, const V& where, Error fault) {
    if constexpr (requires { wording.place(where, std::move(fault)); }) {
        return wording.place(where, std::move(fault));
    } else {
        return fault;
    }
}

}  // namespace detail

// Reads one record of `fields` from `value`. `Wording` is the caller's policy: its order and array
// form (kOrder, kArrays) and the texts of its refusals, each a function returning an Error:
//   not_a_record(value, record)        neither an object nor (where allowed) an array
//   wrong_length(got, record, fields)  an array of the wrong length
//   missing(key), duplicate(key)       a required field absent; a field given twice (LocateFirst)
//   in_member(key, error)              a member's value refused by its reader
//   in_element(index, key, error)      an array element refused by its reader
// and optionally place(where, error), which every refusal passes through with the value it was
// found at: the record for a missing field or a wrong length, the second of a field given twice,
// the value a reader refused, the value that is no record. A wording that places its faults (at a
// line and column of its text, say) is handed in as `wording`; one of static functions need not be.
// `record` is the caller's name of the record, used only by the policy's texts.
template <class Wording, class V, class T, std::size_t N>
[[nodiscard]] Result<T> read_record(const V& value, std::string_view record,
                                    const std::array<Field<V, T>, N>& fields, const Wording& wording = {}) {
    using Access = ValueAccess<V>;
    auto refuse = [&wording](const V& where, Error fault) {
        return std::unexpected(detail::placed(wording, where, std::move(fault)));
    };
    T out{};
    if (Access::is_array(value) && Wording::kArrays != Arrays::None) {
        const std::size_t got = Access::size(value);
        if (got > N || (Wording::kArrays == Arrays::Exact && got != N))
            return refuse(value, wording.wrong_length(got, record, N));
        for (std::size_t i = 0; i < got; ++i) {
            const V& element = Access::element(value, i);
            if (auto r = fields[i].read(element, out); !r)
                return refuse(element, wording.in_element(i, fields[i].key, r.error()));
        }
        for (std::size_t i = got; i < N; ++i)
            if (fields[i].required) return refuse(value, wording.wrong_length(got, record, N));
        return out;
    }
    if (!Access::is_object(value)) return refuse(value, wording.not_a_record(value, record));

    if constexpr (Wording::kOrder == Order::Fields) {
        for (const auto& f : fields) {
            const V* member = Access::find(value, f.key);
            if (!member) {
                if (f.required) return refuse(value, wording.missing(f.key));
                continue;
            }
            if (auto r = f.read(*member, out); !r)
                return refuse(*member, wording.in_member(f.key, r.error()));
        }
        return out;
    } else if constexpr (Wording::kOrder == Order::Document) {
        std::array<bool, N> seen{};
        std::optional<Error> failure;
        Access::each_member(value, [&](std::string_view key, const V& member) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].key != key) continue;
                if (auto r = fields[i].read(member, out); !r) {
                    failure = detail::placed(wording, member, wording.in_member(fields[i].key, r.error()));
                    return false;
                }
                seen[i] = true;
                break;
            }
            return true;
        });
        if (failure) return std::unexpected(std::move(*failure));
        for (std::size_t i = 0; i < N; ++i)
            if (!seen[i] && fields[i].required) return refuse(value, wording.missing(fields[i].key));
        return out;
    } else {
        std::array<const V*, N> located{};
        std::optional<Error> failure;
        Access::each_member(value, [&](std::string_view key, const V& member) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].key != key) continue;
                if (located[i]) {
                    failure = detail::placed(wording, member, wording.duplicate(key));
                    return false;
                }
                located[i] = &member;
                break;
            }
            return true;
        });
        if (failure) return std::unexpected(std::move(*failure));
        for (std::size_t i = 0; i < N; ++i)
            if (!located[i] && fields[i].required) return refuse(value, wording.missing(fields[i].key));
        for (std::size_t i = 0; i < N; ++i) {
            if (!located[i]) continue;
            if (auto r = fields[i].read(*located[i], out); !r)
                return refuse(*located[i], wording.in_member(fields[i].key, r.error()));
        }
        return out;
    }
}

}  // namespace nalvo::core::json_record
