// The Nalvo executable: everything happens in run().
#include "shell/asset_tables.hpp"
#include "shell/run.hpp"

const nalvo::shell::AssetTables& nalvo_embedded_assets();

int main() {
    nalvo::shell::run(nalvo_embedded_assets());
}
