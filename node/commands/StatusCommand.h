// `ferrolin-node status`: a short human summary of a running node, read from its metrics port
// (found in the node's settings, or given with --metrics): uptime, sessions and their client
// versions and provinces, tasks a second, sign-ins, refusals, pushes, the clients' upgrades (the
// rollout), database (with its link errors) and cluster (with each node's connections).
//
// Any thread; blocks for a little over a second (two scrapes, a second apart, give the rates).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ferrolin {

// One sample line of Prometheus's text format: its name, its label text (between the braces, as
// written) and its value.
struct TMetricSample {
  std::string Name;
  std::string Labels;
  double Value = 0;
};

// The samples of exposition text; lines that do not read as samples are left out.
std::vector<TMetricSample> ParseExposition(std::string_view text);

// The sum of the samples named `name` whose label text contains `label` (any, when empty).
double SumOf(const std::vector<TMetricSample>& samples, std::string_view name,
             std::string_view label = {});

// GETs `path` from `address`:`port` within `timeout`. Returns an error text, or empty with the
// status code and body.
std::string HttpGet(const std::string& address, int port, const std::string& path,
                    std::chrono::milliseconds timeout, int& status, std::string& body);

// The summary of two scrapes taken `seconds` apart.
std::string FormatStatus(const std::vector<TMetricSample>& before,
                         const std::vector<TMetricSample>& after, double seconds, bool ready);

// The whole subcommand: `args` after "status". Returns the exit code.
int RunStatusCommand(const std::vector<std::string>& args);

}  // namespace ferrolin
