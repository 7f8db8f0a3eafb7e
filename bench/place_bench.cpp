// What a large installation pays: the start-up of one run, the cost of each further file
// in a run, and the copy engine's throughput on dense and sparse data.
//
//   build/bench/place_bench [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "copy.h"

extern char **environ;

namespace {

struct Scratch {
  Scratch() {
    char const *base = getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vantle-bench-XXXXXX";
    char const *made = mkdtemp(tmpl.data());
    // Without its own directory the benchmark would write beside everyone else's files.
    if (made == nullptr)
      abort();
    dir = made;
  }
  ~Scratch() {
    nftw(
        dir.c_str(), [](char const *p, struct stat const *, int, FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  std::string file(std::string const &name, size_t size, bool sparse = false) const {
    std::string p = dir + "/" + name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (sparse) {
      if (ftruncate(fd, size) != 0 || pwrite(fd, "x", 1, size / 2) != 1)
        abort();
    } else {
      std::string data(size, 'v');
      if (write(fd, data.data(), size) != static_cast<ssize_t>(size))
        abort();
    }
    close(fd);
    return p;
  }
  std::string dir;
};

int run(std::vector<std::string> const &args) {
  std::vector<char *> argv = {const_cast<char *>("vantle")};
  for (auto const &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, VANTLE_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0)
    abort();
  int status;
  waitpid(pid, &status, 0);
  return status;
}

// One run placing one small file: start-up, parsing and the per-file steps.
void BM_RunOneFile(benchmark::State &state) {
  Scratch s;
  std::string src = s.file("src", 4096);
  std::string dst = s.dir + "/dst";
  for (auto _ : state)
    if (run({"-m", "644", src, dst}) != 0)
      state.SkipWithError("run failed");
}
BENCHMARK(BM_RunOneFile)->Unit(benchmark::kMicrosecond);

// One run placing N small files into a directory; the per-file cost is the slope.
void BM_RunManyFiles(benchmark::State &state) {
  Scratch s;
  std::vector<std::string> args = {"-m", "644", "-t", s.dir + "/out"};
  mkdir(args.back().c_str(), 0755);
  for (int i = 0; i < state.range(0); i++) {
    // Appending, not "f" + ..., keeps g++ 12's false -Wrestrict of operator+ quiet.
    std::string name = "f";
    name += std::to_string(i);
    args.push_back(s.file(name, 4096));
  }
  for (auto _ : state)
    if (run(args) != 0)
      state.SkipWithError("run failed");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RunManyFiles)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

// The copy engine alone, in process, on a dense or a mostly empty sparse file.
void BM_CopyEngine(benchmark::State &state) {
  Scratch s;
  bool const sparse = state.range(1) != 0;
  std::string src = s.file("src", state.range(0), sparse);
  std::string dst = s.dir + "/dst";
  cp_options x;
  cp_option_init(&x);
  copy_run run;
  for (auto _ : state) {
    pending_file p;
    if (!copy_prepare(src.c_str(), dst.c_str(), &x, &run, &p) ||
        copy_commit(&p, &x, &run) != commit_result::YES)
      state.SkipWithError("copy failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyEngine)
    ->Args({4096, 0})
    ->Args({1 << 20, 0})
    ->Args({64 << 20, 0})
    ->Args({64 << 20, 1})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
