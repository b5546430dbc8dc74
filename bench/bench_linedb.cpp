// The line database's figures (docs/line-database.md): records forwarded per second to a local
// PostgreSQL 15, and what a run spends on it: queuing its record (inside the run's record step)
// and the forward after the run with the server up, stopped, or never answering.
#include <benchmark/benchmark.h>

#include <memory>

#include "linedb/forwarder.h"
#include "linedb/outbox.h"
#include "linedb/station.h"
#include "linedb_support/pg_server.h"
#include "linedb_support/sample_records.h"
#include "support/sim_fixture.h"

namespace {

using namespace nvl::linedb;

nvl::test::PgServer* Server(benchmark::State& state) {
  static std::unique_ptr<nvl::test::PgServer> server;
  if (const std::string why = nvl::test::PgServer::MissingReason(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return nullptr;
  }
  if (!server) server = std::make_unique<nvl::test::PgServer>();
  if (!server->ok()) {
    state.SkipWithError(server->error().c_str());
    return nullptr;
  }
  return server.get();
}

std::string Record(int64_t n) {
  nvl::test::SampleRun run;
  run.run_id = "bench-" + std::to_string(n);
  return nvl::test::SampleRecordLine(run);
}

int64_t g_next = 0;  // run ids never repeat across the benchmarks' iterations

// Records per second, in batches of range(0), 1000 records per iteration.
void BM_LineDbForward(benchmark::State& state) {
  nvl::test::PgServer* server = Server(state);
  if (!server) return;
  nvl::test::TempDir dir;
  std::string error;
  auto outbox = Outbox::Open(dir.File("out.db"), error);
  ForwardOptions options;
  options.batch = static_cast<int>(state.range(0));
  options.budget = std::chrono::seconds(60);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 1000; ++i) {
      const int64_t n = g_next++;
      outbox->Put({"bench-" + std::to_string(n), "ST1", Record(n)}, error);
    }
    state.ResumeTiming();
    const ForwardReport r = Forward(*outbox, server->StationConninfo(), options);
    if (!r.error.empty() || r.sent != 1000) state.SkipWithError(r.error.c_str());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
// Real time: the forwarder mostly waits for the server.
BENCHMARK(BM_LineDbForward)
    ->Arg(1)
    ->Arg(20)
    ->Arg(100)
    ->Arg(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The run's part: one record into the outbox (a committed SQLite transaction).
void BM_LineDbQueueOneRun(benchmark::State& state) {
  nvl::test::TempDir dir;
  Config config;
  config.outbox_path = dir.File("out.db");
  config.connection = "host=/nonexistent";
  Station station(config);
  const std::string line = Record(0);
  std::string error;
  for (auto _ : state) {
    const std::string id = "queue-" + std::to_string(g_next++);
    if (!station.Queue(id, "pc", line, error)) state.SkipWithError(error.c_str());
  }
}
BENCHMARK(BM_LineDbQueueOneRun)->UseRealTime()->Unit(benchmark::kMicrosecond);

// After the run: queue one record and forward it, server up (0) or stopped (1).
void BM_LineDbRunEnd(benchmark::State& state) {
  nvl::test::PgServer* server = Server(state);
  if (!server) return;
  const bool down = state.range(0) == 1;
  if (down) server->Stop();
  nvl::test::TempDir dir;
  Config config;
  config.outbox_path = dir.File("out.db");
  config.connection = server->StationConninfo();
  Station station(config);
  std::string error;
  for (auto _ : state) {
    const int64_t n = g_next++;
    station.Queue("end-" + std::to_string(n), "pc", Record(n), error);
    station.ForwardNow();
  }
  state.counters["waiting"] = static_cast<double>(station.Status().waiting);
  if (down) server->Start();
}
BENCHMARK(BM_LineDbRunEnd)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
