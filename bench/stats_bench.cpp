// SPDX-License-Identifier: Apache-2.0
// vekpm stats on records of growing size: the time per event and the peak
// memory of `vekpm stats` itself, beside the floor (reading the file's
// bytes) and the obvious implementation (the whole record read into
// memory, converted, then counted). Each is measured in a process of its
// own, so that its peak resident memory is its own. The largest record
// has VEK_BENCH_STATS_EVENTS events (default 400,000; 10,000,000 for the
// figure in docs/performance.md), the others a quarter and a half of it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host.h"
#include "record_read.h"
#include "vekpm/record/convert.h"
#include "vekpm/stats/stats.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDevices = 16;
constexpr int kClientsPerDevice = 4;
// The whole record in memory takes about 1.3 KB an event: beyond this many
// events the obvious implementation is not run.
constexpr long kMostInMemory = 2000000;

long FromEnvironment(const char* name, long otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::strtol(value, nullptr, 10) : otherwise;
}

// A host behind the trace layer: providers on kDevices devices, clients
// setting requests in turn and now and then the system state, until about
// `events` events are recorded (a SetRequest records four).
int WriteRecord(const std::string& path, long events) {
  setenv("VEK_TRACE_MODULE", VEK_MODULE_PATH, 1);
  setenv("VEK_TRACE_FILE", path.c_str(), 1);
  const auto entry = vek_bench::LoadEntry(VEK_TRACE_LAYER_PATH);
  auto* provider = static_cast<VEKPowerStateServiceProvider*>(
      vek_bench::MakeView(entry, INTERFACE_PROVIDER));
  auto* client = static_cast<VEKPowerStateServiceClient*>(
      vek_bench::MakeView(entry, INTERFACE_CLIENT));
  auto* system = static_cast<VEKPowerState*>(
      vek_bench::MakeView(entry, INTERFACE_POWER_STATE));
  std::vector<vek_bench::TrivialProvider> providers(kDevices);
  std::vector<std::int32_t> ids;
  for (int d = 0; d < kDevices; ++d) {
    provider->AttachProvider(1, d, &providers[static_cast<std::size_t>(d)]);
    for (int c = 0; c < kClientsPerDevice; ++c) {
      std::int32_t id = 0;
      client->RegisterWithState(1, d, 0, 0, 0, &id);
      ids.push_back(id);
    }
  }
  for (long i = 0; i < events / 4; ++i) {
    if (i % 4096 == 4095) {
      system->SetSystemState(static_cast<std::int32_t>(i % 3) - 2);
    } else {
      client->SetRequest(ids[static_cast<std::size_t>(i) % ids.size()],
                         static_cast<std::int32_t>(i % 5) - 3);
    }
  }
  system->Release();
  client->Release();
  provider->Release();
  return 0;
}

int ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  std::size_t sum = 0;
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) ||
         in.gcount() > 0) {
    sum += static_cast<std::size_t>(in.gcount());
  }
  return sum == 0 ? 1 : 0;
}

// What stats would be without streaming: every event in memory first.
int WholeRecord(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  const vek_trace_record::ReadEvents read =
      vek_trace_record::ReadRecord(data.data(), data.size());
  vekpm::RecordConverter converter;
  std::vector<vekpm::Event> events;
  events.reserve(read.events.size());
  for (const vek_trace_record::Event& event : read.events) {
    events.push_back(converter.Convert(event));
  }
  vekpm::StatsCollector collector({});
  for (const vekpm::Event& event : events) {
    collector.Add(event);
  }
  return collector.Finish().devices.size() == kDevices ? 0 : 1;
}

struct Measured {
  double seconds = 0;
  double peakMb = 0;
  bool ok = false;
};

// Runs `arguments` in a child process; its time and peak resident memory.
Measured Run(std::vector<std::string> arguments, bool quiet) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    if (quiet && std::freopen("/dev/null", "w", stdout) == nullptr) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  Measured measured;
  measured.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  measured.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  measured.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return measured;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (argc == 4 && std::string(argv[1]) == "--write") {
    return WriteRecord(argv[2], std::strtol(argv[3], nullptr, 10));
  }
  if (argc == 3 && std::string(argv[1]) == "--read") {
    return ReadBytes(argv[2]);
  }
  if (argc == 3 && std::string(argv[1]) == "--whole") {
    return WholeRecord(argv[2]);
  }
  const long largest = FromEnvironment("VEK_BENCH_STATS_EVENTS", 400000);
  std::error_code error;
  const fs::path folder =
      (fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm")
                                           : fs::temp_directory_path()) /
      ("vek-stats-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  std::printf("%10s %8s  %-28s %8s %9s %9s\n", "events", "file MB", "reader",
              "seconds", "ns/event", "peak MB");
  bool ok = true;
  for (const long events : {largest / 4, largest / 2, largest}) {
    const std::string record = (folder / "stats.vektrace").string();
    ok = Run({self, "--write", record, std::to_string(events)}, false).ok && ok;
    const double fileMb =
        static_cast<double>(fs::file_size(record, error)) / (1024.0 * 1024.0);
    const struct {
      const char* name;
      std::vector<std::string> arguments;
    } readers[] = {
        {"floor: read the bytes", {self, "--read", record}},
        {"obvious: whole record", {self, "--whole", record}},
        {"vekpm stats --format json",
         {VEKPM_PATH, "stats", record, "--format", "json"}},
    };
    for (const auto& reader : readers) {
      if (reader.arguments[1] == "--whole" && events > kMostInMemory) {
        std::printf("%10ld %8.1f  %-28s (not run: about %.0f GB)\n", events,
                    fileMb, reader.name, 1.3e-6 * static_cast<double>(events));
        continue;
      }
      const Measured measured = Run(reader.arguments, true);
      ok = measured.ok && ok;
      std::printf("%10ld %8.1f  %-28s %8.3f %9.1f %9.1f\n", events, fileMb,
                  reader.name, measured.seconds,
                  measured.seconds * 1e9 / static_cast<double>(events),
                  measured.peakMb);
    }
    fs::remove(record, error);
  }
  fs::remove_all(folder, error);
  return ok ? 0 : 1;
}
