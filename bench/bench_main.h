// The start that the benchmark programs of a key directory share.
#pragma once

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

namespace bench {

// `--print_key_dir` alone prints the key directory built into the program
// (for the bench script) and ends it; otherwise Google Benchmark takes its
// options. The program's exit status when it ends here, or -1 to go on.
inline int gbench_start(int *argc, char **argv, const char *key_dir)
{
    if (*argc == 2 && strcmp(argv[1], "--print_key_dir") == 0) {
        puts(key_dir);
        return 0;
    }
    benchmark::Initialize(argc, argv);
    return benchmark::ReportUnrecognizedArguments(*argc, argv) ? 1 : -1;
}

} // namespace bench
