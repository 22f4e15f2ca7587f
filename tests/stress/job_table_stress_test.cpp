// Random sequences of every job operation across all four slots, checked
// against a model of the table after each step. The seed is printed and can
// be replayed with HUSHREEL_STRESS_SEED; HUSHREEL_STRESS_OPS and
// HUSHREEL_STRESS_SECONDS bound the run.
#include <gtest/gtest.h>
#include <hushreel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "fixtures.h"
#include "job.h"

namespace {

int env_or(const char *name, int fallback) {
    const char *value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

int thread_count() {
    return fx::count_entries("/proc/self/task", "") - 2; // less "." and ".."
}

// A joined thread may linger in /proc for a moment after pthread_join.
int thread_count_settled(int expected) {
    int count = thread_count();
    for (int i = 0; i < 1000 && count != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = thread_count();
    }
    return count;
}

// What a start is given, and how its job must end when it runs to its end.
struct job_kind {
    const char *name;
    std::string input;
    const char *out_name; // inside the job's own folder
    int32_t start_code;   // a negative code, or 0 for a job
    int32_t natural_end;  // the final state when nobody stops it
    const char *error;    // the failure text of a failed job
};

struct slot_model {
    bool in_use = false;
    const job_kind *kind = nullptr;
    std::string folder;
    std::string out;
    int32_t final_state = -1; // -1 until a final state has been seen
    std::string final_progress;
    std::string final_result;
};

class stress_run {
  public:
    explicit stress_run(uint64_t seed) : rng_(seed) {
        const std::string tiny = fx::make("stress_tiny.mkv", "-f lavfi -i testsrc=size=64x48:rate=10:duration=0.5 "
                                                             "-f lavfi -i sine=duration=0.5 -c:v mpeg4 -c:a aac");
        const std::string looped = fx::make("stress_long.mkv", "-stream_loop 150 -i " + fx::quote(tiny) + " -c copy");
        kinds_ = {
            {"tiny", tiny, "out.mkv", 0, HUSHREEL_STATE_DONE, ""},
            {"long", looped, "out.mkv", 0, HUSHREEL_STATE_DONE, ""},
            {"long to mp4", looped, "out.mp4", 0, HUSHREEL_STATE_DONE, ""},
            {"unknown extension", tiny, "out.unknownext", 0, HUSHREEL_STATE_FAILED, "cannot create output"},
            {"missing folder", tiny, "missing/out.mkv", 0, HUSHREEL_STATE_FAILED, "cannot open output file"},
            {"video only", fx::video_only_mp4(), "out.mkv", HUSHREEL_ERR_NO_AUDIO, 0, ""},
            {"missing input", fx::path("no such input.mkv"), "out.mkv", HUSHREEL_ERR_OPEN, 0, ""},
        };
        root_ = fx::path("stress");
        mkdir(root_.c_str(), 0755);
        // The first thread that the process creates may bring a runtime's
        // own helper thread (ThreadSanitizer's): count after one job.
        const std::string warm_up = root_ + "/warm_up.mkv";
        const int32_t id = hushreel_start(tiny.c_str(), warm_up.c_str());
        EXPECT_EQ(fx::wait_final(id), HUSHREEL_STATE_DONE);
        hushreel_free(id);
        std::remove(warm_up.c_str());
        threads_at_start = thread_count();
    }

    int threads_at_start = 0;

    // One random operation; false once a check has failed.
    bool step() {
        const int op = pick(100);
        if (op < 18) return start();
        if (op < 32) return status(random_id());
        if (op < 50) return progress(random_id());
        if (op < 66) return result(random_id());
        if (op < 76) return cancel(random_id());
        if (op < 90) return release(random_id());
        std::this_thread::sleep_for(std::chrono::microseconds(pick(3000)));
        return true;
    }

    bool release_all() {
        for (int32_t id = 0; id < 4; ++id)
            if (!release(id)) return false;
        return true;
    }

    int jobs_started = 0;
    int endings_seen[6] = {}; // by final state
    int freed_unfinished = 0;

  private:
    std::mt19937_64 rng_;
    std::vector<job_kind> kinds_;
    slot_model slots_[4];
    std::string root_;
    int folders_made_ = 0;

    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

    int32_t random_id() {
        static const int32_t unusual[] = {-1, 4, INT32_MIN, INT32_MAX};
        return pick(10) == 0 ? unusual[pick(4)] : pick(4);
    }

    bool valid(int32_t id) const { return id >= 0 && id < 4 && slots_[id].in_use; }

    bool start() {
        const job_kind &kind = kinds_[static_cast<size_t>(pick(static_cast<int>(kinds_.size())))];
        const std::string folder = root_ + "/job" + std::to_string(folders_made_++);
        mkdir(folder.c_str(), 0755);
        const std::string out = folder + "/" + kind.out_name;
        const int32_t id = hushreel_start(kind.input.c_str(), out.c_str());
        int32_t expected = kind.start_code;
        if (expected == 0) {
            expected = HUSHREEL_ERR_BUSY;
            for (int32_t i = 3; i >= 0; --i)
                if (!slots_[i].in_use) expected = i;
        }
        EXPECT_EQ(id, expected) << "start of " << kind.name;
        if (id != expected) return false;
        if (id < 0) {
            EXPECT_EQ(rmdir(folder.c_str()), 0) << "a refused start left files in " << folder;
            return !::testing::Test::HasFailure();
        }
        ++jobs_started;
        slots_[id] = slot_model{true, &kind, folder, out};
        return true;
    }

    bool status(int32_t id) {
        const int32_t state = hushreel_status(id);
        if (!valid(id)) {
            EXPECT_EQ(state, -1) << "status of free id " << id;
            return state == -1;
        }
        return check_state(id, state);
    }

    // A valid state; a final one never changes until the job is freed.
    bool check_state(int32_t id, int32_t state) {
        slot_model &m = slots_[id];
        EXPECT_TRUE(state == 0 || state == 2 || state == 3 || state == 4 || state == 5)
            << "job " << id << " state " << state;
        if (m.final_state >= 0) EXPECT_EQ(state, m.final_state) << "final state of job " << id << " changed";
        if (state >= HUSHREEL_STATE_DONE && m.final_state < 0) record_final(id, state);
        return !::testing::Test::HasFailure();
    }

    // The first sight of a final state: both reports must carry the job's
    // final figures, checked against the file system, and stay as they are.
    void record_final(int32_t id, int32_t state) {
        slot_model &m = slots_[id];
        m.final_state = state;
        ++endings_seen[state];
        m.final_progress = hushreel_progress(id);
        m.final_result = hushreel_result(id);
        const auto progress = fx::parse(m.final_progress.c_str());
        const auto result = fx::parse(m.final_result.c_str());
        EXPECT_EQ(progress["state"], state);
        EXPECT_EQ(result["state"], state);
        if (state == HUSHREEL_STATE_FAILED) {
            EXPECT_EQ(m.kind->natural_end, HUSHREEL_STATE_FAILED) << m.kind->name;
            EXPECT_EQ(result["error"], m.kind->error) << m.kind->name;
            EXPECT_FALSE(fx::exists(m.out));
            return;
        }
        EXPECT_EQ(result["packets_written"], progress["packets"]);
        EXPECT_EQ(result["out_path"], m.out);
        if (state == HUSHREEL_STATE_DONE) {
            EXPECT_EQ(m.kind->natural_end, HUSHREEL_STATE_DONE) << m.kind->name;
            EXPECT_EQ(progress["percent"], 100.0);
            EXPECT_EQ(result["ok"], true);
            EXPECT_EQ(result["out_size_bytes"], fx::size_of(m.out));
            EXPECT_GT(result["packets_written"].get<int64_t>(), 0);
            EXPECT_GT(result["duration_ms"].get<int64_t>(), 0);
        } else {
            EXPECT_EQ(result["ok"], false);
            EXPECT_EQ(result["out_size_bytes"], 0);
            EXPECT_EQ(result["elapsed_ms"], 0);
            EXPECT_FALSE(fx::exists(m.out)) << "cancelled job left its output";
        }
    }

    bool report(int32_t id, const char *text, const std::string slot_model::*final_text) {
        const std::string copy = text;
        if (!valid(id)) {
            EXPECT_EQ(copy, "{\"error\":\"bad id\"}");
            return !::testing::Test::HasFailure();
        }
        const auto json = nlohmann::json::parse(copy, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << copy;
        if (json.is_discarded()) return false;
        const int32_t state = json["state"].get<int32_t>();
        if (!check_state(id, state)) return false;
        const std::string &recorded = slots_[id].*final_text;
        if (state >= HUSHREEL_STATE_DONE) EXPECT_EQ(copy, recorded) << "final report changed";
        return !::testing::Test::HasFailure();
    }

    bool progress(int32_t id) { return report(id, hushreel_progress(id), &slot_model::final_progress); }
    bool result(int32_t id) { return report(id, hushreel_result(id), &slot_model::final_result); }

    bool cancel(int32_t id) {
        hushreel_cancel(id);
        return true;
    }

    // After a free the id is invalid and the job's folder holds its output
    // only when the job was seen done; a job freed before it was seen to end
    // may have finished in between, and then its output is complete.
    bool release(int32_t id) {
        hushreel_free(id);
        EXPECT_EQ(hushreel_status(id), -1);
        if (!valid(id)) return !::testing::Test::HasFailure();
        slot_model &m = slots_[id];
        m.in_use = false;
        if (m.final_state >= 0) {
            EXPECT_EQ(fx::exists(m.out), m.final_state == HUSHREEL_STATE_DONE) << m.out;
        } else if (++freed_unfinished, fx::exists(m.out)) {
            EXPECT_EQ(m.kind->natural_end, HUSHREEL_STATE_DONE) << m.kind->name;
            EXPECT_FALSE(fx::ffprobe(m.out).is_null()) << "output of a job freed while running is not complete";
        }
        std::remove(m.out.c_str());
        EXPECT_EQ(rmdir(m.folder.c_str()), 0) << "files left in " << m.folder;
        if (!slots_[0].in_use && !slots_[1].in_use && !slots_[2].in_use && !slots_[3].in_use) {
            EXPECT_EQ(thread_count_settled(threads_at_start), threads_at_start)
                << "threads left after every job was freed";
        }
        return !::testing::Test::HasFailure();
    }
};

TEST(JobTableStress, RandomOperationsKeepTheInvariants) {
    const char *seed_text = std::getenv("HUSHREEL_STRESS_SEED");
    const uint64_t seed = seed_text && *seed_text ? std::strtoull(seed_text, nullptr, 10) : std::random_device{}();
    const int max_ops = env_or("HUSHREEL_STRESS_OPS", 4000);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(env_or("HUSHREEL_STRESS_SECONDS", 60));
    std::printf("stress seed %llu (replay with HUSHREEL_STRESS_SEED=%llu)\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed));
    SCOPED_TRACE("HUSHREEL_STRESS_SEED=" + std::to_string(seed));

    stress_run run(seed);
    int ops = 0;
    bool ok = true;
    while (ok && ops < max_ops && std::chrono::steady_clock::now() < deadline) {
        ok = run.step();
        ++ops;
    }
    if (ok) ok = run.release_all();
    std::printf("stress: %d operations, %d jobs started; seen done %d, cancelled %d, failed %d; freed before an "
                "end was seen %d\n",
                ops, run.jobs_started, run.endings_seen[3], run.endings_seen[4], run.endings_seen[5],
                run.freed_unfinished);
    EXPECT_TRUE(ok) << "failed at operation " << ops;
    EXPECT_EQ(thread_count_settled(run.threads_at_start), run.threads_at_start);
    EXPECT_EQ(fx::count_entries(fx::path("stress"), ""), 2) << "the jobs' folders are not all empty and gone";
}

} // namespace
