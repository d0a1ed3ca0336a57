// make-synth-model: writes a seeded random Whisper model in the CTranslate2 folder format.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "whisper/synth_model.h"

namespace {

// Prints the option list to stderr and returns 2, which main passes straight back for an unknown
// argument or a missing --out, so usage errors exit 2 while failures caught below exit 1.
int usage() {
    std::fprintf(stderr,
                 "usage: make-synth-model --out DIR [--shape "
                 "test|tiny|base|small|medium|large-v3|large-v3-turbo] [--seed N]\n"
                 "       [--n-mels N] [--d-model N] [--heads N] [--encoder-layers N]\n"
                 "       [--decoder-layers N] [--ffn N] [--english-only] [--float32]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quillora::whisper;
    try {
        std::string out;
        SynthShape shape;
        std::optional<int> mels;  // --n-mels wins over the shape's, in either order
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Consumes the next argv entry by advancing the loop index i, so the loop does not
            // read the value again as an option; when the option is last it throws
            // invalid_argument, which the catch below turns into exit 1, not the usage exit 2.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            // std::stoi throws on text with no leading number or on a value too large for int
            // (also exit 1), and ignores trailing characters, so "12x" gives 12.
            auto number = [&]() { return std::stoi(value()); };
            if (arg == "--out")
                out = value();
            else if (arg == "--shape") {
                // A preset replaces every field but keeps the seed already set, so "--seed 5
                // --shape tiny" and "--shape tiny --seed 5" both use seed 5; --d-model, --heads
                // and the other field options given before --shape are overwritten by the preset.
                const SynthShape s = synth_shape(value());
                const auto seed = shape.seed;
                shape = s;
                shape.seed = seed;
            } else if (arg == "--seed")
                shape.seed = std::stoull(value());
            else if (arg == "--n-mels")
                mels = number();
            else if (arg == "--d-model")
                shape.d_model = number();
            else if (arg == "--heads")
                shape.heads = number();
            else if (arg == "--encoder-layers")
                shape.encoder_layers = number();
            else if (arg == "--decoder-layers")
                shape.decoder_layers = number();
            else if (arg == "--ffn")
                shape.ffn = number();
            else if (arg == "--english-only")
                shape.multilingual = false;
            else if (arg == "--float32")
                shape.float16 = false;
            else
                return usage();
        }
        // Checked only after the loop, so --out may appear anywhere among the options.
        if (out.empty()) return usage();
        // Applied after every option is read, so --n-mels beats the preset's value even when
        // --shape comes after it.
        if (mels) shape.n_mels = *mels;
        write_synthetic_model(out, shape);
        std::printf("wrote %s (d_model %d, %d heads, %d+%d layers, ffn %d, %d mels)\n", out.c_str(),
                    shape.d_model, shape.heads, shape.encoder_layers, shape.decoder_layers,
                    shape.ffn, shape.n_mels);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make-synth-model: %s\n", e.what());
        return 1;
    }
}
