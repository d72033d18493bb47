// Reading a Metrics object in tests: scrape it through its exposition (read
// strictly, so a format fault fails the test) and compare two scrapes.
#pragma once

#include "metrics/metrics.h"
#include "support/prom_text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace testsupport {

inline PromText Scrape(const metrics::Metrics& m) {
  std::string text;
  m.WriteExposition(text);
  PromText parsed = ParsePromText(text);
  for (const auto& e : parsed.errors) ADD_FAILURE() << e;
  return parsed;
}

// Every series that differs between two scrapes, with the difference. The
// process series (descriptors, memory, CPU) move on their own and are left
// out; build info never changes.
inline std::map<std::string, double> Changes(const PromText& before, const PromText& after) {
  std::map<std::string, double> out;
  for (const auto& [series, v] : after.samples) {
    if (series.starts_with("process_")) continue;
    double d = v - before.Value(series);
    if (d != 0) out[series] = d;
  }
  return out;
}

}  // namespace testsupport
