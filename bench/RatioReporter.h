// A console reporter that also keeps each benchmark's time per iteration, so that a benchmark
// program can print ratios against its baseline once all have run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmira {

class TimeKeepingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark; otherwise its single run does.
        for (const auto& run : runs) {
            const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                FSeconds[name] = seconds, FMedian[name] = true;
            else if (run.run_type == Run::RT_Iteration && !FMedian[name])
                FSeconds[name] = seconds;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The seconds per iteration of the benchmark of that name, when it ran.
    std::optional<double> Seconds(const std::string& name) const {
        const auto found = FSeconds.find(name);
        if (found == FSeconds.end()) return std::nullopt;
        return found->second;
    }

private:
    std::map<std::string, double> FSeconds;
    std::map<std::string, bool> FMedian;
};

}  // namespace velmira
