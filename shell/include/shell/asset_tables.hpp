// The read-only tables the asset embedder generates at build time: every file of the web folder as
// one brotli stream (identical files share a stream) with its size, the script hashes of every .js
// file, and the inline-script hashes of each HTML page. An HTML page is stored as the text it is
// served as: the embedder checks it once and replaces what is not UTF-8, so serving it never has
// to. Sorted by key, so a lookup is a binary search with no set-up at start and no allocation.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace nalvo::shell {

struct AssetEntry {
    std::string_view key;  // "/index.html", "/services/network/vpcs.html"
    const unsigned char* stream;
    std::size_t stream_size;
    std::size_t size;  // the bytes the stream decompresses to
};

struct PageHashes {
    std::string_view key;
    std::span<const std::string_view> hashes;  // "'sha256-…'" of each inline script, in page order
};

struct AssetTables {
    std::span<const AssetEntry> assets;               // sorted by key
    std::span<const std::string_view> global_hashes;  // one per script file, sorted by key
    std::span<const PageHashes> pages;                // sorted by key
    std::size_t distinct_streams = 0;
};

}  // namespace nalvo::shell
