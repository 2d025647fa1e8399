#pragma once
// What the comparison benchmarks share: running the benchmarks the command line selects, and
// the ratio of two recorded figures, printed after the run.
#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>

namespace qxr::bench {

/// Runs the benchmarks the command line selects; false on an argument the library does not
/// know (it has named it).
inline bool RunBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

/// figures[a] / figures[b], when both were recorded (a comparison whose side did not run, or
/// was filtered out, is not printed).
inline std::optional<double> Ratio(const std::map<std::string, double>& figures,
                                   const std::string& a, const std::string& b) {
    const auto x = figures.find(a), y = figures.find(b);
    if (x == figures.end() || y == figures.end()) return std::nullopt;
    return x->second / y->second;
}

}  // namespace qxr::bench
