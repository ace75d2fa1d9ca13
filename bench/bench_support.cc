#include "bench_support.h"

#include <glib.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace gyrant_bench {

namespace {

constexpr int kStartTimeoutMs = 10000;
// A daemon under a profiler starts many times slower.
constexpr int kWrappedStartTimeoutMs = 120000;
constexpr const char *kDaemonReadyLine = "ptz-portmanagerd: serving ";

// Lists one id per thread of the process. The result is empty when the folder can't be opened, as
// when the process is gone.
std::vector<std::string> task_ids(pid_t pid)
{
  std::vector<std::string> ids;
  std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr)
    return ids;
  while (struct dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.')
      ids.emplace_back(entry->d_name);
  closedir(dir);
  return ids;
}

// Gives -1 when the file is missing or doesn't start with a number, so callers can tell that from
// a real 0.
long long first_number_of(const std::string &path)
{
  std::ifstream file(path);
  long long value = -1;
  if (!(file >> value))
    return -1;
  return value;
}

std::string last_lines(const ChildProcess &child, size_t count)
{
  std::vector<std::string> lines = child.err_lines();
  std::string text;
  // With 5 lines and a count of 2, i starts at 3. The size check keeps the unsigned subtraction
  // from wrapping when there are fewer lines than asked for.
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); i++)
    text += (text.empty() ? "" : " / ") + lines[i];
  return text.empty() ? "no output" : text;
}

} // namespace

// Sums the first schedstat field, nanoseconds spent on a CPU, over the threads alive now. Time of
// threads that have already ended is not in the sum, so the difference between two readings misses
// it.
long long process_cpu_ns(pid_t pid)
{
  std::vector<std::string> ids = task_ids(pid);
  if (ids.empty())
    return -1;
  long long total = 0;
  for (const std::string &id : ids) {
    long long value = first_number_of("/proc/" + std::to_string(pid) + "/task/" + id + "/schedstat");
    // A thread that ended between the listing and the read adds nothing.
    if (value > 0)
      total += value;
  }
  return total;
}

long long thread_cpu_ns()
{
  return first_number_of("/proc/thread-self/schedstat");
}

ContextSwitches context_switches(pid_t pid)
{
  ContextSwitches switches;
  for (const std::string &id : task_ids(pid)) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + id + "/status");
    std::string line;
    while (std::getline(status, line)) {
      long long value = 0;
      // The literal text must match from the start of the line, so a "nonvoluntary" line fails
      // here and reaches the second pattern.
      if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %lld", &value) == 1)
        switches.voluntary += value;
      else if (std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %lld", &value) == 1)
        switches.involuntary += value;
    }
  }
  return switches;
}

std::string find_program(const std::string &name)
{
  g_autofree gchar *path = g_find_program_in_path(name.c_str());
  return path != nullptr ? path : "";
}

std::unique_ptr<ChildProcess> start_daemon(const std::string &config_path, const std::vector<std::string> &wrapper,
                                           std::string *why)
{
  std::vector<std::string> argv = wrapper;
  // The wrapper's words come first, so the wrapper is the program run and the daemon's command
  // line becomes its arguments. With an empty wrapper the daemon runs directly.
  argv.insert(argv.end(), {BENCH_DAEMON_PATH, "--verbose", "--config", config_path});
  auto daemon = std::make_unique<ChildProcess>(argv);
  daemon->start();
  if (!daemon->wait_for_err(kDaemonReadyLine, wrapper.empty() ? kStartTimeoutMs : kWrappedStartTimeoutMs)) {
    *why = "the daemon did not serve: " + last_lines(*daemon, 2);
    return nullptr;
  }
  return daemon;
}

std::unique_ptr<ChildProcess> start_camera(const std::string &mode, const std::string &where, std::string *why)
{
  auto camera = std::make_unique<ChildProcess>(std::vector<std::string>{BENCH_CAMERA_PATH, mode, where});
  camera->start();
  if (!camera->wait_for_out("ready", kStartTimeoutMs)) {
    *why = "the camera did not answer: " + last_lines(*camera, 2);
    return nullptr;
  }
  return camera;
}

// ------------------------------------------------------------------------
// System calls

SyscallCount::SyscallCount(pid_t pid, bool one_thread, const std::string &output_path) : output_path_(output_path)
{
  std::string strace = find_program("strace");
  if (strace.empty()) {
    failure_ = "strace not found";
    return;
  }
  // -c counts calls instead of printing each one, and -o sends the summary to a file, apart from
  // the attach message awaited on stderr.
  std::vector<std::string> argv = {strace, "-c", "-o", output_path, "-p", std::to_string(pid)};
  if (!one_thread)
    argv.insert(argv.begin() + 1, "-f");
    // Where the kernel asks for it, a child may only trace its parent when
    // the parent says so.
#ifdef PR_SET_PTRACER
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
#endif
  strace_ = std::make_unique<ChildProcess>(argv);
  strace_->start();
  // One line for the process, whatever its number of threads ("attached
  // with 3 threads"): strace has stopped them all when it prints it.
  if (!strace_->wait_for_err("attached", kStartTimeoutMs)) {
    failure_ = "strace did not attach: " + last_lines(*strace_, 2);
    strace_->stop(SIGKILL);
    return;
  }
  attached_ = true;
}

SyscallCount::~SyscallCount()
{
  // Still running here means finish() was not called; SIGINT lets strace detach from the process.
  if (strace_ && strace_->running())
    strace_->stop(SIGINT);
  if (!output_path_.empty())
    std::remove(output_path_.c_str());
}

std::map<std::string, long long> SyscallCount::finish()
{
  if (!attached_)
    return {};
  // SIGINT makes strace detach and write its summary.
  strace_->stop(SIGINT);
  // Read only after the stop above, because the summary doesn't exist before then.
  std::ifstream file(output_path_);
  std::stringstream text;
  text << file.rdbuf();
  std::map<std::string, long long> calls = parse_strace_summary(text.str());
  if (calls.empty())
    failure_ = "strace wrote no summary";
  return calls;
}

std::map<std::string, long long> parse_strace_summary(const std::string &text)
{
  // % time     seconds  usecs/call     calls    errors syscall
  // ------ ----------- ----------- --------- --------- ----------------
  //  52.11    0.000123          12        10           read
  std::map<std::string, long long> calls;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;)
      words.push_back(word);
    // The errors column is blank when no call failed, so a row has 5 or 6 words; the count is
    // always words[3] and the name the last word. The sample row above gives calls["read"] += 10.
    if (words.size() < 5 || words[0] == "%" || words[0][0] == '-' || words.back() == "total")
      continue;
    char *end = nullptr;
    long long count = std::strtoll(words[3].c_str(), &end, 10);
    if (end == nullptr || *end != '\0')
      continue;
    calls[words.back()] += count;
  }
  return calls;
}

// ------------------------------------------------------------------------
// Load

BusyCores::BusyCores(int count, int bound_s)
{
  for (int i = 0; i < count; i++) {
    // The parent-death signal set in the child fires when the thread that forked it ends, so that
    // thread must outlive the load. A failed fork adds no pid.
    pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls here: the parent has threads.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // A second limit: SIGALRM's default action ends the child after bound_s seconds.
      alarm(static_cast<unsigned>(bound_s));
      // volatile keeps the compiler from optimizing the counting away.
      volatile unsigned long spin = 0;
      for (;;)
        spin = spin + 1;
    }
    if (pid > 0)
      pids_.push_back(pid);
  }
}

BusyCores::~BusyCores()
{
  // All are killed before any is waited for, so they stop at nearly the same time; the waits then
  // leave no zombies.
  for (pid_t pid : pids_)
    kill(pid, SIGKILL);
  for (pid_t pid : pids_)
    waitpid(pid, nullptr, 0);
}

bool BusyCores::all_running() const
{
  for (pid_t pid : pids_) {
    // With WNOHANG, waitid also returns 0 for a child that is still running and leaves si_pid at
    // 0, so a nonzero si_pid means it has ended.
    siginfo_t info{};
    // WNOWAIT: looks without reaping, so the destructor still owns the pid.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
      return false;
  }
  return true;
}

std::string json_string(const std::string &text)
{
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// ------------------------------------------------------------------------
// Memory and threads

namespace {

std::string proc_path(pid_t pid, const std::string &leaf)
{
  return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + leaf;
}

} // namespace

std::map<std::string, long> memory_rollup(pid_t pid)
{
  std::ifstream maps(proc_path(pid, "maps"));
  for (std::string line; std::getline(maps, line);) {
    size_t slash = line.find('/');
    if (slash == std::string::npos)
      continue;
    int fd = open(line.substr(slash).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      fdatasync(fd);
      close(fd);
    }
  }
  std::map<std::string, long> fields;
  std::ifstream rollup(proc_path(pid, "smaps_rollup"));
  for (std::string line; std::getline(rollup, line);) {
    std::istringstream words(line);
    std::string key;
    long value = 0;
    if (words >> key >> value && key.size() > 1 && key.back() == ':')
      fields[key.substr(0, key.size() - 1)] = value;
  }
  return fields;
}

std::vector<std::string> thread_names(pid_t pid)
{
  std::vector<std::string> names;
  g_autoptr(GDir) tasks = g_dir_open(proc_path(pid, "task").c_str(), 0, nullptr);
  for (const gchar *task; tasks != nullptr && (task = g_dir_read_name(tasks)) != nullptr;) {
    std::ifstream comm(proc_path(pid, std::string("task/") + task + "/comm"));
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace gyrant_bench
