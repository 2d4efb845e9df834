// One of several programs writing to one history at once, as operator PCs of a plant do:
// history-writer URL NAME COUNT writes COUNT runs with ids NAME-0... one transaction each, then
// its first five again (a journal taken in twice). Exit code 0 when every write was stored.
#include "history/HistoryLocation.h"
#include "history/HistoryRecorder.h"

#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: history-writer URL NAME COUNT\n");
        return 2;
    }
    const HistoryLocation location{argv[1], "--history"};
    const std::string name = argv[2];
    const int count = std::atoi(argv[3]);
    QTemporaryDir home;
    HistoryRecorder recorder([&] { return location.open(); }, HistoryJournal(home.path() + "/journal.jsonl"));
    auto run = [&](int n) {
        HistoryRecord r;
        r.id = name + "-" + std::to_string(n);
        r.startMs = nowUtcMs();
        r.endMs = r.startMs + n;
        r.controller = "10.9.0." + std::to_string(n % 8 + 1);
        r.computer = name;
        r.packageInfo = "Drive " + std::to_string(n % 3);
        r.result = "success";
        return r;
    };
    int failures = 0;
    for (int n = 0; n < count; ++n) {
        const HistoryWrite write = recorder.record({run(n)});
        if (!write.stored) {
            std::fprintf(stderr, "%s\n", write.error.c_str());
            ++failures;
        }
    }
    for (int n = 0; n < 5 && n < count; ++n)
        if (!recorder.record({run(n)}).stored)
            ++failures;
    return failures == 0 ? 0 : 1;
}
