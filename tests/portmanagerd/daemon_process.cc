#include "daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace gyrant_test {

namespace {

constexpr const char *kReadyLine = "ptz-portmanagerd: serving ";

int exit_code(int status)
{
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

} // namespace

DaemonProcess::DaemonProcess(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

DaemonProcess::~DaemonProcess()
{
  if (pid_ > 0)
    stop();
  if (reader_.joinable())
    reader_.join();
}

void DaemonProcess::start()
{
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");

  std::vector<std::string> argv_strings = {PMD_DAEMON_PATH, "--verbose"};
  argv_strings.insert(argv_strings.end(), arguments_.begin(), arguments_.end());
  std::vector<char *> argv;
  for (auto &argument : argv_strings)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  // A test process that dies without its destructors (a crash, a time-out
  // kill) must not leave its daemon behind: an orphan keeps reopening its
  // device path and would take the bytes of whichever later test's
  // pseudo-terminal gets the same number. The child asks to be killed when
  // its parent thread ends, so start() is called from the test's own thread.
  // Between fork and exec only async-signal-safe calls are made.
  // A failed exec reports its errno through exec_pipe, which a successful
  // exec closes without a byte.
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    throw std::runtime_error("pipe2 failed");
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    int error = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || dup2(pipe_fds[1], STDERR_FILENO) < 0)
      error = errno != 0 ? errno : ESRCH;
    else
      execve(argv[0], argv.data(), environ);
    error = error != 0 ? error : errno;
    (void)!::write(exec_pipe[1], &error, sizeof(error));
    _exit(127);
  }
  int start_error = pid < 0 ? errno : 0;
  close(pipe_fds[1]);
  close(exec_pipe[1]);
  if (pid > 0) {
    ssize_t count;
    do
      count = ::read(exec_pipe[0], &start_error, sizeof(start_error));
    while (count < 0 && errno == EINTR);
    if (count <= 0)
      start_error = 0;
    else
      waitpid(pid, nullptr, 0);
  }
  close(exec_pipe[0]);
  if (start_error != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error(std::string("starting ") + argv[0] + ": " + strerror(start_error));
  }
  pid_ = pid;
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (reader_.joinable())
    reader_.join();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
    output_closed_ = false;
  }
  reader_ = std::thread(&DaemonProcess::collect_output, this, pipe_fds[0]);
}

bool DaemonProcess::start_and_wait_ready(int timeout_ms)
{
  start();
  return wait_for_log(kReadyLine, timeout_ms);
}

void DaemonProcess::collect_output(int fd)
{
  std::string pending;
  char chunk[4096];
  for (;;) {
    ssize_t count = read(fd, chunk, sizeof(chunk));
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      break;
    pending.append(chunk, static_cast<size_t>(count));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      changed_.notify_all();
    }
  }
  close(fd);
  std::lock_guard<std::mutex> guard(mutex_);
  if (!pending.empty())
    lines_.push_back(pending);
  output_closed_ = true;
  changed_.notify_all();
}

int DaemonProcess::reap(int status)
{
  pid_ = -1;
  if (pidfd_ >= 0)
    close(pidfd_);
  pidfd_ = -1;
  if (reader_.joinable())
    reader_.join();
  return exit_code(status);
}

std::optional<int> DaemonProcess::wait_exit(int timeout_ms)
{
  if (pid_ <= 0)
    return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_)
      return reap(status);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    // The pid descriptor becomes readable when the child ends; without one
    // (old kernels) the loop re-checks every few milliseconds.
    if (pidfd_ >= 0) {
      struct pollfd entry = {pidfd_, POLLIN, 0};
      poll(&entry, 1, static_cast<int>(left.count()));
    } else {
      struct pollfd none = {-1, 0, 0};
      poll(&none, 1, 5);
    }
  }
}

int DaemonProcess::stop(int signal_number, int timeout_ms)
{
  if (pid_ <= 0)
    return -1;
  kill(pid_, signal_number);
  std::optional<int> status = wait_exit(timeout_ms);
  if (status)
    return *status;
  kill(pid_, SIGKILL);
  int raw = 0;
  waitpid(pid_, &raw, 0);
  return reap(raw);
}

bool DaemonProcess::wait_for_log(const std::string &fragment, int timeout_ms, size_t count) const
{
  std::unique_lock<std::mutex> lock(mutex_);
  auto found = [&] {
    size_t n = 0;
    for (const auto &line : lines_)
      if (line.find(fragment) != std::string::npos)
        n++;
    return n >= count;
  };
  // A daemon that has ended will log nothing more.
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return found() || output_closed_; });
  return found();
}

size_t DaemonProcess::count_log(const std::string &fragment) const
{
  std::lock_guard<std::mutex> guard(mutex_);
  size_t n = 0;
  for (const auto &line : lines_)
    if (line.find(fragment) != std::string::npos)
      n++;
  return n;
}

std::vector<std::string> DaemonProcess::log_lines() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

std::string DaemonProcess::log_text() const
{
  std::string text;
  for (const auto &line : log_lines())
    text += line + "\n";
  return text;
}

} // namespace gyrant_test
