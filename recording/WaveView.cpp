/*
 * Shows a recording to the sound file library, with the header of a RIFF or RIFX WAVE stream
 * replaced by a rebuilt one. Prepare walks the chunks up to the sound, builds Header_ from the
 * small ones and notes where the sound starts. After that Seek only moves Position_, and Read
 * serves Header_ first and the stream's sound behind it. Other input passes straight through.
 * Prepare moves the stream, so it belongs before the view's first Seek or Read.
 */
#include "recording/WaveView.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace vork3 {

namespace {

// RIFF stores numbers low byte first, RIFX high byte first: the bytes 10 27 00 00 are 10000 in a
// RIFF file.
std::uint32_t Word32(const unsigned char* bytes, bool bigEndian) {
  return bigEndian ? (std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                      std::uint32_t{bytes[2]} << 8 | bytes[3])
                   : (std::uint32_t{bytes[3]} << 24 | std::uint32_t{bytes[2]} << 16 |
                      std::uint32_t{bytes[1]} << 8 | bytes[0]);
}

void AppendWord32(std::string& text, std::uint32_t value, bool bigEndian) {
  for (int k = 0; k < 4; ++k) {
    const int shift = bigEndian ? 24 - 8 * k : 8 * k;
    text += static_cast<char>((value >> shift) & 0xFF);
  }
}

// A space counts as printable, since the id "fmt " ends in one.
bool Printable(const unsigned char* id) {
  return std::all_of(id, id + 4, [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

bool TWaveView::Prepare(std::string& error) {
  unsigned char start[12];
  const bool riff = Stream_.Seek(0, SEEK_SET) == 0 &&
                    Stream_.Read(start, sizeof start) == sizeof start &&
                    (std::memcmp(start, "RIFF", 4) == 0 || std::memcmp(start, "RIFX", 4) == 0) &&
                    std::memcmp(start + 8, "WAVE", 4) == 0;
  // Chunks up to this size are kept for the library (the format chunk among them); larger
  // ones hold nothing the sound needs and are read past.
  constexpr std::uint32_t cKeptChunk = 65536;
  constexpr std::size_t cKeptChunks = 1 << 20;  // bytes of chunks kept in all
  // Sizes that headers written before the end of a recording put in: none, or about the most
  // the field holds.
  constexpr std::uint32_t cUnknownSize = 0x7FFF0000;
  if (riff) {
    const bool big = start[3] == 'X';
    const std::uint32_t riffSize = Word32(start + 4, big);
    std::string kept;
    for (;;) {
      unsigned char head[8];
      if (Stream_.Read(head, sizeof head) != sizeof head || !Printable(head)) break;
      const std::uint32_t size = Word32(head + 4, big);
      if (std::memcmp(head, "data", 4) == 0) {
        Wave_ = true;
        Sound_ = Stream_.Tell();
        Unknown_ = size == 0 || size >= cUnknownSize || riffSize == 0 || riffSize == 0xFFFFFFFF;
        // The RIFF size counts "WAVE", the kept chunks, the 8-byte head of the data chunk and the
        // padded sound. With one kept chunk of 24 bytes and 1001 bytes of sound it is 4 + 24 + 8 +
        // 1002 = 1038; Header_ then has 44 bytes and Length_ is 1046.
        const std::int64_t padded = size + (size & 1);
        Header_.assign(reinterpret_cast<const char*>(start), 4);
        AppendWord32(Header_,
                     Unknown_ ? 8 : static_cast<std::uint32_t>(4 + kept.size() + 8 + padded), big);
        Header_ += "WAVE" + kept + "data";
        AppendWord32(Header_, Unknown_ ? 0 : size, big);
        // Without a known size, reading goes on until the stream itself ends.
        Length_ = Unknown_ ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(Header_.size()) + padded;
        return true;
      }
      // Chunks start at even offsets, so the pad byte after an odd size must be passed too, or the
      // next head would be read one byte early.
      const std::uint32_t padded = size + (size & 1);
      if (size <= cKeptChunk && kept.size() + 8 + padded <= cKeptChunks) {
        std::string chunk(8 + padded, '\0');
        std::memcpy(chunk.data(), head, 8);
        if (Stream_.Read(chunk.data() + 8, padded) != padded) break;
        // Channels are in bytes 2 and 3 and the rate in 4 to 7, hence at least 8 bytes. The rate
        // is capped to fit an int.
        if (std::memcmp(head, "fmt ", 4) == 0 && size >= 8) {
          const auto* format = reinterpret_cast<const unsigned char*>(chunk.data() + 8);
          WaveChannels_ = big ? format[2] << 8 | format[3] : format[3] << 8 | format[2];
          WaveRate_ = static_cast<int>(std::min<std::uint32_t>(Word32(format + 4, big), 1u << 30));
        }
        kept += chunk;
      } else if (Stream_.Seek(padded, SEEK_CUR) < 0) {
        break;
      }
    }
    // No sound found: the library gives its own verdict on the header, when it can still be
    // read from the start.
    WaveRate_ = WaveChannels_ = 0;
  }
  // Without a rebuilt header the library has to see the input from byte 0.
  if (Stream_.Seek(0, SEEK_SET) != 0) {
    error = Stream_.ReadError() != 0
                ? std::string("cannot read it: ") + std::strerror(Stream_.ReadError())
                : "it ends before its sound begins";
    return false;
  }
  return true;
}

std::int64_t TWaveView::Seek(std::int64_t offset, int whence) {
  if (!Wave_) return Stream_.Seek(offset, whence);
  std::int64_t target = -1;
  if (whence == SEEK_SET) target = offset;
  // Compared by subtraction, so that the sum below cannot overflow.
  if (whence == SEEK_CUR && offset <= std::numeric_limits<std::int64_t>::max() - Position_) {
    target = Position_ + offset;
  }
  // An unknown length gives no end to count back from.
  if (whence == SEEK_END && !Unknown_ && offset <= 0) target = Length_ + offset;
  if (target < 0) return -1;
  Position_ = target;  // the stream moves when the sound is read
  return target;
}

std::size_t TWaveView::Read(void* buffer, std::size_t size) {
  if (!Wave_) return Stream_.Read(buffer, size);
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  const auto header = static_cast<std::int64_t>(Header_.size());
  if (Position_ < header) {
    done = std::min<std::size_t>(size, static_cast<std::size_t>(header - Position_));
    std::memcpy(out, Header_.data() + Position_, done);
    Position_ += static_cast<std::int64_t>(done);
  }
  if (done == size || Position_ >= Length_) return done;
  const std::size_t want =
      std::min<std::size_t>(size - done, static_cast<std::size_t>(Length_ - Position_));
  // With a 44-byte header, a read of 100 bytes at position 0 takes 44 from Header_ and asks for 56
  // from Sound_ on.
  const std::int64_t at = Sound_ + (Position_ - header);
  // Reading front to back needs no seek. If one fails, the header bytes already copied are still
  // returned.
  if (Stream_.Tell() != at && Stream_.Seek(at, SEEK_SET) != at) return done;
  const std::size_t count = Stream_.Read(out + done, want);
  Position_ += static_cast<std::int64_t>(count);
  return done + count;
}

}  // namespace vork3
