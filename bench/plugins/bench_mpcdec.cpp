// Decoding a ten-minute stereo Musepack file through mpcdec_plugin (driven by
// sorbo-plugin-host, output to /dev/null) against the reference decoder mpcdec
// writing to /dev/null.

#include "bench_harness.h"

// Encodes generated noise to Musepack, checks the plug-in's output length once, then times both
// decoders in turn and prints the best time of each. Both run as separate programs through the
// measuring helper, which is this same binary started again, so each time includes the start of
// the decoder's process but not that of the helper.
int main(int argc, char **argv)
{
    // Has to come before any setup: a copy started by run_measured must only measure its program,
    // not build the input again.
    if (bench::is_measure_call(argc, argv)) {
        return bench::measure_main(argc, argv);
    }
    const size_t seconds = bench::env_size("BENCH_MPC_SECONDS", 600);
    bench::ScratchDir dir;
    const std::string wav = dir / "long.wav", mpc = dir / "long.mpc";
    // Pink noise keeps the encoder busy on every band.
    if (bench::run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
                    std::to_string(seconds), "pinknoise", "vol", "0.3"})
                .status != 0 ||
        bench::run({"mpcenc", "--silent", wav, mpc}).status != 0) {
        fprintf(stderr, "sox or mpcenc failed (scripts/install-deps)\n");
        return 1;
    }
    std::filesystem::remove(wav);

    // The plug-in's output, once, to check it decodes the whole file.
    if (bench::run({PLUGIN_HOST, "decode", MPCDEC_PLUGIN, mpc}, (dir / "out.raw").c_str()).status !=
            0 ||
        bench::file_size(dir / "out.raw") != 44100 * 4 * seconds) {
        fprintf(stderr, "the plug-in decoded %llu bytes, expected %zu\n",
                static_cast<unsigned long long>(bench::file_size(dir / "out.raw")),
                size_t{44100 * 4} * seconds);
        return 1;
    }
    std::filesystem::remove(dir / "out.raw");

    double ours = 1e9, theirs = 1e9;
    for (int i = 0; i < 3; i++) {
        bench::ChildResult p = bench::run_measured({PLUGIN_HOST, "decode", MPCDEC_PLUGIN, mpc},
                                                   dir / "m1", "/dev/null");
        bench::ChildResult r =
            bench::run_measured({"mpcdec", mpc, "/dev/null"}, dir / "m2", "/dev/null");
        // A status of -1 also stands for a helper that failed or a result that could not be read.
        if (p.status != 0 || r.status != 0) {
            fprintf(stderr, "plug-in host exited %d, mpcdec %d\n", p.status, r.status);
            return 1;
        }
        ours = std::min(ours, p.seconds);
        theirs = std::min(theirs, r.seconds);
    }
    printf("Musepack decode of %zu s stereo, best of 3\n", seconds);
    printf("  mpcdec_plugin via sorbo-plugin-host: %.3f s\n", ours);
    printf("  mpcdec reference decoder: %.3f s\n", theirs);
    printf("  speed ratio mpcdec/plugin: %.2f (goal >= 1)\n", theirs / ours);
    return 0;
}
