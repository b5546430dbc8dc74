// A station process for the line database's tests, using the outbox and the forwarder as the
// tool does:
//
//   nvl-linedb-driver queue OUTBOX STATION PREFIX COUNT EVERY CONNINFO
//       queues COUNT runs (run ids PREFIX-0 ...), forwarding after every EVERY of them, then
//       forwards until the outbox is empty (exit 0) or it gives up (exit 1).
//   nvl-linedb-driver sample OUTBOX
//       queues the small line of docs/line-database.md's examples.
//   nvl-linedb-driver forward OUTBOX CONNINFO BATCH [hang]
//       one forward; with `hang`, after the server's first commit it writes "committed" and
//       waits to be killed, before the outbox's delete.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "linedb/forwarder.h"
#include "linedb/outbox.h"
#include "linedb_support/sample_records.h"

using namespace nvl::linedb;

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  std::string error;
  if (command == "queue" && argc == 8) {
    auto outbox = Outbox::Open(argv[2], error);
    if (!outbox) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    const int count = std::atoi(argv[5]);
    const int every = std::atoi(argv[6]);
    ForwardOptions options;
    options.budget = std::chrono::seconds(10);
    options.batch = 20;
    for (int i = 0; i < count; ++i) {
      nvl::test::SampleRun run;
      run.run_id = std::string(argv[4]) + "-" + std::to_string(i);
      run.host_name = argv[3];
      run.start_minute = i;
      if (!outbox->Put({run.run_id, argv[3], nvl::test::SampleRecordLine(run)}, error))
        return std::fprintf(stderr, "%s\n", error.c_str()), 1;
      if ((i + 1) % every == 0) Forward(*outbox, argv[7], options);
    }
    for (int tries = 0; tries < 20; ++tries) {
      const ForwardReport r = Forward(*outbox, argv[7], options);
      if (r.error.empty() && r.waiting == 0) return 0;
    }
    return 1;
  }
  if (command == "sample" && argc == 3) {
    auto outbox = Outbox::Open(argv[2], error);
    if (!outbox) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    for (const auto& [station, run] : nvl::test::SmallLine())
      if (!outbox->Put({run.run_id, station, nvl::test::SampleRecordLine(run)}, error))
        return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    return 0;
  }
  if (command == "forward" && (argc == 5 || argc == 6)) {
    auto outbox = Outbox::Open(argv[2], error);
    if (!outbox) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    ForwardOptions options;
    options.budget = std::chrono::seconds(10);
    options.batch = std::atoi(argv[4]);
    if (argc == 6) {
      options.after_commit = [](size_t) {
        std::fputs("committed\n", stdout);
        std::fflush(stdout);
        for (;;)
          ::pause();
      };
    }
    const ForwardReport r = Forward(*outbox, argv[3], options);
    std::printf("sent %lld waiting %lld %s\n", static_cast<long long>(r.sent),
                static_cast<long long>(r.waiting), r.error.c_str());
    return r.error.empty() ? 0 : 1;
  }
  std::fputs("usage: see the source\n", stderr);
  return 2;
}
