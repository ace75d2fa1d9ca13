/*
 * Starts a program with its two outputs on pipes and lets one thread per pipe cut the bytes into
 * lines. The threads store the lines under mutex_ and signal changed_, on which wait_for() sleeps
 * until a wanted fragment or the end of the stream shows up. wait_exit() and stop() both finish in
 * reap(), which clears the process fields and joins the threads. Until start() has succeeded there
 * is no child, so wait_exit() gives nothing and stop() gives -1.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace tools_test {

namespace {

// Folds a wait status into one number as a shell does: exit(3) gives 3, death by SIGTERM (15)
// gives 143.
int exit_code(int status)
{
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

} // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv) : argv_(std::move(argv)) {}

// A joinable std::thread must not be destroyed, so the readers are joined here if reap() has not
// done it already.
ChildProcess::~ChildProcess()
{
  if (pid_ > 0)
    stop();
  if (out_reader_.joinable())
    out_reader_.join();
  if (err_reader_.joinable())
    err_reader_.join();
}

void ChildProcess::start()
{
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes on
  // descriptors 1 and 2 lose the flag and survive.
  if (pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw std::runtime_error("pipe2 failed");
  }

  // The pointers lead into the strings of argv_, and the list must end with a null pointer.
  std::vector<char *> argv;
  for (auto &argument : argv_)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t pid = -1;
  int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up its write ends, because a reader sees end of file only when no write end
  // is open.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawn returns the error number itself, so the message uses result and not errno.
  if (result != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("posix_spawn " + argv_[0] + ": " + strerror(result));
  }
  pid_ = pid;
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  out_reader_ = std::thread(&ChildProcess::collect, this, out_pipe[0], &out_);
  err_reader_ = std::thread(&ChildProcess::collect, this, err_pipe[0], &err_);
}

void ChildProcess::collect(int fd, Stream *stream)
{
  std::string pending;
  char chunk[4096];
  for (;;) {
    ssize_t count = read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      break;
    // A read can end in the middle of a line; the rest stays in pending until its newline arrives.
    pending.append(chunk, static_cast<size_t>(count));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::lock_guard<std::mutex> guard(mutex_);
      stream->lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      changed_.notify_all();
    }
  }
  close(fd);
  std::lock_guard<std::mutex> guard(mutex_);
  // Output that ends without a newline still counts as a last line.
  if (!pending.empty())
    stream->lines.push_back(pending);
  // Waking the waiters here lets wait_for() give up at end of stream before its deadline.
  stream->closed = true;
  changed_.notify_all();
}

int ChildProcess::reap(int status)
{
  pid_ = -1;
  if (pidfd_ >= 0)
    close(pidfd_);
  pidfd_ = -1;
  // Joining waits for end of file on both pipes, so the output is complete once the status is
  // returned.
  if (out_reader_.joinable())
    out_reader_.join();
  if (err_reader_.joinable())
    err_reader_.join();
  return exit_code(status);
}

std::optional<int> ChildProcess::wait_exit(int timeout_ms)
{
  if (pid_ <= 0)
    return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    // The child is checked before the deadline, so a timeout of 0 still reaps one that has already
    // ended.
    if (waitpid(pid_, &status, WNOHANG) == pid_)
      return reap(status);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    // The pid descriptor becomes readable when the child ends; without one
    // the loop looks again every few milliseconds.
    if (pidfd_ >= 0) {
      struct pollfd entry = {pidfd_, POLLIN, 0};
      poll(&entry, 1, static_cast<int>(left.count()));
    } else {
      struct pollfd none = {-1, 0, 0};
      poll(&none, 1, 5);
    }
  }
}

int ChildProcess::stop(int signal_number, int timeout_ms)
{
  if (pid_ <= 0)
    return -1;
  kill(pid_, signal_number);
  if (std::optional<int> status = wait_exit(timeout_ms))
    return *status;
  // SIGKILL cannot be caught or ignored, so the wait that follows needs no deadline.
  kill(pid_, SIGKILL);
  int raw = 0;
  waitpid(pid_, &raw, 0);
  return reap(raw);
}

bool ChildProcess::wait_for(const Stream &stream, const std::string &fragment, int timeout_ms) const
{
  std::unique_lock<std::mutex> lock(mutex_);
  auto found = [&] {
    for (const auto &line : stream.lines)
      if (line.find(fragment) != std::string::npos)
        return true;
    return false;
  };
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return found() || stream.closed; });
  // Searching again separates a match from a timeout or a stream that closed without one.
  return found();
}

bool ChildProcess::wait_for_out(const std::string &fragment, int timeout_ms) const
{
  return wait_for(out_, fragment, timeout_ms);
}

bool ChildProcess::wait_for_err(const std::string &fragment, int timeout_ms) const
{
  return wait_for(err_, fragment, timeout_ms);
}

// The caller holds mutex_, since a reader may still be adding lines.
std::string ChildProcess::joined(const Stream &stream)
{
  std::string text;
  for (const auto &line : stream.lines)
    text += line + "\n";
  return text;
}

std::string ChildProcess::out() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return joined(out_);
}

std::string ChildProcess::err() const
{
  std::lock_guard<std::mutex> guard(mutex_);
  return joined(err_);
}

} // namespace tools_test
