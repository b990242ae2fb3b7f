// Serving "/index.html" from the embedded tables (decompress + policy) against reading the same
// uncompressed file from disk.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "platform/identity.hpp"
#include "shell/app_context.hpp"
#include "shell/assets.hpp"

const nalvo::shell::AssetTables& nalvo_embedded_assets();

namespace {

void BM_GetAssetIndex(benchmark::State& state) {
    const nalvo::shell::AssetRequestConfig config{
        nalvo::platform::kAppOrigin, nalvo::shell::kContentSecurityPolicy, {"style-src"}};
    for (auto _ : state) {
        auto asset = nalvo::shell::get_asset(nalvo_embedded_assets(), config, "nalvo://app/index.html");
        benchmark::DoNotOptimize(asset);
    }
}
BENCHMARK(BM_GetAssetIndex);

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
