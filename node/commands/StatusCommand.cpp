/*
 * Reports a running node's health from its metrics port. RunStatusCommand fetches /metrics twice,
 * one second apart, with HttpGet, turns each text body into samples with ParseExposition, and then
 * asks /readyz. FormatStatus sums samples by name and label text and takes rates from the
 * difference of the two scrapes over the measured interval. It lays out one aligned line per
 * topic. Once both scrapes succeed, the exit code follows readiness alone.
 */
#include "node/commands/StatusCommand.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "node/core/NodeSettings.h"
#include "platform/OwnedFd.h"

namespace ferrolin {
namespace {

// More than any scrape of a node; a peer that sends more is not a node.
constexpr std::size_t kMaxResponse = 16u << 20;

const char kUsage[] =
    "usage: ferrolin-node status [--data DIR] [--config FILE] [--metrics ADDRESS:PORT]\n"
    "reads the running node's metrics port, named by `metrics` in its settings or by --metrics\n"
    "exit status: 0 ready, 1 not ready or not reachable, 2 bad options or no metrics port\n";

// Counts whole seconds only. Days appear when non-zero, and hours when they or days are non-zero:
// 90061 gives "1d 1h 1m 1s", 3600 gives "1h 0m 0s", 59 gives "0m 59s".
std::string Duration(double seconds) {
  const auto total = static_cast<long long>(seconds);
  const long long days = total / 86400, hours = total % 86400 / 3600, minutes = total % 3600 / 60;
  std::string out;
  if (days > 0) out += std::to_string(days) + "d ";
  if (days > 0 || hours > 0) out += std::to_string(hours) + "h ";
  return out + std::to_string(minutes) + "m " + std::to_string(total % 60) + "s";
}

// Rounds to the nearest whole number, halves away from zero, so 2.5 prints 3.
std::string Count(double value) {
  return std::to_string(static_cast<long long>(std::llround(value)));
}

// One decimal place: 3.14159 prints "3.1".
std::string Rate(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The value of label `name` in a sample's label text.
std::string LabelValue(const std::string& labels, const std::string& name) {
  // Finds the first `name="` in the label text and returns everything up to the next quote: in
  // version="2.33",kind="x" the name "version" gives "2.33". An absent label gives empty; without
  // a closing quote the rest of the text comes back.
  const std::string key = name + "=\"";
  const std::size_t at = labels.find(key);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + key.size();
  return labels.substr(begin, labels.find('"', begin) - begin);
}

// "value: count" of each sample named `name`, by its label `label`, joined with ", ".
std::string ByLabel(const std::vector<TMetricSample>& samples, std::string_view name,
                    const std::string& label, const char* separator = ": ") {
  // Samples for version 2.33 at 5 and 2.34 at 3 give "2.33: 5, 2.34: 3", in the order the scrape
  // listed them; the cluster line passes " " as separator.
  std::string out;
  for (const TMetricSample& s : samples) {
    if (s.Name != name) continue;
    out += (out.empty() ? "" : ", ") + LabelValue(s.Labels, label) + separator + Count(s.Value);
  }
  return out;
}

// Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. Both
// limits apply to every later blocking send and recv on the socket.
bool SetTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

// Reads the Prometheus text format line by line and skips comments, lines with no name end, an
// unclosed label brace, or a value that from_chars cannot read whole. The name ends at the first
// '{' or space, and the labels run from that brace to the last '}'. Only the first word after that
// is the value, so x{a="b"} 4 gives name x, labels a="b" and value 4.
std::vector<TMetricSample> ParseExposition(std::string_view text) {
  std::vector<TMetricSample> samples;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without '\n' is still read; the remaining view then becomes empty.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    TMetricSample sample;
    const std::size_t nameEnd = line.find_first_of("{ ");
    if (nameEnd == std::string_view::npos) continue;
    sample.Name = std::string(line.substr(0, nameEnd));
    std::size_t valueAt = nameEnd;
    if (line[nameEnd] == '{') {
      const std::size_t close = line.rfind('}');
      if (close == std::string_view::npos || close < nameEnd) continue;
      sample.Labels = std::string(line.substr(nameEnd + 1, close - nameEnd - 1));
      valueAt = close + 1;
    }
    std::string_view value = line.substr(valueAt);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    value = value.substr(0, value.find(' '));  // a timestamp may follow
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), sample.Value);
    if (ec != std::errc() || ptr != value.data() + value.size()) continue;
    samples.push_back(std::move(sample));
  }
  return samples;
}

double SumOf(const std::vector<TMetricSample>& samples, std::string_view name,
             std::string_view label) {
  double sum = 0;
  for (const TMetricSample& s : samples) {
    // The label filter is a plain substring test on the label text, and an empty filter takes
    // every sample of the name: outcome="ok" at 10 plus outcome="failed" at 2 sum to 12, or to 2
    // with the filter outcome="failed".
    if (s.Name == name && (label.empty() || s.Labels.find(label) != std::string::npos)) {
      sum += s.Value;
    }
  }
  return sum;
}

// Returns an error text, or empty with the status code and body. The request asks the server to
// close, so the answer is read until end of stream.
std::string HttpGet(const std::string& address, int port, const std::string& path,
                    std::chrono::milliseconds timeout, int& status, std::string& body) {
  const std::string where = address + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    return "not an IPv4 address: " + address;
  }
  const TOwnedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // On Linux the send time-out bounds the connect as well.
  if (fd.Get() < 0 || !SetTimeouts(fd.Get(), timeout) ||
      connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return "cannot reach " + where + ": " + std::strerror(errno);
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + where + "\r\nConnection: close\r\n\r\n";
  // One send must take the whole request; a short send counts as a failure.
  if (send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "cannot send to " + where + ": " + std::strerror(errno);
  }
  std::string response;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(fd.Get(), buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "no answer from " + where + ": " + std::strerror(errno);
    response.append(buffer, static_cast<std::size_t>(n));
    // The size cap and the overall deadline are checked after each chunk, while a silent server is
    // cut off by the receive time-out of the single recv.
    if (response.size() > kMaxResponse) return "too long an answer from " + where;
    if (std::chrono::steady_clock::now() > deadline) return "too slow an answer from " + where;
  }
  const std::size_t headEnd = response.find("\r\n\r\n");
  // The length check ensures the status digits exist before atoi reads from offset 9: in "HTTP/1.1
  // 200 OK" that offset is the '2' of 200.
  if (!response.starts_with("HTTP/1.") || response.size() < 12 || headEnd == std::string::npos) {
    return "not an HTTP answer from " + where;
  }
  status = std::atoi(response.c_str() + 9);
  // The body is everything after the first blank line, taken as it arrived.
  body = response.substr(headEnd + 4);
  return {};
}

std::string FormatStatus(const std::vector<TMetricSample>& before,
                         const std::vector<TMetricSample>& after, double seconds, bool ready) {
  // Per-second change between the scrapes: a counter that grew from 40 to 46 over 1.2 s gives
  // 5.0/s.
  const auto rate = [&](std::string_view name, std::string_view label = {}) {
    return (SumOf(after, name, label) - SumOf(before, name, label)) / seconds;
  };
  // Wall-clock time is used for uptime, unlike the steady clock of the rate interval, because it
  // is compared with the node's start time counted from the epoch.
  const double started = SumOf(after, "ferrolin_node_start_time_seconds");
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string versions = ByLabel(after, "ferrolin_node_client_versions", "version");
  const std::string provinces = ByLabel(after, "ferrolin_node_client_provinces", "province");
  std::string reached;
  // Each upgraded version adds "version: count" behind a "; reached " prefix on the upgrades line,
  // e.g. "; reached 2.33: 40, 2.34: 7".
  for (const TMetricSample& s : after) {
    if (s.Name != "ferrolin_node_upgraded_versions_total") continue;
    reached += (reached.empty() ? "; reached " : ", ") + LabelValue(s.Labels, "version") + ": " +
               Count(s.Value);
  }
  std::string database;
  // With several database_up samples, the last one read wins.
  for (const TMetricSample& s : after) {
    if (s.Name != "ferrolin_node_database_up") continue;
    database = LabelValue(s.Labels, "kind") + (s.Value > 0 ? ", reachable" : ", NOT reachable");
  }
  const double lastError = SumOf(after, "ferrolin_node_database_last_error_timestamp_seconds");
  // The error count and age show only when a positive last-error time is exported; the age is
  // clamped at 0 for a time ahead of this clock.
  if (!database.empty() && lastError > 0) {
    database += "; " + Count(SumOf(after, "ferrolin_node_database_errors_total")) +
                " link errors, the last " + Duration(std::max(now - lastError, 0.0)) + " ago";
  }
  std::string out;
  // Pads each topic name to 12 columns so the texts line up; every name passed here is shorter
  // than that.
  const auto line = [&out](const char* what, const std::string& text) {
    out += what;
    out.append(12 - std::strlen(what), ' ');
    out += text + "\n";
  };
  line("state", ready ? "ready" : "NOT ready");
  line("uptime", Duration(now - started));
  line("sessions",
       Count(SumOf(after, "ferrolin_node_sessions", "state=\"signed_in\"")) + " signed in, " +
           Count(SumOf(after, "ferrolin_node_sessions", "state=\"connected\"")) + " not signed in");
  line("versions", versions.empty() ? "none" : versions);
  line("provinces", provinces.empty() ? "none" : provinces);
  line("tasks", Rate(rate("ferrolin_node_tasks_total")) + "/s, " +
                    Rate(rate("ferrolin_node_tasks_total", "outcome=\"failed\"")) + "/s failed; " +
                    Count(SumOf(after, "ferrolin_node_tasks_total")) + " since start");
  line("sign-ins", Count(SumOf(after, "ferrolin_node_sign_ins_total", "result=\"ok\"")) + " ok, " +
                       Count(SumOf(after, "ferrolin_node_sign_ins_total", "result=\"failed\"")) +
                       " failed, " +
                       Count(SumOf(after, "ferrolin_node_sign_ins_total", "result=\"throttled\"")) +
                       " throttled");
  std::string refusals;
  // Each refusal reason is counted on its own since start, while the rate covers all reasons
  // together.
  for (const char* reason : {"allowlist", "caps", "rights", "throttle"}) {
    const std::string label = std::string("reason=\"") + reason + "\"";
    refusals += (refusals.empty() ? "" : ", ") + std::string(reason) + " " +
                Count(SumOf(after, "ferrolin_node_refusals_total", label));
  }
  line("refusals", Rate(rate("ferrolin_node_refusals_total")) + "/s; since start: " + refusals);
  line("pushes", Count(SumOf(after, "ferrolin_node_pushes_total")) + " notices to " +
                     Count(SumOf(after, "ferrolin_node_push_deliveries_total")) + " connections");
  line("upgrades",
       Count(SumOf(after, "ferrolin_node_upgrade_rows_total", "result=\"success\"")) +
           " succeeded, " +
           Count(SumOf(after, "ferrolin_node_upgrade_rows_total", "result=\"failure\"")) +
           " failed" + reached);
  line("database", database.empty() ? "unknown" : database);
  bool clustered = false;
  // A cluster is assumed whenever the node-count metric exists, even at 0; the loads use a space
  // separator, giving "n1 12, n2 9".
  for (const TMetricSample& s : after) clustered |= s.Name == "ferrolin_node_cluster_nodes";
  const std::string loads = ByLabel(after, "ferrolin_node_cluster_node_connections", "node", " ");
  line("cluster", !clustered ? "none (a node alone)"
                             : Count(SumOf(after, "ferrolin_node_cluster_nodes")) + " live nodes" +
                                   (loads.empty() ? "" : "; connections: " + loads));
  return out;
}

int RunStatusCommand(const std::vector<std::string>& args) {
  // --help is looked for before the settings load, so it works even when the settings cannot be
  // read.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  TNodeSettings settings;
  if (std::string error = LoadNodeSettings(args, settings); !error.empty()) {
    std::cerr << "ferrolin-node status: " << error << "\n" << kUsage;
    return 2;
  }
  if (settings.MetricsPort <= 0) {
    std::cerr << "ferrolin-node status: the node has no metrics port: set `metrics` in "
              << settings.DataDir << "/ferrolin-node.conf, or give --metrics ADDRESS:PORT\n";
    return 2;
  }
  // A node listening on every interface is asked on loopback.
  const std::string address =
      settings.MetricsAddress == "0.0.0.0" ? "127.0.0.1" : settings.MetricsAddress;
  const auto timeout = std::chrono::seconds(5);
  // Each timestamp is taken just before its request, so the measured interval is the one-second
  // sleep plus the first scrape's duration.
  std::vector<TMetricSample> scrapes[2];
  std::chrono::steady_clock::time_point taken[2];
  for (int i = 0; i < 2; ++i) {
    if (i == 1) std::this_thread::sleep_for(std::chrono::seconds(1));
    taken[i] = std::chrono::steady_clock::now();
    int status = 0;
    std::string body;
    std::string error = HttpGet(address, settings.MetricsPort, "/metrics", timeout, status, body);
    // A reachable node answering with a status other than 200 counts as a failure, exit 1.
    if (error.empty() && status != 200) error = "HTTP status " + std::to_string(status);
    if (!error.empty()) {
      std::cerr << "ferrolin-node status: " << error << "\n";
      return 1;
    }
    scrapes[i] = ParseExposition(body);
  }
  int readyStatus = 0;
  std::string readyBody;
  // The result is not checked: any failure leaves readyStatus at 0, which prints NOT ready and
  // returns 1.
  HttpGet(address, settings.MetricsPort, "/readyz", timeout, readyStatus, readyBody);
  std::cout << "ferrolin-node at " << address << ":" << settings.MetricsPort << "\n"
            << FormatStatus(scrapes[0], scrapes[1],
                            std::chrono::duration<double>(taken[1] - taken[0]).count(),
                            readyStatus == 200);
  return readyStatus == 200 ? 0 : 1;
}

}  // namespace ferrolin
