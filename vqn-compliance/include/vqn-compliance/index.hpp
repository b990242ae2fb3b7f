// The compact index of the embedded standard: per level its section, domains and a flat list of
// requirements (id, domain key, title), used to resolve the control table's references.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vqn::compliance {

struct Domain {
    std::string no;
    std::string key;
    std::string title;
};

struct Clause {
    std::string id;
    std::optional<std::string> domain;  // null or absent: belongs to no domain key
    std::string title;
};

struct Level {
    std::string section;
    std::vector<Domain> domains;
    std::vector<Clause> clauses;
};

struct Index {
    std::string standard;
    std::string title;
    std::map<std::string, Level> levels;  // by level key, byte order
};

inline constexpr std::string_view kIndexDocumentName = "data/tcvn14423-index.json";

// Reads an index document with the strict JSON reader.
[[nodiscard]] nalvo::core::Result<Index> parse_index(std::string_view json_text);

// The process-wide Index from the embedded document, parsed once on first use; a broken document
// stops the process with "data/tcvn14423-index.json hỏng: ...".
const Index& load_index();

std::string_view embedded_index_document();

// The level stored under the decimal text of `level`; nullptr for any level the index lacks.
const Level* index_level(unsigned level);
const Level* index_level(const Index& index, unsigned level);

}  // namespace vqn::compliance
