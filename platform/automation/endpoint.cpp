/*
 * Finds, checks and prepares the Unix-socket endpoint of the automation server, keeps its
 * registration file, and starts the server program. Endpoint strings stay in "unix:<path>" form,
 * and SocketPathOf strips the prefix wherever a filesystem call needs the path. The server calls
 * PrepareLocalEndpoint before it listens. Clients call CheckLocalEndpointOwner and
 * LocalEndpointAlive or WaitForLocalEndpoint before they connect. The registration file holds
 * Program= and Endpoint= lines and is replaced as a whole through a temporary file and a rename.
 * StartServerProcess launches the server detached through a double fork and learns the server's
 * PID, or the exec error, through a pipe.
 */
#include "platform/automation/endpoint.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/paths.h"

// Read by StartServerProcess to copy the caller's environment into the server's.
extern char** environ;

namespace kavrin::automation {

namespace {

// An unset variable and an empty one both give an empty string, and callers treat them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// "/tmp/a/s.sock" gives "/tmp/a", "/s.sock" gives "/", and "s.sock" gives ".".
std::string Dirname(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// Has to be called straight after the failing call, before any other call can overwrite errno.
std::string ErrnoText() {
  return std::strerror(errno);
}

}  // namespace

std::string NormalizeEndpoint(const std::string& text) {
  if (text.empty() || text.rfind("unix:", 0) == 0 || text.find(':') != std::string::npos) return text;
  return "unix:" + text;
}

// With neither variable set and uid 1000, the result is "unix:/tmp/kavrinsrv-1000/kavrinsrv.sock".
std::string ResolveLocalEndpoint() {
  std::string e = Env("KAVRIN_ENDPOINT");
  if (!e.empty()) return NormalizeEndpoint(e);
  std::string rt = Env("XDG_RUNTIME_DIR");
  if (!rt.empty()) return "unix:" + rt + "/kavrinsrv.sock";
  return fmt::format("unix:/tmp/kavrinsrv-{}/kavrinsrv.sock", getuid());
}

std::string SocketPathOf(const std::string& endpoint) {
  if (endpoint.rfind("unix://", 0) == 0) return endpoint.substr(7);
  if (endpoint.rfind("unix:", 0) == 0) return endpoint.substr(5);
  return {};
}

bool LocalEndpointAlive(const std::string& endpoint) {
  const std::string path = SocketPathOf(endpoint);
  // The path together with its terminating NUL must fit in sun_path, which is why size() + 1 bytes
  // are copied below. A path that does not fit counts as not alive.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Only a successful connect means a listener; a refused connect or a missing file both give
  // false.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

bool WaitForLocalEndpoint(const std::string& endpoint, uint32_t timeoutMs) {
  // Measured on the steady clock, so changes to the wall clock do not stretch the wait. With
  // timeoutMs 0 the endpoint is still probed once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (LocalEndpointAlive(endpoint)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void CheckLocalEndpointOwner(const std::string& endpoint) {
  const std::string path = SocketPathOf(endpoint);
  if (path.empty()) return;
  const std::string dir = Dirname(path);
  // Only a folder in /tmp can have been made by someone else to catch our calls (the runtime folder
  // and explicitly named endpoints are the user's choice).
  if (dir.rfind("/tmp/", 0) != 0) return;
  // lstat is used rather than stat, so a symlink in the folder's place is not a directory and is
  // refused.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return;  // no server there: the connect says so
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid())
    throw std::runtime_error(fmt::format(
        "The folder {} of the server's socket does not belong to this user (owner {}); not connecting", dir,
        st.st_uid));
  // 077 catches any group or other bit: mode 0750 leaves 050 and is refused.
  if ((st.st_mode & 077) != 0)
    throw std::runtime_error(
        fmt::format("The folder {} of the server's socket is open to other users (mode {:o}); not connecting",
                    dir, st.st_mode & 0777));
  // A missing socket file passes here; the connect reports it.
  if (lstat(path.c_str(), &st) == 0 && st.st_uid != getuid())
    throw std::runtime_error(fmt::format(
        "The server's socket {} does not belong to this user (owner {}); not connecting", path, st.st_uid));
}

void PrepareLocalEndpoint(const std::string& endpoint) {
  const std::string path = SocketPathOf(endpoint);
  if (path.empty()) throw std::runtime_error(fmt::format("Not a local endpoint: {}", endpoint));
  // Uses the same length limit as LocalEndpointAlive, so the server never binds a path its clients
  // cannot probe.
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    throw std::runtime_error(fmt::format("Socket path too long: {}", path));
  const std::string dir = Dirname(path);
  struct stat st {};
  // EEXIST from mkdir is tolerated when another process creates the folder at the same moment;
  // ownership is then checked again below.
  if (lstat(dir.c_str(), &st) != 0) {
    // Parents as usual, the socket's own folder private.
    if (!ForceDirectories(Dirname(dir)) || (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST))
      throw std::runtime_error(fmt::format("Cannot create the folder {}: {}", dir, ErrnoText()));
    if (lstat(dir.c_str(), &st) != 0)
      throw std::runtime_error(fmt::format("Cannot create the folder {}: {}", dir, ErrnoText()));
    // Someone else may have made it between the look and the mkdir.
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid())
      throw std::runtime_error(fmt::format("The folder {} does not belong to this user", dir));
    // Sets exactly 0700 also when EEXIST left a folder with other mode bits.
    chmod(dir.c_str(), 0700);
  } else if (dir.rfind("/tmp/", 0) == 0) {
    // A folder in /tmp may have been made by someone else to catch our socket.
    if (!S_ISDIR(st.st_mode) || st.st_uid != getuid())
      throw std::runtime_error(fmt::format("The folder {} does not belong to this user", dir));
    // A folder with mode 0755 that belongs to this user is narrowed to 0700; if the narrowing
    // fails, the endpoint is refused.
    if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0)
      throw std::runtime_error(fmt::format("Cannot restrict the folder {}: {}", dir, ErrnoText()));
  }
  // A live listener is never displaced. A leftover socket file is removed so that bind can
  // succeed. Any other kind of file is refused and left in place.
  if (lstat(path.c_str(), &st) == 0) {
    if (LocalEndpointAlive(endpoint))
      throw std::runtime_error(fmt::format("A server already listens on {}", endpoint));
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(fmt::format("{} exists and is not a socket", path));
    if (unlink(path.c_str()) != 0)
      throw std::runtime_error(fmt::format("Cannot remove the stale socket {}: {}", path, ErrnoText()));
  }
}

std::string RegistrationFileName() {
  return GetServerDataDir() + "/KavrinSrv.registration";
}

// The file is written to a temporary file and then renamed over the old one in the same folder, so
// a reader sees either the whole old file or the whole new one. The flush makes write errors show
// in the stream state before it is checked.
void WriteRegistration(const TRegistration& reg) {
  const std::string dir = GetServerDataDir();
  if (dir.empty() || !ForceDirectories(dir))
    throw std::runtime_error(fmt::format("Cannot create the data folder {}", dir));
  const std::string name = RegistrationFileName();
  const std::string tmp = name + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << "Program=" << reg.Program << "\n"
      << "Endpoint=" << reg.Endpoint << "\n";
    f.flush();
    if (!f) throw std::runtime_error(fmt::format("Cannot write {}", tmp));
  }
  if (rename(tmp.c_str(), name.c_str()) != 0)
    throw std::runtime_error(fmt::format("Cannot write {}: {}", name, ErrnoText()));
}

// Unknown lines are ignored, and a repeated key keeps its last value. Without Program the file
// counts as absent and reg is left unchanged; Endpoint may stay empty.
bool ReadRegistration(TRegistration& reg) {
  std::ifstream f(RegistrationFileName());
  if (!f) return false;
  TRegistration r;
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Program=", 0) == 0) r.Program = line.substr(8);
    if (line.rfind("Endpoint=", 0) == 0) r.Endpoint = line.substr(9);
  }
  if (r.Program.empty()) return false;
  reg = r;
  return true;
}

bool RemoveRegistration() {
  const std::string name = RegistrationFileName();
  // errno is read only when unlink fails; a file that is already missing counts as removed.
  return unlink(name.c_str()) == 0 || errno == ENOENT;
}

pid_t StartServerProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& endpoint) {
  // Everything the child needs is prepared here: between fork and exec only async-signal-safe calls.
  std::vector<std::string> env;
  // Any KAVRIN_ENDPOINT the caller has is dropped, so the server gets at most one, the one passed
  // here. argv and envp point into strings that outlive the fork.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "KAVRIN_ENDPOINT=", 16) != 0) env.emplace_back(*e);
  if (!endpoint.empty()) env.push_back("KAVRIN_ENDPOINT=" + endpoint);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The server is started through an intermediate process, so that it is nobody's child (no zombie in
  // the client, no signals of the client's terminal). The pipe reports its PID, or errno of a failed exec.
  int fds[2];
  // With O_CLOEXEC the server's copy of the write end closes at a successful exec, so the read
  // below reaches end of file.
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error(fmt::format("Cannot start {}: {}", program, ErrnoText()));
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error(fmt::format("Cannot start {}: {}", program, ErrnoText()));
  }
  if (child == 0) {
    close(fds[0]);
    // The new session detaches the server from the client's terminal. The cleared signal mask
    // keeps blocked signals of the client from carrying over into the server.
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    pid_t server = fork();
    if (server == 0) {
      execve(program.c_str(), argv.data(), envp.data());
      int err = -errno;
      (void)!write(fds[1], &err, sizeof(err));
      _exit(127);
    }
    // A failed second fork is reported as a negative errno in place of a PID.
    int report = server > 0 ? server : -errno;
    (void)!write(fds[1], &report, sizeof(report));
    _exit(0);
  }
  close(fds[1]);
  int status = 0;
  // Reaping the intermediate process at once leaves no zombie, and the server, now orphaned, is no
  // child of this process.
  waitpid(child, &status, 0);
  int first = 0, second = 0;
  ssize_t n1 = read(fds[0], &first, sizeof(first));
  // Blocks until the server execs or exits. Whichever of the two reports arrives first, a negative
  // value ends in the throw below.
  ssize_t n2 = read(fds[0], &second, sizeof(second));  // only present when exec failed
  close(fds[0]);
  // A short first read, for example 0 bytes when the intermediate process died without writing, is
  // reported as EIO.
  if (n1 != sizeof(first) || first < 0)
    throw std::runtime_error(
        fmt::format("Cannot start {}: {}", program, std::strerror(n1 == sizeof(first) ? -first : EIO)));
  if (n2 == sizeof(second) && second < 0)
    throw std::runtime_error(fmt::format("Cannot start {}: {}", program, std::strerror(-second)));
  return first;
}

}  // namespace kavrin::automation
