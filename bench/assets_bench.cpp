// Serving an HTML page from the embedded tables (decompress, policy) against its floor, a one-shot
// BrotliDecoderDecompress of the same stream into a fresh buffer of the page's size; also the same
// page read from disk. Ends with the ratio of each page in paired rounds (goal: at most 1.3x).
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <fstream>
#include <sstream>

#include "paired_rounds.hpp"
#include "platform/identity.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"

const nalvo::shell::AssetTables& nalvo_embedded_assets();

namespace {

constexpr const char* kPages[] = {"/index.html", "/login.html"};

const nalvo::shell::AssetRequestConfig& config() {
    static const nalvo::shell::AssetRequestConfig c{
        nalvo::platform::kAppOrigin, nalvo::shell::kContentSecurityPolicy, {"style-src"}};
    return c;
}

// The floor: the page's stream decompressed in one call into a buffer of exactly its size.
struct Floor {
    const nalvo::shell::AssetEntry* entry = nullptr;
    std::size_t size = 0;

    explicit Floor(std::string_view key) {
        for (const auto& e : nalvo_embedded_assets().assets)
            if (e.key == key) entry = &e;
        if (entry) size = nalvo::shell::asset_bytes(nalvo_embedded_assets(), key).value_or("").size();
    }
    std::string operator()() const {
        std::string out(size, '\0');
        std::size_t decoded = out.size();
        if (BrotliDecoderDecompress(entry->stream_size, entry->stream, &decoded,
                                    reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
            out.clear();
        return out;
    }
};

void BM_GetAsset(benchmark::State& state) {
    const std::string uri = std::string("nalvo://app") + kPages[state.range(0)];
    for (auto _ : state) {
        auto asset = nalvo::shell::get_asset(nalvo_embedded_assets(), config(), uri);
        benchmark::DoNotOptimize(asset);
    }
    state.SetLabel(kPages[state.range(0)]);
}
BENCHMARK(BM_GetAsset)->DenseRange(0, 1);

void BM_BrotliDecompressFloor(benchmark::State& state) {
    const Floor floor(kPages[state.range(0)]);
    for (auto _ : state) {
        auto bytes = floor();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetLabel(kPages[state.range(0)]);
}
BENCHMARK(BM_BrotliDecompressFloor)->DenseRange(0, 1);

void BM_ReadIndexFromDisk(benchmark::State& state) {
    const std::string path = std::string(NALVO_SOURCE_DIR) + "/web/index.html";
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        std::string bytes = s.str();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadIndexFromDisk);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* page : kPages) {
        const std::string uri = std::string("nalvo://app") + page;
        const Floor floor(page);
        const auto rounds = nalvo::bench::time_paired(
            [&] {
                benchmark::DoNotOptimize(nalvo::shell::get_asset(nalvo_embedded_assets(), config(), uri));
            },
            [&] { benchmark::DoNotOptimize(floor()); }, 15, 20000);
        nalvo::bench::print_paired(std::string("get_asset ") + page + " vs BrotliDecoderDecompress", rounds,
                                   "us", 1000, "<= 1.3x");
    }
    return 0;
}
