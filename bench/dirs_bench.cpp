// What the directory form pays per directory, next to the system's own `mkdir -p` on the
// same names in the same run: a flat list, names whose parents exist, and new trees.
//
//   build/bench/dirs_bench [--benchmark_filter=REGEX]
//   VANTLE_BENCH_DIR=/dev/shm build/bench/dirs_bench   (where the trees are made)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ftw.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

std::string scratch_root() {
  char const *base = getenv("VANTLE_BENCH_DIR");
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/vantle-dirs-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr)
    abort();
  return tmpl;
}

void remove_tree(std::string const &root) {
  nftw(
      root.c_str(), [](char const *p, struct stat const *, int, FTW *) { return remove(p); }, 64,
      FTW_DEPTH | FTW_PHYS);
}

// Runs PROGRAM (looked up in PATH unless it has a "/") with ARGS in DIR; its exit status.
int run_in(std::string const &dir, char const *program, std::vector<std::string> const &args) {
  std::vector<char *> argv = {const_cast<char *>(program)};
  for (auto const &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid;
  if (posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ) != 0)
    abort();
  posix_spawn_file_actions_destroy(&actions);
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

enum Shape { FLAT, EXISTING_PARENTS, NEW_TREES };
enum Tool { VANTLE, SYSTEM_MKDIR };

// The operands of a shape, N directories in all, and the parents made before each run.
void shape_names(Shape shape, int n, std::vector<std::string> &names,
                 std::vector<std::string> &parents) {
  for (int i = 0; i < n; i++) {
    switch (shape) {
    case FLAT:
      names.push_back("d" + std::to_string(i));
      break;
    case EXISTING_PARENTS:
      if (i % 100 == 0)
        parents.push_back("p" + std::to_string(i / 100));
      names.push_back("p" + std::to_string(i / 100) + "/c" + std::to_string(i));
      break;
    case NEW_TREES: // each operand makes three directories
      if (i % 3 == 0)
        names.push_back("t" + std::to_string(i) + "/a/b");
      break;
    }
  }
}

void BM_Directories(benchmark::State &state) {
  auto const shape = static_cast<Shape>(state.range(0));
  auto const tool = static_cast<Tool>(state.range(1));
  int const n = static_cast<int>(state.range(2));
  std::vector<std::string> names, parents;
  shape_names(shape, n, names, parents);
  std::vector<std::string> args = {tool == VANTLE ? "-d" : "-p"};
  args.insert(args.end(), names.begin(), names.end());
  char const *program = tool == VANTLE ? VANTLE_PROGRAM : "mkdir";
  for (auto _ : state) {
    state.PauseTiming();
    std::string const root = scratch_root();
    for (auto const &p : parents)
      mkdir((root + "/" + p).c_str(), 0755);
    state.ResumeTiming();
    if (run_in(root, program, args) != 0)
      state.SkipWithError("run failed");
    state.PauseTiming();
    remove_tree(root);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Arguments: shape, tool, directories made per run.
BENCHMARK(BM_Directories)
    ->ArgNames({"shape", "tool", "n"})
    ->Args({FLAT, VANTLE, 10000})
    ->Args({FLAT, SYSTEM_MKDIR, 10000})
    ->Args({EXISTING_PARENTS, VANTLE, 10000})
    ->Args({EXISTING_PARENTS, SYSTEM_MKDIR, 10000})
    ->Args({NEW_TREES, VANTLE, 9999})
    ->Args({NEW_TREES, SYSTEM_MKDIR, 9999})
    ->MinWarmUpTime(2)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
