// Micro benchmarks of the supervision's hot paths: one health probe against
// the reference daemon, ensure_daemon when the daemon is already healthy,
// the HMAC of a proof, and the state-file reads. The daemon runs in a private
// temporary data directory on a free port; nothing of the user's is touched.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon_client/probe.h"
#include "platform/crypto.h"
#include "supervisor/app_paths.h"
#include "supervisor/launch.h"
#include "supervisor/state_files.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// A free port on 127.0.0.1, picked by the system.
std::uint16_t free_port() {
  // The zeroed address leaves the port at 0, which lets the system choose one at bind; getsockname
  // reads the choice back. The socket is closed before the return so that the daemon can bind the
  // port itself.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Owns the temporary directory and the daemon that runs in it. start() must have succeeded before
// a benchmark probes the daemon.
class Daemon {
 public:
  bool start() {
    // mkdtemp overwrites the six X in place, so it needs this writable copy. root_ is set only
    // after it succeeds, and the destructor relies on that.
    std::string pattern = (fs::temp_directory_path() / "korvel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    root_ = pattern;
    const fs::path data_dir = root_ / "Loomstead";
    fs::create_directories(data_dir);
    // The unnamed stream closes at the end of this statement, so the port is in the file before
    // ensure_daemon runs.
    std::ofstream(data_dir / "config.json") << "{\"port\": " << free_port() << "}\n";
    AppPaths paths;
    paths.data_dir = data_dir;
    paths.daemon_dir = fs::path(KORVEL_BENCH_DAEMON_DIR);
    set_app_paths_for_testing(paths);
    return ensure_daemon();
  }
  ~Daemon() {
    quitting = true;
    kill_spawned_daemon();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

 private:
  fs::path root_;
};

void BM_ProbeRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    if (probe_daemon_health() != DaemonHealth::Healthy) state.SkipWithError("daemon not healthy");
  }
}
// Wall time, because a probe mostly waits on the socket and CPU time would leave that wait out.
BENCHMARK(BM_ProbeRoundTrip)->UseRealTime();

void BM_EnsureDaemonWhenHealthy(benchmark::State& state) {
  for (auto _ : state) {
    if (!ensure_daemon()) state.SkipWithError("daemon not healthy");
  }
}
BENCHMARK(BM_EnsureDaemonWhenHealthy)->UseRealTime();

void BM_HmacOfProof(benchmark::State& state) {
  // Both inputs are built outside the loop so that only the HMAC is timed. The nonce has 32 hex
  // digits, as many as a probe sends.
  const std::string token(64, 'a');
  const std::string nonce = "00112233445566778899aabbccddeeff";
  for (auto _ : state) {
    auto mac = platform::hmac_sha256(token, nonce);
    // Keeps the compiler from dropping a result that nothing else uses.
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_HmacOfProof);

void BM_ReadDaemonPort(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_daemon_port());
}
BENCHMARK(BM_ReadDaemonPort);

void BM_ReadViewerToken(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_viewer_token());
}
BENCHMARK(BM_ReadViewerToken);

void BM_ReadDaemonPid(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_daemon_pid());
}
BENCHMARK(BM_ReadDaemonPid);

}  // namespace
}  // namespace korvel

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so the next check sees only what it did not
  // recognize.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // A local of main, so its destructor also cleans up when start() fails halfway.
  korvel::Daemon daemon;
  if (!daemon.start()) {
    std::fprintf(stderr, "micro_bench: the reference daemon did not become healthy\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
