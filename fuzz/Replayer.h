// The plain replayer that each fuzz target becomes when built with VELMIRA_FUZZ_REPLAYER and
// without -fsanitize=fuzzer: it runs the target's entry once for each file named on its command
// line (crash files, the seed corpus), so they can be replayed where there is no libFuzzer.
// Included last by each target.
#pragma once

#ifdef VELMIRA_FUZZ_REPLAYER
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot open %s\n", argv[i]);
            return 1;
        }
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(data.data(), data.size());
        std::printf("%s: done\n", argv[i]);
    }
    return 0;
}
#endif
