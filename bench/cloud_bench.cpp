// The cloud client's request path beside a bare libcurl handle, both against
// the fake cloud service on 127.0.0.1 in the same run: 1,000 sequential
// requests of a small JSON record (a workspace summary) each. The bare handle
// keeps its connection and only reads the bytes; the client resolves the path,
// reads the credentials, sends through its kept connection and decodes the
// record. Goals: a ratio of at most 1.3, and a handful of connections at most
// on the service's side (the page polls a run every 600 ms; a handshake per
// poll would cost more than the poll).

#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tarnbeck/base/json_record.hpp"
#include "tarnbeck/client/tarnbeck_client.hpp"
#include "tests/fake_cloud_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Us = std::chrono::duration<double, std::micro>;
using tarnbeck::testing::FakeCloudService;
using tarnbeck::testing::RecordedRequest;
using tarnbeck::testing::ScriptedAnswer;

constexpr int kRequests = 1000;

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Medians, not sums: on a shared machine a few requests wait for a descheduled
// server thread for a millisecond and more, which says nothing about either side.
double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void BM_ThousandRequestsBesideBareCurl(benchmark::State& state) {
  FakeCloudService cloud;
  const std::string summary = tarnbeck::base::json::to_text(tarnbeck::protocol::WorkspaceSummary{
      "w-1", "Project", "🌲", "chat", "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00"});
  cloud.set_route("GET", "/api/v1/workspaces/w-1", [&](const RecordedRequest&) {
    return ScriptedAnswer::keep_alive(200, summary, {{"Content-Type", "application/json"}});
  });

  auto client = tarnbeck::client::TarnbeckClient::create(cloud.url());
  client.set_credentials(tarnbeck::client::Credentials{"access", "refresh", "session"});

  CURL* bare = curl_easy_init();
  const std::string url = cloud.url() + "/api/v1/workspaces/w-1";
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "authorization: Bearer access");
  curl_easy_setopt(bare, CURLOPT_URL, url.c_str());
  curl_easy_setopt(bare, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(bare, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(bare, CURLOPT_WRITEDATA, &body);

  std::vector<double> client_us, bare_us;
  double client_cpu = 0, bare_cpu = 0;
  // Both keep one connection each; anything beyond two is the client
  // opening new ones.
  std::size_t connections = 0;
  for (auto _ : state) {
    // Interleaved one by one, so that both sides meet the same machine: on a
    // shared host whichever batch ran second came out slower.
    std::size_t before = cloud.connection_count();
    for (int i = 0; i < kRequests; ++i) {
      const auto t0 = Clock::now();
      const double c0 = thread_cpu_us();
      auto copy = client;
      benchmark::DoNotOptimize(copy.workspace("w-1"));
      const double c1 = thread_cpu_us();
      const auto t1 = Clock::now();
      body.clear();
      if (curl_easy_perform(bare) != CURLE_OK || body != summary) {
        state.SkipWithError("bare request failed");
        break;
      }
      const double c2 = thread_cpu_us();
      const auto t2 = Clock::now();
      client_cpu += c1 - c0;
      bare_cpu += c2 - c1;
      client_us.push_back(Us(t1 - t0).count());
      bare_us.push_back(Us(t2 - t1).count());
    }
    connections += cloud.connection_count() - before;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(bare);

  const double client_median = median(client_us), bare_median = median(bare_us);
  state.counters["client_us_median"] = client_median;
  state.counters["bare_us_median"] = bare_median;
  state.counters["ratio"] = client_median / bare_median;
  // The calling thread's own processor time: what the client adds, free of
  // the server threads' scheduling.
  const double count = static_cast<double>(client_us.size());
  state.counters["client_cpu_us"] = client_cpu / count;
  state.counters["bare_cpu_us"] = bare_cpu / count;
  state.counters["cpu_ratio"] = client_cpu / bare_cpu;
  state.counters["connections"] = static_cast<double>(connections);
  state.SetLabel(
      "1000 sequential requests each; goal: ratio of medians at most 1.3, connections (both sides, all "
      "iterations) at most a handful");
}
BENCHMARK(BM_ThousandRequestsBesideBareCurl)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
