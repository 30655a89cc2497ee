#pragma once

#include <string>
#include <string_view>

#include "status/stats.h"

// The GET /metrics document: the run's counters and gauges in the Prometheus text format
// (version 0.0.4), every sample labelled shard="<source address>" and target="<target address>"
// (Stats::target), so that two copies of one source tell apart.
std::string renderMetrics(const Stats& stats, std::string_view shard);

// A label value as the text format writes it between double quotes. The address is made
// printable ASCII first (a line feed becomes \x0a, a backslash doubles), so the document stays
// valid UTF-8 whatever it holds; then backslash and double quote are escaped for the format.
std::string labelValue(std::string_view v);
