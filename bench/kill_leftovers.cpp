// How often a SIGKILL at a random moment of a replacement leaves a hidden file beside the
// destination, for each way of replacing. Run by hand: kill_leftovers [KILLS [SIZE [PROGRAM]]]
// (PROGRAM: another build of vantle to compare).
// Each run is killed after a delay drawn evenly from the time an unkilled run takes, so the
// kills fall on every step in proportion to its length.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

char const *program = VANTLE_PROGRAM;

struct Way {
  char const *name;
  std::vector<char const *> args; // before the operands
};

Way const ways[] = {
    {"replace", {"-m", "644"}},
    {"replace, numbered backup", {"--backup=numbered", "-m", "644"}},
    {"replace, simple backup", {"-b", "-m", "644"}},
    {"replace, strip", {"-s", "--strip-program=/bin/true", "-m", "644"}},
};

// Starts the program on SRC over DST in the working directory; its process ID.
pid_t start(Way const &w) {
  std::vector<char *> argv = {const_cast<char *>("vantle")};
  for (char const *a : w.args)
    argv.push_back(const_cast<char *>(a));
  argv.push_back(const_cast<char *>("src"));
  argv.push_back(const_cast<char *>("dst"));
  argv.push_back(nullptr);
  pid_t const pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execv(program, argv.data());
    _exit(127);
  }
  return pid;
}

// Runs a shell command line, saying so when it fails.
void shell(std::string const &command) {
  if (system(command.c_str()) != 0)
    fprintf(stderr, "kill_leftovers: failed: %s\n", command.c_str());
}

// Removes every hidden entry of the working directory; how many there were.
int sweep_hidden() {
  int found = 0;
  DIR *d = opendir(".");
  if (d == nullptr)
    return 0;
  while (dirent const *e = readdir(d)) {
    if (e->d_name[0] != '.' || strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
      continue;
    found++;
    // The private directory of a file being stripped goes with what is in it.
    if (unlink(e->d_name) != 0 && (errno == EISDIR || errno == EPERM))
      shell(std::string("rm -rf -- '") + e->d_name + "'");
  }
  closedir(d);
  return found;
}

void write_file(char const *name, size_t size, char fill) {
  std::string const data(size, fill);
  FILE *f = fopen(name, "w");
  if (f == nullptr || fwrite(data.data(), 1, size, f) != size || fclose(f) != 0) {
    perror(name);
    exit(1);
  }
}

// The mean time of an unkilled run, in nanoseconds.
long mean_run_ns(Way const &w) {
  constexpr int runs = 20;
  auto const t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; i++) {
    pid_t const pid = start(w);
    waitpid(pid, nullptr, 0);
  }
  auto const t = std::chrono::steady_clock::now() - t0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t).count() / runs;
}

} // namespace

int main(int argc, char **argv) {
  int const kills = argc > 1 ? atoi(argv[1]) : 500;
  size_t const size = argc > 2 ? strtoul(argv[2], nullptr, 10) : 1 << 20;
  if (argc > 3)
    program = argv[3];
  char scratch[] = "/tmp/kill-leftovers.XXXXXX";
  if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) {
    perror("scratch directory");
    return 1;
  }
  std::mt19937_64 random(std::random_device{}());
  write_file("src", size, 'n');
  printf("%s: %d kills of each replacement of a %zu-byte file\n", program, kills, size);
  for (Way const &w : ways) {
    write_file("dst", size, 'o');
    long const mean = mean_run_ns(w);
    std::uniform_int_distribution<long> delay(0, mean);
    int left = 0, torn = 0;
    sweep_hidden();
    shell("rm -f dst~ dst.~*~");
    for (int i = 0; i < kills; i++) {
      pid_t const pid = start(w);
      long const ns = delay(random);
      struct timespec const t = {ns / 1000000000, ns % 1000000000};
      nanosleep(&t, nullptr);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      int const n = sweep_hidden();
      if (n != 0)
        left++;
      struct stat st;
      if (stat("dst", &st) != 0 || static_cast<size_t>(st.st_size) != size)
        torn++;
      if (i % 50 == 49)
        shell("rm -f dst~ dst.~*~");
    }
    printf("%-28s mean run %6.2f ms: %3d of %d kills left a hidden file, %d a destination "
           "not whole\n",
           w.name, mean / 1e6, left, kills, torn);
  }
  if (chdir("/") == 0)
    shell(std::string("rm -rf ") + scratch);
  return 0;
}
