// Run by hand: the standard demodulator on random 48-symbol frames in white noise. For each
// noise level and seed it prints how many frames decode exactly, how many exact and wrong lines
// pass --min-quality 0.7 on the decoder's own figure and with the robust demodulator's second
// opinion (where the quality shows or filters), and the medians of the signal figures against
// their true values.
//   signal_study [OFFSET_HZ] [RMS ...]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "decoder/Decoder.h"
#include "decoder/SignalFigures.h"
#include "decoder/robust/QualityCheck.h"
#include "testsupport/FskGenerator.h"

namespace {

using namespace vork3;

// Each noise level and seed makes one synthetic recording, fed block by block to the signal
// estimator, the standard decoder and the quality check, in that order. The decoder's callback
// asks the estimator for figures and hands its frame to the check, which holds it and passes it to
// its own callback later. Both callbacks score a line by looking it up in the same sorted list.
constexpr int cFrames = 300;
constexpr double cAmplitude = 16000.0;

double Median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  // For an even count this is the upper of the middle two: 1, 2, 3, 4 gives 3.
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double offset = argc > 1 ? std::atof(argv[1]) : 0.0;
  std::vector<double> levels;
  for (int i = 2; i < argc; ++i)
    levels.push_back(std::atof(argv[i]));
  // The first argument is the offset, so noise levels start at the second.
  if (levels.empty()) levels = {0.0, 3000.0, 6500.0, 9000.0, 12000.0};
  std::printf("%8s %5s %6s %6s %6s %7s %7s %7s %7s %7s %7s %7s\n", "rms", "seed", "exact", "kept",
              "wrong", "checked", "wrong", "snr", "truth", "level", "truth", "offset");
  for (const double rms : levels) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      // Seeds repeat at every noise level, so the levels are compared on the same frames.
      const std::vector<std::string> frames = testsupport::RandomFrames(cFrames, seed * 7919);
      testsupport::TFskOptions options;
      options.Amplitude = cAmplitude;
      options.NoiseRms = rms;
      options.NoiseSeed = seed;
      options.FrequencyOffset = offset;
      std::vector<std::int16_t> samples = testsupport::GenerateFrames(frames, options);
      // The loop below reads whole blocks; an exact multiple still gains one block of silence.
      samples.resize((samples.size() / cBlockSamples + 1) * cBlockSamples, 0);

      std::vector<std::string> expected;
      for (const std::string& bits : frames)
        expected.push_back(testsupport::ExpectedLine(bits));
      std::sort(expected.begin(), expected.end());
      TSignalEstimator estimator;
      int exact = 0, kept = 0, wrong = 0, checkedKept = 0, checkedWrong = 0;
      TQualityCheck check([&](const std::string& line, const TFrameFacts& facts) {
        const bool good = std::binary_search(expected.begin(), expected.end(), line);
        // Quality arrives halved here if the robust demodulator read otherwise: 1.0 becomes 0.5
        // and misses the 0.7 limit.
        if (facts.Quality >= cRecommendedMinQuality) (good ? checkedKept : checkedWrong) += 1;
      });
      std::vector<double> snrs, dbfs, offsets;
      TDecoder decoder([&](const std::string& line, const TFrameFacts& facts) {
        const bool good = std::binary_search(expected.begin(), expected.end(), line);
        exact += good;
        if (facts.Quality >= cRecommendedMinQuality) (good ? kept : wrong) += 1;
        if (const auto figures = estimator.Figures(facts.StartSample, facts.EndSample);
            figures && good) {
          snrs.push_back(figures->SnrDb);
          dbfs.push_back(figures->LevelDbfs);
          offsets.push_back(figures->OffsetHz);
        }
        check.Frame(line, facts);
      });
      decoder.StartUp();
      std::vector<std::int16_t> history(cHistorySamples, 0);
      for (std::size_t start = 0; start < samples.size(); start += cBlockSamples) {
        estimator.Add(samples.data() + start, cBlockSamples);
        RunBlockPipeline(history.data(), samples.data() + start, decoder);
        check.Block(samples.data() + start);
      }
      // Must come before the check's finish, which releases every held frame, so that late frames
      // are counted too.
      decoder.Finalize();
      check.Finish();
      // Tone power over the noise power within 3000 Hz of the 5512.5 Hz band: an RMS of 6500 gives
      // about 7.5 dB.
      const double snrTruth =
          rms > 0.0
              ? 10.0 * std::log10(cAmplitude * cAmplitude / 2.0 / (rms * rms) * 5512.5 / 3000.0)
              : INFINITY;
      // The true level is the tone's peak against full scale, about -6.2 dB.
      std::printf("%8.0f %5u %6d %6d %6d %7d %7d %7.1f %7.1f %7.1f %7.1f %7.1f\n", rms, seed, exact,
                  kept, wrong, checkedKept, checkedWrong, Median(snrs), snrTruth, Median(dbfs),
                  20.0 * std::log10(cAmplitude / 32767.0), Median(offsets));
    }
  }
  return 0;
}
