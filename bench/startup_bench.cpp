// How fast the application comes up and how much memory it takes: from the
// process start to the page's first answered bridge command (the page asks
// for platform_capabilities as soon as its script runs), and the proportional
// set size (PSS, which shares each library page among its users instead of
// counting it in full for every process) of its whole process tree, the shell
// and every process the web engine started, once the page is there.
//
// Beside them, in the same run and taking turns with the application: a bare
// WebKitGTK window (bench/bare_window) showing the same page with the same
// hardware acceleration policy (the engine's default) and the least bridge
// that answers the page's calls, which is what any program showing this page
// pays. Its start is timed to the page's first answered script message, and
// its tree weighed the same way. Goals: a first answer at most 1.1 times the
// bare window's, and a tree at most 1.1 times the bare window's PSS.
//
// Needs a display; without one the bench runs itself again under xvfb-run.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  char state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// The process and every descendant.
std::set<pid_t> process_tree(pid_t root) {
  std::set<pid_t> tree{root};
  bool grew = true;
  while (grew) {
    grew = false;
    DIR* dir = opendir("/proc");
    while (dirent* e = readdir(dir)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0 || tree.count(pid)) continue;
      if (tree.count(parent_of(pid))) grew = tree.insert(pid).second || grew;
    }
    closedir(dir);
  }
  return tree;
}

double pss_mb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kb = 0;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> kb;
      break;
    }
    rollup.ignore(1 << 20, '\n');
  }
  return kb / 1024.0;
}

struct StartUp {
  double first_answer_ms = 0;
  double shell_pss_mb = 0;
  double engine_pss_mb = 0;
  int processes = 0;
};

// Once a process has answered its page's first call the page still draws:
// both sides are weighed the same time after that, when the first frames are
// behind them.
constexpr auto kSettle = std::chrono::milliseconds(1500);

// Starts argv with stderr and stdout read until ready_line (its first
// answered call) appears, settles, weighs the process tree and ends it.
StartUp start_once(const std::vector<std::string>& argv, const std::string& data_home, const char* ready_line) {
  int out_pipe[2];
  if (pipe(out_pipe) != 0) std::abort();
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(out_pipe[1], 1);
    dup2(out_pipe[1], 2);
    close(out_pipe[0]);
    close(out_pipe[1]);
    setenv("TARNBECK_LOG", "info", 1);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out_pipe[1]);
  StartUp out;
  std::string seen;
  char buf[4096];
  bool ready = false;
  while (!ready) {
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    ready = seen.find(ready_line) != std::string::npos;
  }
  if (!ready) {
    std::fprintf(stderr, "startup_bench: %s ended before \"%s\":\n%s\n", argv[0].c_str(), ready_line, seen.c_str());
    std::exit(1);
  }
  out.first_answer_ms = ms_between(start, Clock::now());
  // Keeps the pipe drained while the page settles, so a chatty log cannot
  // block the process being weighed.
  const auto settled = Clock::now() + kSettle;
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  while (Clock::now() < settled) {
    while (read(out_pipe[0], buf, sizeof buf) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t pid : process_tree(child)) {
    (pid == child ? out.shell_pss_mb : out.engine_pss_mb) += pss_mb(pid);
    ++out.processes;
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  close(out_pipe[0]);
  return out;
}

void BM_StartUpToFirstAnswer(benchmark::State& state) {
  const std::filesystem::path data_home =
      std::filesystem::temp_directory_path() / ("tb-startup-bench-" + std::to_string(getpid()));
  StartUp app;
  StartUp bare_window;
  int runs = 0;
  for (auto _ : state) {
    const StartUp s = start_once({TARNBECK_APP_PATH}, data_home.string(), "first page command answered");
    state.SetIterationTime(s.first_answer_ms / 1000.0);
    app.first_answer_ms += s.first_answer_ms;
    app.shell_pss_mb += s.shell_pss_mb;
    app.engine_pss_mb += s.engine_pss_mb;
    app.processes = s.processes;
    // The bare window in turn with the application, so that both meet the
    // machine in the same state.
    const StartUp b =
        start_once({BARE_WINDOW_PATH, PAGE_DIST_DIR}, data_home.string(), "first script message answered");
    bare_window.first_answer_ms += b.first_answer_ms;
    bare_window.shell_pss_mb += b.shell_pss_mb;
    bare_window.engine_pss_mb += b.engine_pss_mb;
    bare_window.processes = b.processes;
    ++runs;
  }
  std::filesystem::remove_all(data_home);

  const double first_ms = app.first_answer_ms / runs;
  const double bare_first_ms = bare_window.first_answer_ms / runs;
  const double pss = (app.shell_pss_mb + app.engine_pss_mb) / runs;
  const double bare_pss = (bare_window.shell_pss_mb + bare_window.engine_pss_mb) / runs;
  state.counters["first_answer_ms"] = first_ms;
  state.counters["bare_window_first_answer_ms"] = bare_first_ms;
  state.counters["first_answer_ratio"] = bare_first_ms > 0 ? first_ms / bare_first_ms : 0;
  state.counters["pss_mb"] = pss;
  state.counters["shell_pss_mb"] = app.shell_pss_mb / runs;
  state.counters["engine_pss_mb"] = app.engine_pss_mb / runs;
  state.counters["processes"] = app.processes;
  state.counters["bare_window_pss_mb"] = bare_pss;
  state.counters["bare_window_engine_pss_mb"] = bare_window.engine_pss_mb / runs;
  state.counters["bare_window_processes"] = bare_window.processes;
  state.counters["pss_ratio"] = bare_pss > 0 ? pss / bare_pss : 0;
  state.SetLabel(
      "goals: first_answer_ms (to the first answered bridge command) at most 1.1x bare_window_first_answer_ms "
      "(to the first answered script message); pss_mb (the whole process tree) at most 1.1x bare_window_pss_mb "
      "(a bare WebKitGTK window on the same page, same acceleration policy)");
}
BENCHMARK(BM_StartUpToFirstAnswer)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if ((display == nullptr || *display == '\0') && std::getenv("TARNBECK_BENCH_UNDER_XVFB") == nullptr) {
    // The window needs a display: run again inside a virtual one.
    setenv("TARNBECK_BENCH_UNDER_XVFB", "1", 1);
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    std::perror("startup_bench: xvfb-run");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
