#pragma once
// Figures of repeated benchmark runs: percentiles of samples, and the
// "min / median / max" column of a few runs.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace ombrel::bench {

inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5))];
}

inline std::string spread(std::vector<double> values) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  char text[96];
  std::snprintf(text, sizeof text, "%6.1f / %6.1f / %6.1f", values.front(), values[values.size() / 2], values.back());
  return text;
}

}  // namespace ombrel::bench
