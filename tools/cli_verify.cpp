// The verify command; see cli_verify.h.
#include "cli_verify.h"

#include <hushreel.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli_log.h"
#include "cli_options.h"
#include "cli_text.h"

// Goes to stdout for --help and to usage_error() when the command line is refused. An option added
// to parse_verify_options() has to be described here by hand.
const char VERIFY_USAGE[] = "usage: hushreel verify [--json] [--left-out N]... [-v|-q] IN OUT\n"
                            "\n"
                            "Reads IN as a copy reads it and OUT whole, and compares every packet of\n"
                            "IN's streams but audio with OUT's streams in order: the same number of\n"
                            "packets, payloads, key-frame flags and timestamps (one shift of the whole\n"
                            "file aside). OUT may come from any tool.\n"
                            "\n"
                            "  --left-out N   IN's stream N is not expected in OUT (a stream that OUT's\n"
                            "                 container could not store); may be given again\n"
                            "  --json         print the comparison's report as one line of JSON\n"
                            "  -v, --verbose  also show FFmpeg's warnings, not only its errors\n"
                            "  -q, --quiet    show none of FFmpeg's messages\n"
                            "\n"
                            "exit status: 0 every stream equal, 1 a difference (the first is named) or a\n"
                            "file that cannot be read, 2 usage error\n";

namespace {

// The defaults are those of a run without options; the parser changes only what is named.
struct verify_options {
    bool json = false;
    verbosity log = verbosity::errors;
    // Kept in the order given, repeats included, and handed to the library as one array.
    std::vector<int32_t> left_out;
    // Pointers into argv, not copies. After a successful parse there are exactly two: IN, then
    // OUT.
    std::vector<const char *> files;
};

// Accepts 0 to INT32_MAX and leaves *index alone otherwise. strtol() reads an empty text as 0 with
// end at its terminator, so that case has its own test; "3x" is refused because end stops at the
// 'x'.
bool stream_index(const char *text, int32_t *index) {
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 0 || value > INT32_MAX) return false;
    *index = static_cast<int32_t>(value);
    return true;
}

// Returns -1 to run, else the exit status.
int parse_verify_options(int argc, char **argv, verify_options *options) {
    // Starts at 2, after the program's name and the command word.
    for (int i = 2; i < argc; ++i) {
        const char *arg = argv[i];
        const char *value = nullptr;
        // Acts as soon as it is reached: a bad option before it is reported instead, and one after
        // it is not looked at.
        if (is_flag(arg, "-h", "--help")) {
            (void)std::fputs(VERIFY_USAGE, stdout);
            return EXIT_ALL_DONE;
        }
        if (std::strcmp(arg, "--json") == 0) {
            options->json = true;
        } else if (is_flag(arg, "-v", "--verbose")) {
            // -v and -q set the same field, so the later of the two counts.
            options->log = verbosity::warnings;
        } else if (is_flag(arg, "-q", "--quiet")) {
            options->log = verbosity::quiet;
        } else if (std::strcmp(arg, "--left-out") == 0 || std::strncmp(arg, "--left-out=", 11) == 0) {
            // "--left-out" is 10 characters long, so arg[10] is either the '=' or the terminator.
            // In "--left-out=3" the value starts at 11; otherwise the next argument is taken and i
            // moves past it, even when it starts with '-'.
            value = arg[10] == '=' ? arg + 11 : (i + 1 < argc ? argv[++i] : nullptr);
            int32_t index = 0;
            if (!value || !stream_index(value, &index))
                return usage_error(VERIFY_USAGE, "--left-out takes a stream number, not ", value ? value : "nothing");
            options->left_out.push_back(index);
        } else if (std::strcmp(arg, "--") == 0) {
            // Takes all the remaining arguments as files, also those that start with '-', and so
            // ends the outer loop too.
            for (++i; i < argc; ++i)
                options->files.push_back(argv[i]);
        } else if (arg[0] == '-' && arg[1] != '\0') {
            return usage_error(VERIFY_USAGE, "unknown option ", arg);
        } else {
            // A lone "-" comes here as well and counts as a file name.
            options->files.push_back(arg);
        }
    }
    // Checked after the loop, so that options may stand before, between or after the two files.
    if (options->files.size() != 2) return usage_error(VERIFY_USAGE, "verify needs IN and OUT", "");
    return -1;
}

} // namespace

// Gives, for stream 2 and packet 17, "stream 2, packet 17: " and then the report's own words. A
// null difference gives an empty string.
std::string describe_difference(const char *difference) {
    std::string words;
    // -1 marks a number that the report does not hold: json_int() leaves it as it is, and that
    // part of the text is left out.
    int64_t stream = -1, packet = -1;
    char what[512] = "";
    json_int(difference, "stream", &stream);
    json_int(difference, "packet", &packet);
    json_string(difference, "what", what, sizeof what);
    if (stream >= 0) words += "stream " + std::to_string(stream);
    if (packet >= 0) words += ", packet " + std::to_string(packet);
    if (!words.empty()) words += ": ";
    return words + what;
}

int command_verify(int argc, char **argv) {
    verify_options options;
    const int status = parse_verify_options(argc, argv, &options);
    if (status >= 0) return status;
    // Comes before the comparison, so that -v and -q apply to the messages given during it.
    take_over_ffmpeg_log(options.log);
    const char *in = options.files[0];
    const char *out = options.files[1];
    const char *report =
        hushreel_verify(in, out, options.left_out.data(), static_cast<int32_t>(options.left_out.size()));
    // Stays false when the report has no readable "equal", so such a report ends in failure and
    // never passes for equal files.
    bool equal = false;
    json_bool(report, "equal", &equal);
    // The report goes out unchanged on stdout whether or not the files are equal; a script can
    // tell the two apart by the exit status alone.
    if (options.json) {
        std::printf("%s\n", report);
        return equal ? EXIT_ALL_DONE : EXIT_SOME_FAILED;
    }
    if (equal) {
        // Zero is shown for a count that the report lacks. Only 1 takes the singular: "1 stream",
        // "0 streams".
        int64_t streams = 0, packets = 0;
        const char *verified = json_member(report, "verified");
        json_int(verified, "streams", &streams);
        json_int(verified, "packets", &packets);
        std::printf("%s: equal to %s (%lld stream%s, %lld packet%s compared)\n", display_name(out).c_str(),
                    display_name(in).c_str(), static_cast<long long>(streams), streams == 1 ? "" : "s",
                    static_cast<long long>(packets), packets == 1 ? "" : "s");
        return EXIT_ALL_DONE;
    }
    char error[256] = "", reason[256] = "";
    json_string(report, "reason", reason, sizeof reason);
    std::string words;
    // An error takes the place of a difference: the difference is looked up only when the report
    // names no error.
    if (json_string(report, "error", error, sizeof error))
        words = error;
    else
        words = "differs from " + display_name(in) + ": " + describe_difference(json_member(report, "difference"));
    // reason keeps its empty start when the report has none, and no brackets are added then.
    if (*reason != '\0') words += std::string(" (") + reason + ")";
    // Decides which file the message is about: IN for this one error, OUT for everything else. The
    // text must match the library's wording exactly, or a failure to read IN would be reported
    // under OUT's name.
    const bool input_failed = std::strcmp(error, "cannot read input") == 0;
    std::fprintf(stderr, "hushreel: %s: %s\n", display_name(input_failed ? in : out).c_str(), words.c_str());
    return EXIT_SOME_FAILED;
}
