// The main that the Google Benchmark programs of a key directory share.
#pragma once

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

namespace bench {

// A Google Benchmark program of a key directory, in its parts.
struct gbench_program {
    const char *key_dir;    // the one built into the program
    bool (*set_up)();       // its fixtures and what it calls; false after saying why
    void (*register_all)(); // its context beside key_dir, and its benchmarks
    void (*tear_down)();    // after the run
};

// The program's main: `--print_key_dir` alone prints the key directory (for
// the bench script) and ends it; otherwise Google Benchmark takes its
// options, and the program is set up, its benchmarks registered and run,
// and it is torn down. The program's exit status.
inline int gbench_main(int argc, char **argv, const gbench_program &program)
{
    if (argc == 2 && strcmp(argv[1], "--print_key_dir") == 0) {
        puts(program.key_dir);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!program.set_up())
        return 1;
    benchmark::AddCustomContext("key_dir", program.key_dir);
    program.register_all();
    benchmark::RunSpecifiedBenchmarks();
    program.tear_down();
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
