// hushreel_probe on arbitrary bytes written to a file: it must not crash,
// leak or hang, and its report must always be one JSON object with "ok".
#include <hushreel.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

namespace {

std::string g_folder;
std::string g_input;

void remove_scratch() {
    std::remove(g_input.c_str());
    rmdir(g_folder.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    av_log_set_level(AV_LOG_QUIET); // the harness's choice: FFmpeg's warnings only slow it down
    char folder[] = "/tmp/hushreel-fuzz-probe-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    g_folder = folder;
    g_input = g_folder + "/input";
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = std::fopen(g_input.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    const auto report = nlohmann::json::parse(hushreel_probe(g_input.c_str()), nullptr, false);
    if (report.is_discarded() || !report.is_object() || !report.contains("ok")) std::abort();
    if (report["ok"] == true && report["size_bytes"] != static_cast<int64_t>(size)) std::abort();
    return 0;
}
