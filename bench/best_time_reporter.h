// The console reporter both benchmark programs print through: it also keeps,
// per benchmark, the fastest real time of one iteration over all
// repetitions, so the ratios a program prints at the end come from runs made
// side by side in the same process.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kestrune::bench {

class BestTimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find("/real_time"));
      name = name.substr(0, name.find("/repeats:"));
      const auto found = best_ns_.find(name);
      if (found == best_ns_.end() || ns < found->second) best_ns_[name] = ns;
    }
  }

 protected:
  // Nanoseconds per iteration of the benchmark registered as `name`, its
  // fastest repetition; 0 when it did not run.
  double Get(const std::string& name) const {
    const auto found = best_ns_.find(name);
    return found == best_ns_.end() ? 0.0 : found->second;
  }

  const std::map<std::string, double>& best_ns() const { return best_ns_; }

 private:
  std::map<std::string, double> best_ns_;
};

} // namespace kestrune::bench
