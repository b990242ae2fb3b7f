// Reads the embedded index of the standard once.
#include "vqn-compliance/index.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "core/fatal.hpp"
#include "core/log.hpp"
#include "documents.hpp"
#include "reader.hpp"

namespace vqn::compliance {
namespace sj = nalvo::core::strict_json;
using nalvo::core::Result;

namespace {

Result<Domain> read_domain(const sj::Value& v) {
    auto f = sj::record_fields(v, "struct Domain with 3 elements", {{"no"}, {"key"}, {"title"}});
    if (!f) return std::unexpected(f.error());
    Domain d;
    READ_FIELD(d.no, "no", sj::read_string(*(*f)[0]));
    READ_FIELD(d.key, "key", sj::read_string(*(*f)[1]));
    READ_FIELD(d.title, "title", sj::read_string(*(*f)[2]));
    return d;
}

Result<Clause> read_clause(const sj::Value& v) {
    auto f = sj::record_fields(v, "struct Clause with 3 elements", {{"id"}, {"domain", false}, {"title"}});
    if (!f) return std::unexpected(f.error());
    Clause c;
    READ_FIELD(c.id, "id", sj::read_string(*(*f)[0]));
    READ_FIELD(c.domain, "domain", sj::read_optional_string((*f)[1]));
    READ_FIELD(c.title, "title", sj::read_string(*(*f)[2]));
    return c;
}

Result<Level> read_level(const sj::Value& v) {
    auto f = sj::record_fields(v, "struct Level with 3 elements", {{"section"}, {"domains"}, {"clauses"}});
    if (!f) return std::unexpected(f.error());
    Level l;
    READ_FIELD(l.section, "section", sj::read_string(*(*f)[0]));
    READ_FIELD(l.domains, "domains", sj::read_array<Domain>(*(*f)[1], read_domain));
    READ_FIELD(l.clauses, "clauses", sj::read_array<Clause>(*(*f)[2], read_clause));
    return l;
}

Result<Index> read_index(const sj::Value& v) {
    auto f = sj::record_fields(v, "struct Index with 3 elements", {{"standard"}, {"title"}, {"levels"}});
    if (!f) return std::unexpected(f.error());
    Index ix;
    READ_FIELD(ix.standard, "standard", sj::read_string(*(*f)[0]));
    READ_FIELD(ix.title, "title", sj::read_string(*(*f)[1]));
    READ_FIELD(ix.levels, "levels", sj::read_map<Level>(*(*f)[2], read_level));
    return ix;
}

}  // namespace

Result<Index> parse_index(std::string_view json_text) {
    auto doc = sj::parse(json_text);
    if (!doc) return std::unexpected(doc.error());
    return read_index(*doc);
}

std::string_view embedded_index_document() {
    return detail::index_document_bytes();
}

const Index& load_index() {
    static const Index index = [] {
        auto parsed = parse_index(detail::index_document_bytes());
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

const Level* index_level(const Index& index, unsigned level) {
    auto it = index.levels.find(std::to_string(level));
    return it == index.levels.end() ? nullptr : &it->second;
}

const Level* index_level(unsigned level) {
    return index_level(load_index(), level);
}

}  // namespace vqn::compliance
