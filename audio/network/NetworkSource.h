#pragma once

// Audio that an SDR program sends over the network: UDP datagrams or a TCP stream of raw
// samples, converted inside the source to what the capture takes.

#include <cstdint>
#include <memory>
#include <string>

#include "audio/AudioSource.h"
#include "recording/RawFormat.h"

namespace vork3 {

enum class TNetworkKind : std::uint8_t { Udp, Tcp };

struct TNetworkAddress {
  TNetworkKind Kind = TNetworkKind::Udp;
  std::string Host;  // a name or a numeric address (IPv6 without brackets)
  std::string Port;
  std::string Text;  // as the user wrote it, for messages
  // UDP on both loopback addresses, 127.0.0.1 and ::1: the address was left out or is
  // "localhost", which a sender may resolve to either.
  bool Loopback = false;
};

// Reads "udp://[ADDRESS]:PORT" (both loopback addresses when the address is left out or is
// localhost; 0.0.0.0 or :: only when written) or "tcp://HOST:PORT"; an IPv6 address goes in
// brackets. False with `error` set to the end of a sentence when the text is not one of these.
bool ParseNetworkAddress(const std::string& text, TNetworkAddress& address, std::string& error);

// What the samples are: SDR programs send 48000 Hz s16le mono unless set otherwise.
struct TNetworkFormat {
  TRawFormat Raw{48000, TSampleFormat::S16le, 1};
  // 0 averages the channels, 1..N takes one, cEveryChannel delivers them all as frames.
  int Channel = 0;
};

// The contract of TAudioSource, and: everything that arrives is untrusted (datagrams of any
// size, pieces of samples, floods); memory is fixed at Open. Datagrams the kernel dropped
// are reported as lost audio; a stream that resumes after more than a second of silence is
// reported as a break, so that the frame it cut is discarded. A UDP source follows one sender:
// the first one heard, until it has been silent for 2 s; datagrams of others are never decoded
// (one line on standard error says so). A TCP source resolves the host and connects again when
// its stream ends or cannot start (at once, then backing off to every 2 s until a connection
// delivers audio), with one line on standard error for each outage, and one when it connects:
// at once for the first connection, after an outage once audio comes again.
class TNetworkSource : public TAudioSource {
 public:
  // After a failed Open: why, as the end of a sentence.
  virtual std::string Failure() const = 0;
  // The UDP port bound (after Open), e.g. when port 0 asked for a free one.
  virtual std::uint16_t LocalPort() const = 0;
};

std::unique_ptr<TNetworkSource> MakeNetworkSource(const TNetworkAddress& address,
                                                  const TNetworkFormat& format);

}  // namespace vork3
