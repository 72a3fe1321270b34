/*
 * Turns a byte stream without a header into 16-bit samples, joining each pair of bytes low byte
 * first, with no rate conversion or choice of channel. MakePlainRawSource hands out the one reader
 * class, which keeps a reference to the stream, so the stream must outlive it. Read notes an odd
 * trailing byte as it goes, so Warning has its answer once the input has ended.
 */
#include "recording/RawSource.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "recording/SourceText.h"

namespace vork3 {

namespace {

class TRawSource final : public TSampleSource {
 public:
  explicit TRawSource(TInputStream& stream) : Stream_(stream) {}

  std::size_t Read(std::int16_t* samples, std::size_t count) override {
    std::size_t done = 0;
    while (done < count) {
      // The buffer holds 4096 samples: a request for 10000 is read as 4096, 4096 and 1808.
      const std::size_t want = std::min(count - done, Bytes_.size() / 2);
      std::size_t size = Stream_.Read(Bytes_.data(), 2 * want);
      if (size % 2 != 0) {  // only at the end of the input: Read fills all it can
        OddByte_ = true;
        --size;
      }
      for (std::size_t k = 0; k < size / 2; ++k) {
        samples[done + k] = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(Bytes_[2 * k]) |
            static_cast<std::uint16_t>(static_cast<std::uint16_t>(Bytes_[2 * k + 1]) << 8));
      }
      done += size / 2;
      if (size < 2 * want) break;
    }
    return done;
  }
  std::string Error() const override {
    return Stream_.ReadError() != 0 ? ReadFailure(Stream_) : std::string();
  }
  std::string Warning() const override {
    return OddByte_ ? "ignoring the odd last byte" : std::string();
  }
  int InputRate() const override { return cRecordingRate; }
  bool IsRaw() const override { return true; }

 private:
  TInputStream& Stream_;
  std::array<unsigned char, 8192> Bytes_{};
  bool OddByte_ = false;
};

}  // namespace

std::unique_ptr<TSampleSource> MakePlainRawSource(TInputStream& stream) {
  return std::make_unique<TRawSource>(stream);
}

}  // namespace vork3
