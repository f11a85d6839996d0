// How fast the application comes up and how much memory it takes: from the
// process start to the page's first answered command (the page asks for
// platform_capabilities as soon as its script runs), and the proportional set
// size (PSS, which shares each library page among its users instead of
// counting it in full for every process) of the shell and its web engine
// processes together once the page is there. Goals: under 600 ms to the first
// answer, under 250 MB PSS.
//
// Beside them, the bare start of a process that does nothing (/bin/true, to
// its exit), measured in the same run.
//
// Needs a display; without one the bench runs itself again under xvfb-run.

#include <dirent.h>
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

StartUp start_once(const std::string& data_home) {
  int err[2];
  if (pipe(err) != 0) std::abort();
  const auto start = Clock::now();
  const pid_t app = fork();
  if (app == 0) {
    dup2(err[1], 2);
    close(err[0]);
    close(err[1]);
    setenv("TARNBECK_LOG", "info", 1);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    execl(TARNBECK_APP_PATH, TARNBECK_APP_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);
  StartUp out;
  std::string seen;
  char buf[4096];
  bool answered = false;
  while (!answered) {
    const ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    answered = seen.find("first page command answered") != std::string::npos;
  }
  if (!answered) {
    std::fprintf(stderr, "startup_bench: the application ended before answering:\n%s\n", seen.c_str());
    std::exit(1);
  }
  out.first_answer_ms = ms_between(start, Clock::now());
  for (pid_t pid : process_tree(app)) {
    (pid == app ? out.shell_pss_mb : out.engine_pss_mb) += pss_mb(pid);
    ++out.processes;
  }
  kill(app, SIGTERM);
  waitpid(app, nullptr, 0);
  close(err[0]);
  return out;
}

void BM_StartUpToFirstAnswer(benchmark::State& state) {
  const std::filesystem::path data_home =
      std::filesystem::temp_directory_path() / ("tb-startup-bench-" + std::to_string(getpid()));
  StartUp total;
  int runs = 0;
  for (auto _ : state) {
    const StartUp s = start_once(data_home.string());
    state.SetIterationTime(s.first_answer_ms / 1000.0);
    total.first_answer_ms += s.first_answer_ms;
    total.shell_pss_mb += s.shell_pss_mb;
    total.engine_pss_mb += s.engine_pss_mb;
    total.processes = s.processes;
    ++runs;
  }
  std::filesystem::remove_all(data_home);

  // The bare start: a process that does nothing, to its exit.
  constexpr int kBare = 50;
  const auto bare_start = Clock::now();
  for (int i = 0; i < kBare; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/true", "true", static_cast<char*>(nullptr));
      _exit(127);
    }
    waitpid(pid, nullptr, 0);
  }
  const double bare_ms = ms_between(bare_start, Clock::now()) / kBare;

  const double first_ms = total.first_answer_ms / runs;
  const double pss = (total.shell_pss_mb + total.engine_pss_mb) / runs;
  state.counters["first_answer_ms"] = first_ms;
  state.counters["pss_mb"] = pss;
  state.counters["shell_pss_mb"] = total.shell_pss_mb / runs;
  state.counters["engine_pss_mb"] = total.engine_pss_mb / runs;
  state.counters["processes"] = total.processes;
  state.counters["bare_spawn_ms"] = bare_ms;
  state.counters["ratio"] = bare_ms > 0 ? first_ms / bare_ms : 0;
  state.SetLabel("goals: first_answer_ms under 600, pss_mb (shell and web engine processes) under 250");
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
