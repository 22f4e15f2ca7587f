// In-process figures: the cost of the polled reports on a finished job,
// counting every allocation made while they run, the job's own elapsed_ms
// for a whole copy, and a plan of the job beside a probe of its input.
//
// usage: reports_bench [benchmark flags] INPUT OUTPUT-FOLDER
// The outputs are named after the input's extension: finished.EXT holds the
// job whose reports are timed, job.EXT the timed copies.
#include <benchmark/benchmark.h>
#include <hushreel.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Every allocation in the process goes through these, the shared library's
// and FFmpeg's included, since an executable's definitions come first in
// symbol lookup.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<uint64_t> g_allocations{0};

void count_allocation() {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

extern "C" {

void *malloc(size_t size) {
    count_allocation();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    count_allocation();
    return __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size) {
    count_allocation();
    return __libc_realloc(ptr, size);
}

void *memalign(size_t alignment, size_t size) {
    count_allocation();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
    count_allocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
    count_allocation();
    void *p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"

namespace {

const char *g_input = nullptr;
char g_finished_output[4096];
char g_job_output[4096];
int32_t g_finished_job = -1;

// Runs one job to its end, polling its state; returns its id (still to be
// freed), or a negative start code.
int32_t run_job(const char *output, uint32_t options = 0) {
    (void)std::remove(output);
    const int32_t id = options ? hushreel_start_with(g_input, output, options) : hushreel_start(g_input, output);
    if (id < 0) return id;
    while (hushreel_status(id) < HUSHREEL_STATE_DONE)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return id;
}

int64_t result_number(const char *json, const char *key) {
    const char *at = std::strstr(json, key);
    return at ? std::strtoll(at + std::strlen(key), nullptr, 10) : -1;
}

// Times one report on the finished job; any allocation during the timed loop
// fails the benchmark.
void time_report(benchmark::State &state, const char *(*report)(int32_t)) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state)
        benchmark::DoNotOptimize(report(g_finished_job));
    const uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
    state.counters["allocations"] = static_cast<double>(allocations);
    if (allocations != 0) state.SkipWithError("the report allocated memory");
}

void BM_progress(benchmark::State &state) {
    time_report(state, hushreel_progress);
}

void BM_result(benchmark::State &state) {
    time_report(state, hushreel_result);
}

// A whole job, timed by the library's own elapsed_ms (from the worker's
// start to the renamed, complete output): the plain start's remux, and, with
// the argument 1, a job that keeps metadata, which copies an MP4 by editing
// its boxes.
void BM_job_elapsed(benchmark::State &state) {
    const uint32_t options = state.range(0) ? HUSHREEL_KEEP_METADATA : 0;
    for (auto _ : state) {
        const int32_t id = run_job(g_job_output, options);
        if (id < 0) {
            state.SkipWithError("the job did not start");
            break;
        }
        const int32_t final_state = hushreel_status(id);
        const int64_t elapsed_ms = result_number(hushreel_result(id), "\"elapsed_ms\":");
        hushreel_free(id);
        if (final_state != HUSHREEL_STATE_DONE || elapsed_ms < 0) {
            state.SkipWithError("the job did not finish");
            break;
        }
        state.SetIterationTime(static_cast<double>(elapsed_ms) / 1000.0);
        state.counters["elapsed_ms"] = static_cast<double>(elapsed_ms);
    }
}

// Both read the input's stream info; the probe also measures audio that
// states no bit rate, the plan builds the output and writes its header into
// memory.
void BM_probe(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(hushreel_probe(g_input));
}

void BM_plan(benchmark::State &state) {
    for (auto _ : state) {
        const char *plan = hushreel_plan(g_input, g_job_output, HUSHREEL_DROP_UNSTORABLE);
        if (std::strncmp(plan, "{\"ok\":true,", 11) != 0) {
            state.SkipWithError("the plan is not ok");
            break;
        }
    }
}

} // namespace

BENCHMARK(BM_progress);
BENCHMARK(BM_result);
BENCHMARK(BM_job_elapsed)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_probe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plan)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s [benchmark flags] INPUT OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    g_input = argv[1];
    const char *dot = std::strrchr(g_input, '.');
    const char *ext = dot ? dot : "";
    std::snprintf(g_finished_output, sizeof g_finished_output, "%s/finished%s", argv[2], ext);
    std::snprintf(g_job_output, sizeof g_job_output, "%s/job%s", argv[2], ext);
    g_finished_job = run_job(g_finished_output);
    if (g_finished_job < 0 || hushreel_status(g_finished_job) != HUSHREEL_STATE_DONE) {
        std::fprintf(stderr, "reports_bench: the job on %s did not finish: %s\n", g_input,
                     g_finished_job < 0 ? "start refused" : hushreel_result(g_finished_job));
        return 1;
    }
    // A counter that a job leaves at zero is not counting: the zero of the
    // reports would prove nothing.
    if (g_allocations.load(std::memory_order_relaxed) == 0) {
        std::fprintf(stderr, "reports_bench: the allocation counter saw no allocation\n");
        return 1;
    }
    benchmark::AddCustomContext("hushreel_version", hushreel_version());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    hushreel_free(g_finished_job);
    (void)std::remove(g_finished_output);
    (void)std::remove(g_job_output);
    return 0;
}
