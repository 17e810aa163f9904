// A stand-in for a bank's payment program, started by the adapter tests as a real process. It does
// what its arguments say, in order; arguments it does not know (such as "/amount=1250") are only
// recorded:
//   --argv-file PATH   first of all, writes every argument after the program's name to PATH, each
//                      followed by a NUL byte, so the test sees exactly what arrived
//   --out TEXT         writes TEXT and a line feed to standard output
//   --err TEXT         writes TEXT and a line feed to standard error
//   --spam N           writes N bytes of "x" to standard output
//   --report PATH      writes its open descriptors and its blocked and ignored signals to PATH
//   --grandchild FIFO  starts a child that sleeps for ever and writes the child's pid to FIFO
//   --hang             sleeps until it is killed
//   --kill-self        ends itself with SIGKILL
//   --exit N           exits with N (0 when no --exit comes)
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RecordArgs(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) != "--argv-file") continue;
    std::ofstream file(argv[i + 1], std::ios::binary);
    for (int j = 1; j < argc; ++j) {
      file << argv[j];
      file.put('\0');
    }
  }
}

std::string StatusLine(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return line;
  }
  return std::string(key) + " ?";
}

void Report(const char* path) {
  std::ostringstream text;
  text << "fds:";
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || std::atoi(entry->d_name) == own) continue;
      text << " " << name;
    }
    ::closedir(dir);
  }
  text << "\n" << StatusLine("SigBlk:") << "\n" << StatusLine("SigIgn:") << "\n";
  std::ofstream(path) << text.str();
}

void StartGrandchild(const char* fifo) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  std::ofstream(fifo) << pid << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  RecordArgs(argc, argv);
  int code = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--out") {
      WriteAll(STDOUT_FILENO, std::string(value) + "\n");
      ++i;
    } else if (arg == "--err") {
      WriteAll(STDERR_FILENO, std::string(value) + "\n");
      ++i;
    } else if (arg == "--spam") {
      WriteAll(STDOUT_FILENO, std::string(std::strtoul(value, nullptr, 10), 'x'));
      ++i;
    } else if (arg == "--report") {
      Report(value);
      ++i;
    } else if (arg == "--grandchild") {
      StartGrandchild(value);
      ++i;
    } else if (arg == "--hang") {
      for (;;) ::pause();
    } else if (arg == "--kill-self") {
      ::kill(::getpid(), SIGKILL);
    } else if (arg == "--exit") {
      code = std::atoi(value);
      ++i;
    } else if (arg == "--argv-file") {
      ++i;
    }
  }
  return code;
}
