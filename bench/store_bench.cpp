// The local store's two hot paths beside bare SQLite doing the same work in
// the same run: (a) RunStore::append, once per run event while a run goes,
// against a bare loop that reads the next sequence and inserts the row in one
// transaction with the same pragmas, statements prepared once and the row's
// texts made beforehand (goal: ratio under 1.5); (b) conversation() of a
// workspace holding 50 runs of 200 events each, which reads, parses and
// reduces every event, against a bare query reading the same rows (goal:
// under 100 ms).

#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.hpp"
#include "tarnbeck/agent_core/run_event.hpp"
#include "tarnbeck/base/ids.hpp"
#include "tarnbeck/base/time.hpp"
#include "tarnbeck/local/local_store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// CPU time of the calling thread (user and system), in milliseconds: the
// figure that shows the store's own work when the disk's flush time, which
// both sides pay alike, swings with the machine's other load.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;
  Timing& operator+=(const Timing& o) {
    wall_ms += o.wall_ms;
    cpu_ms += o.cpu_ms;
    return *this;
  }
};
using tarnbeck::local::LocalStore;

using tarnbeck::bench::BenchDir;

// A typical mid-sized event: a finished step with its answer text.
tarnbeck::agent_core::AgentRunEvent sample_event() {
  tarnbeck::agent_core::AgentStepTrace step;
  step.model = "model";
  step.message_count = 12;
  step.finish_reason = "stop";
  step.text = std::string(300, 'x');
  step.assistant_message = {{"role", "assistant"}, {"content", step.text}};
  return tarnbeck::agent_core::StepFinished{step};
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// The bare loop: the store's own schema (opened through the store, so the
// pragmas and tables are identical) and the same two statements per event.
Timing bare_appends(const fs::path& db_path, const std::string& workspace_id, int count) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db);
  check(sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* next = nullptr;
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT COALESCE(MAX(seq), -1) + 1 FROM local_run_events "
                           "WHERE workspace_id = ? AND run_id = ?",
                           -1, &next, nullptr),
        db);
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO local_run_events (id, workspace_id, run_id, turn_id, item_id, seq, "
                           "schema_version, data, timestamp_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &insert, nullptr),
        db);
  const std::string data = tarnbeck::agent_core::run_event_to_text(sample_event());
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(tarnbeck::base::new_uuid_v4());

  const auto t0 = Clock::now();
  const double c0 = thread_cpu_ms();
  for (int i = 0; i < count; ++i) {
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    sqlite3_bind_text(next, 1, workspace_id.data(), static_cast<int>(workspace_id.size()), SQLITE_STATIC);
    sqlite3_bind_text(next, 2, "bare", 4, SQLITE_STATIC);
    check(sqlite3_step(next), db);
    const sqlite3_int64 seq = sqlite3_column_int64(next, 0);
    sqlite3_reset(next);
    sqlite3_bind_text(insert, 1, ids[i].data(), static_cast<int>(ids[i].size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, workspace_id.data(), static_cast<int>(workspace_id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, "bare", 4, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, "turn", 4, SQLITE_STATIC);
    sqlite3_bind_null(insert, 5);
    sqlite3_bind_int64(insert, 6, seq);
    sqlite3_bind_int64(insert, 7, 2);
    sqlite3_bind_text(insert, 8, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 9, tarnbeck::base::now_ms());
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  const Timing spent{Ms(Clock::now() - t0).count(), thread_cpu_ms() - c0};
  sqlite3_finalize(next);
  sqlite3_finalize(insert);
  sqlite3_close_v2(db);
  return spent;
}

// A fresh database with the store's schema and one workspace, closed again.
std::string fresh_database(const fs::path& dir) {
  fs::create_directories(dir / "ws");
  LocalStore store = LocalStore::open(dir / "client.db");
  return store.add_workspace("bench", (dir / "ws").string()).summary.id;
}

Timing store_appends(const fs::path& db_path, const std::string& workspace_id, int count) {
  LocalStore store = LocalStore::open(db_path);
  const tarnbeck::agent_core::RunKey key{workspace_id, "run", "turn"};
  const auto event = sample_event();
  const auto t0 = Clock::now();
  const double c0 = thread_cpu_ms();
  for (int i = 0; i < count; ++i) store.append(key, event);
  return Timing{Ms(Clock::now() - t0).count(), thread_cpu_ms() - c0};
}

// Each side writes its own fresh file, and they take turns going first, so
// neither inherits a grown log or a warm cache from the other.
void BM_Append5000(benchmark::State& state) {
  constexpr int kEvents = 5000;
  Timing store_total, bare_total;
  bool store_first = true;
  for (auto _ : state) {
    BenchDir store_dir("store-bench-append"), bare_dir("store-bench-bare");
    const std::string store_ws = fresh_database(store_dir.path());
    const std::string bare_ws = fresh_database(bare_dir.path());
    if (store_first) store_total += store_appends(store_dir.path() / "client.db", store_ws, kEvents);
    bare_total += bare_appends(bare_dir.path() / "client.db", bare_ws, kEvents);
    if (!store_first) store_total += store_appends(store_dir.path() / "client.db", store_ws, kEvents);
    store_first = !store_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["store_ms"] = store_total.wall_ms / n;
  state.counters["bare_ms"] = bare_total.wall_ms / n;
  state.counters["ratio"] = store_total.wall_ms / bare_total.wall_ms;
  state.counters["store_cpu_ms"] = store_total.cpu_ms / n;
  state.counters["bare_cpu_ms"] = bare_total.cpu_ms / n;
  state.counters["cpu_ratio"] = store_total.cpu_ms / bare_total.cpu_ms;
  state.SetLabel("5,000 appends; goal: ratio under 1.5");
}
BENCHMARK(BM_Append5000)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Conversation50x200(benchmark::State& state) {
  BenchDir dir("store-bench-conversation");
  fs::create_directories(dir.path() / "ws");
  LocalStore store = LocalStore::open(dir.path() / "client.db");
  const std::string workspace_id = store.add_workspace("bench", (dir.path() / "ws").string()).summary.id;
  const auto event = sample_event();
  for (int run = 0; run < 50; ++run) {
    const tarnbeck::agent_core::RunKey key{workspace_id, tarnbeck::base::new_uuid_v4(), "turn"};
    for (int i = 0; i < 199; ++i) store.append(key, event);
    store.append(key, tarnbeck::agent_core::RunFinished{false});
  }

  double store_total = 0, bare_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto conversation = store.conversation(workspace_id);
    const auto t1 = Clock::now();
    if (conversation.events.size() != 10000 || conversation.runs.size() != 50) {
      state.SkipWithError("unexpected conversation");
    }
    // The floor: the same rows read with a bare query on the same connection.
    std::size_t bytes = store.connection([&](tarnbeck::local::sqlite::Database& db) {
      auto stmt = db.prepare(
          "SELECT id, run_id, turn_id, item_id, seq, schema_version, data, timestamp_ms "
          "FROM local_run_events WHERE workspace_id = ? ORDER BY timestamp_ms ASC, seq ASC");
      stmt.bind(1, workspace_id);
      std::size_t total = 0;
      while (stmt.step()) total += stmt.column_text(6).size();
      return total;
    });
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(bytes);
    store_total += Ms(t1 - t0).count();
    bare_total += Ms(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["store_ms"] = store_total / n;
  state.counters["bare_query_ms"] = bare_total / n;
  state.counters["ratio"] = store_total / bare_total;
  state.SetLabel("50 runs x 200 events; goal: store_ms under 100");
}
BENCHMARK(BM_Conversation50x200)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
