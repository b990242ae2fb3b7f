// Reads the embedded index of the standard once.
#include "vqn-compliance/index.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "core/fatal.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/strict_json.hpp"
#include "documents.hpp"

namespace vqn::compliance {
namespace sj = nalvo::core::strict_json;
namespace record = nalvo::core::json_record;
using nalvo::core::Result;

namespace {

using record::field;
using record::optional_field;

// Turns the embedded JSON index into an Index and serves lookups by level. parse_index parses the
// text under kDocumentLimits and hands the root to read_index, which descends through the level,
// domain and clause readers; an error at either stage comes back in the Result. load_index does
// this once for the embedded bytes and ends in fatal when they don't parse. The rest searches the
// resulting map by level number.
[[nodiscard]] Result<Domain> read_domain(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, Domain>, 3> kFields{
        field<&Domain::no, &sj::read_string>("no"),
        field<&Domain::key, &sj::read_string>("key"),
        field<&Domain::title, &sj::read_string>("title"),
    };
    return sj::read_record(v, "struct Domain with 3 elements", kFields);
}

[[nodiscard]] Result<Clause> read_clause(const sj::Value& v) {
    // The label text is written by hand and isn't checked against the array, so a new field means
    // changing the array size and both label words together.
    static constexpr std::array<record::Field<sj::Value, Clause>, 3> kFields{
        field<&Clause::id, &sj::read_string>("id"),
        optional_field<&Clause::domain, &sj::read_string_or_null>("domain"),
        field<&Clause::title, &sj::read_string>("title"),
    };
    return sj::read_record(v, "struct Clause with 3 elements", kFields);
}

[[nodiscard]] Result<Level> read_level(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, Level>, 3> kFields{
        field<&Level::section, &sj::read_string>("section"),
        field<&Level::domains, &sj::read_array_of<Domain, &read_domain>>("domains"),
        field<&Level::clauses, &sj::read_array_of<Clause, &read_clause>>("clauses"),
    };
    return sj::read_record(v, "struct Level with 3 elements", kFields);
}

[[nodiscard]] Result<Index> read_index(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, Index>, 3> kFields{
        field<&Index::standard, &sj::read_string>("standard"),
        field<&Index::title, &sj::read_string>("title"),
        field<&Index::levels, &sj::read_map_of<Level, &read_level>>("levels"),
    };
    return sj::read_record(v, "struct Index with 3 elements", kFields);
}

}  // namespace

Result<Index> parse_index(std::string_view json_text) {
    auto doc = sj::parse(json_text, detail::kDocumentLimits);
    if (!doc) return std::unexpected(doc.error());
    return read_index(*doc);
}

std::string_view embedded_index_document() {
    return detail::index_document_bytes();
}

// The first call parses and later calls return the same object, so references and pointers into it
// stay usable between calls.
const Index& load_index() {
    static const Index index = [] {
        auto parsed = parse_index(detail::index_document_bytes());
        // The dereference below relies on fatal not returning.
        if (!parsed) {
            const std::string message =
                fmt::format("{} hỏng: {}", kIndexDocumentName, parsed.error().message);
            nalvo::core::log::error("vqn_compliance::index", "{}", message);
            nalvo::core::fatal(message);
        }
        return std::move(*parsed);
    }();
    return index;
}

// Keys are compared as plain decimal text: level 3 finds "3" but not "03". The pointer refers into
// the given index, which must outlive it.
const Level* index_level(const Index& index, unsigned level) {
    auto it = index.levels.find(std::to_string(level));
    return it == index.levels.end() ? nullptr : &it->second;
}

const Level* index_level(unsigned level) {
    return index_level(load_index(), level);
}

}  // namespace vqn::compliance
