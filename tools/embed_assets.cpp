// Build-time asset embedder: walks the web folder, brotli-compresses each file (identical files
// share one stream), hashes every script file and every inline script of each HTML page for the
// content-security policy, and writes the tables as one C++ source file. HTML pages are taken as
// text once here (what is not UTF-8 becomes U+FFFD), so the stream, the hashes and what the shell
// serves are all that one text.
//
//   nalvo_embed_assets <web-folder> <output.cpp> <function-name>
#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return std::move(s).str();
}

std::string csp_hash(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    const std::string_view bytes(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH);
    return "'sha256-" + nalvo::core::codec::base64_encode(bytes) + "'";
}

std::string compress(const std::string& bytes) {
    size_t out_size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (out_size == 0) out_size = bytes.size() + 1024;
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(out_size);
    return out;
}

bool starts_with_ci(std::string_view s, size_t at, std::string_view word) {
    return at <= s.size() && nalvo::core::text::ascii_istarts_with(s.substr(at), word);
}

// True when the attribute text of an opening <script ...> tag carries a src attribute.
bool has_src_attribute(std::string_view attrs) {
    size_t i = 0;
    while (i < attrs.size()) {
        while (i < attrs.size() && (attrs[i] == ' ' || attrs[i] == '\t' || attrs[i] == '\n' ||
                                    attrs[i] == '\r' || attrs[i] == '\f' || attrs[i] == '/'))
            ++i;
        const size_t name_start = i;
        while (i < attrs.size() && attrs[i] != '=' && attrs[i] != ' ' && attrs[i] != '\t' &&
               attrs[i] != '\n' && attrs[i] != '\r' && attrs[i] != '\f' && attrs[i] != '/')
            ++i;
        std::string name;
        for (size_t k = name_start; k < i; ++k) name += nalvo::core::text::ascii_lower(attrs[k]);
        if (name == "src") return true;
        while (i < attrs.size() && (attrs[i] == ' ' || attrs[i] == '\t')) ++i;
        if (i < attrs.size() && attrs[i] == '=') {
            ++i;
            while (i < attrs.size() && (attrs[i] == ' ' || attrs[i] == '\t')) ++i;
            if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
                const char q = attrs[i++];
                while (i < attrs.size() && attrs[i] != q) ++i;
                ++i;
            } else {
                while (i < attrs.size() && attrs[i] != ' ' && attrs[i] != '\t' && attrs[i] != '>') ++i;
            }
        }
        if (i == name_start) ++i;
    }
    return false;
}

// The exact text of every inline script (no src attribute) between its opening and closing tags.
// HTML comments are skipped so that a commented-out script is not hashed.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < html.size()) {
        if (html.compare(i, 4, "<!--") == 0) {
            const size_t end = html.find("-->", i + 4);
            if (end == std::string::npos) break;
            i = end + 3;
            continue;
        }
        if (html[i] == '<' && starts_with_ci(html, i + 1, "script")) {
            const size_t after = i + 7;
            if (after < html.size() && (html[after] == '>' || html[after] == ' ' || html[after] == '\t' ||
                                        html[after] == '\n' || html[after] == '\r' || html[after] == '/')) {
                const size_t tag_end = html.find('>', after);
                if (tag_end == std::string::npos) break;
                const std::string_view attrs(html.data() + after, tag_end - after);
                size_t close = tag_end + 1;
                while (close < html.size() &&
                       !(html[close] == '<' && starts_with_ci(html, close + 1, "/script")))
                    ++close;
                if (!has_src_attribute(attrs)) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
                i = close;
                continue;
            }
        }
        ++i;
    }
    return out;
}

std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f || c == '?') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool has_extension(const std::string& key, std::string_view ext) {
    return key.size() >= ext.size() && key.compare(key.size() - ext.size(), ext.size(), ext) == 0;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc != 4) {
        std::cerr << "usage: nalvo_embed_assets <web-folder> <output.cpp> <function-name>\n";
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path output = argv[2];
    const std::string function = argv[3];

    std::map<std::string, fs::path> files;  // key -> path, sorted by key
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string key;
        for (const auto& part : fs::relative(entry.path(), root)) key += "/" + part.string();
        files.emplace(key, entry.path());
    }

    std::map<std::string, size_t> stream_of_content;  // file bytes -> stream index
    std::vector<std::string> streams;
    std::vector<size_t> stream_sizes;  // the bytes each stream holds
    std::vector<std::pair<std::string, size_t>> assets;
    std::vector<std::string> global_hashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    for (const auto& [key, path] : files) {
        const bool page = has_extension(key, ".html");
        const std::string bytes = page ? nalvo::core::unicode::to_valid_utf8(read_all(path)) : read_all(path);
        auto [it, inserted] = stream_of_content.emplace(bytes, streams.size());
        if (inserted) {
            streams.push_back(compress(bytes));
            stream_sizes.push_back(bytes.size());
        }
        assets.emplace_back(key, it->second);
        if (has_extension(key, ".js")) global_hashes.push_back(csp_hash(bytes));
        if (page) {
            std::vector<std::string> hashes;
            for (const auto& script : inline_scripts(bytes)) hashes.push_back(csp_hash(script));
            pages.emplace_back(key, std::move(hashes));
        }
    }

    std::ostringstream out;
    out << "// Generated by nalvo_embed_assets from the web folder; do not edit.\n"
        << "#include \"shell/asset_tables.hpp\"\n\nnamespace {\n\n";
    for (size_t s = 0; s < streams.size(); ++s) {
        out << "const unsigned char kStream" << s << "[] = {";
        for (size_t b = 0; b < streams[s].size(); ++b) {
            if (b % 24 == 0) out << "\n";
            out << static_cast<unsigned>(static_cast<unsigned char>(streams[s][b])) << ",";
        }
        out << "};\n";
    }
    out << "\nconst nalvo::shell::AssetEntry kAssets[] = {\n";
    for (const auto& [key, s] : assets)
        out << "    {" << cpp_string(key) << ", kStream" << s << ", sizeof kStream" << s << ", "
            << stream_sizes[s] << "},\n";
    out << "};\n\nconst std::string_view kGlobalHashes[] = {\n";
    for (const auto& h : global_hashes) out << "    " << cpp_string(h) << ",\n";
    if (global_hashes.empty()) out << "    \"\",\n";
    out << "};\n\n";
    for (size_t p = 0; p < pages.size(); ++p) {
        out << "const std::string_view kPage" << p << "[] = {";
        for (const auto& h : pages[p].second) out << cpp_string(h) << ", ";
        if (pages[p].second.empty()) out << "\"\"";
        out << "};\n";
    }
    out << "\nconst nalvo::shell::PageHashes kPages[] = {\n";
    for (size_t p = 0; p < pages.size(); ++p)
        out << "    {" << cpp_string(pages[p].first) << ", {kPage" << p << ", " << pages[p].second.size()
            << "}},\n";
    if (pages.empty()) out << "    {\"\", {}},\n";
    out << "};\n\n}  // namespace\n\n"
        << "const nalvo::shell::AssetTables& " << function << "() {\n"
        << "    static const nalvo::shell::AssetTables tables{\n"
        << "        {kAssets, " << assets.size() << "},\n"
        << "        {kGlobalHashes, " << global_hashes.size() << "},\n"
        << "        {kPages, " << pages.size() << "},\n"
        << "        " << streams.size() << "};\n"
        << "    return tables;\n}\n";

    // Write only when the text changed, so an unchanged web folder does not rebuild the shell.
    const std::string text = out.str();
    std::error_code ec;
    if (fs::exists(output, ec) && read_all(output) == text) return 0;
    std::ofstream(output, std::ios::binary) << text;
    return 0;
} catch (const std::exception& e) {
    std::cerr << "nalvo_embed_assets: " << e.what() << "\n";
    return 1;
}
