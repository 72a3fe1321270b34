#include "audio/network/NetworkSource.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "audio/ReadPacing.h"
#include "common/Report.h"
#include "recording/SampleSource.h"
#include "recording/StreamConverter.h"

namespace vork3 {
namespace {

using TClock = std::chrono::steady_clock;

// Silence after which a stream that resumes is not the same stream: the frame it cut is gone.
constexpr auto cBreak = std::chrono::seconds(1);
constexpr std::size_t cLargestDatagram = 65536;  // bytes: more than any UDP payload
constexpr std::size_t cStreamRead = 16384;       // bytes per read of a TCP stream
// What the kernel may queue for us while the capture is busy: about 5 s of 48 kHz s16le.
constexpr int cReceiveBuffer = 1 << 19;  // bytes
constexpr auto cFirstRetry = std::chrono::milliseconds(250);
constexpr auto cLongestRetry = std::chrono::seconds(2);
constexpr auto cConnectTimeout = std::chrono::seconds(2);
// The longest sleep while a block fills: a stream slower than it says still comes out soon.
constexpr auto cLongestPace = std::chrono::milliseconds(100);
// How long after the rest of a block is due a sleep ends: rounds its time up.
constexpr auto cPaceMargin = std::chrono::milliseconds(1);

class TSocketSource final : public TNetworkSource {
 public:
  TSocketSource(TNetworkAddress address, const TNetworkFormat& format)
      : Address_(std::move(address)),
        Format_(format),
        Buffer_(Address_.Kind == TNetworkKind::Udp ? cLargestDatagram : cStreamRead) {}
  ~TSocketSource() override { Close(); }

  TAudioOpenResult Open(std::uint32_t sampleRate) override {
    Close();
    if (sampleRate != static_cast<std::uint32_t>(cRecordingRate)) {
      Failure_ = "it is converted to " + std::to_string(cRecordingRate) + " samples/s only";
      return TAudioOpenResult::FormatRefused;
    }
    std::string error;
    Converter_ = TStreamConverter::Create(Format_.Raw, Format_.Channel, Buffer_.size(), error);
    if (Converter_ == nullptr) {
      Failure_ = error;
      return TAudioOpenResult::FormatRefused;
    }
    Wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (Wake_ < 0) {
      Failure_ = std::strerror(errno);
      return TAudioOpenResult::OtherError;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = Address_.Kind == TNetworkKind::Udp ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_flags = Address_.Kind == TNetworkKind::Udp ? AI_PASSIVE : 0;
    addrinfo* found = nullptr;
    if (const int failure =
            ::getaddrinfo(Address_.Host.c_str(), Address_.Port.c_str(), &hints, &found);
        failure != 0) {
      Failure_ = std::string("cannot find the address: ") + ::gai_strerror(failure);
      return TAudioOpenResult::NoDevice;
    }
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      sockaddr_storage place{};
      std::memcpy(&place, entry->ai_addr, std::min<std::size_t>(entry->ai_addrlen, sizeof place));
      Places_.push_back({place, entry->ai_addrlen, entry->ai_family});
    }
    ::freeaddrinfo(found);
    if (Address_.Kind == TNetworkKind::Tcp) return TAudioOpenResult::Ok;  // connects in Read
    return Bind();
  }

  bool Start() override {
    std::uint64_t ignored = 0;
    while (::read(Wake_, &ignored, sizeof ignored) > 0) {
    }
    LastArrival_.reset();
    Pacer_.Resume();
    return true;
  }

  // Fills as much of `frames` as a block of the decoder needs before returning: the decoder
  // takes whole blocks only, so handing out each datagram's samples at once would cost a
  // wake-up of the capture and of the decoder per datagram (about ninety a second) and gain
  // no latency.
  TAudioRead Read(std::int16_t* samples, std::size_t frames) override {
    TAudioRead result;
    const std::size_t channels = Converter_->OutputChannels();
    for (;;) {
      const std::size_t ready = Converter_->OutputCount() / channels;
      if (Next_ < ready) {
        // A loss or break came before these samples: they must not join those taken already.
        if (!Carry_.Admit(result)) return Handed(result);
        const std::size_t take = std::min(frames - result.Frames, ready - Next_);
        std::copy_n(Converter_->Output() + Next_ * channels, take * channels,
                    samples + result.Frames * channels);
        Next_ += take;
        result.Frames += take;
        if (result.Frames == frames) return Handed(result);
        continue;
      }
      TStep step = Receive(result.Frames == 0);
      if (step == TStep::Empty) {
        // Nothing more yet: sleep about as long as the rest of the block takes to come.
        step = Pacer_.SleepForFrames(frames - result.Frames, cLongestPace) ? TStep::Received
                                                                           : TStep::Aborted;
      }
      if (step == TStep::Aborted || step == TStep::Ended) return Handed(result);
      if (step == TStep::Failed) {
        if (result.Frames > 0) return Handed(result);
        result.Failed = true;
        return result;
      }
    }
  }

  // Ends a sleep while a block fills (the pacer) and a wait on the socket (the wake
  // descriptor, which poll watches beside it).
  void Abort() override {
    Pacer_.Abort();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(Wake_, &one, sizeof one);
  }
  void Stop() override {}
  void Close() override {
    for (int* descriptor : {&Socket_, &Wake_}) {
      if (*descriptor >= 0) ::close(*descriptor);
      *descriptor = -1;
    }
    Places_.clear();
  }

  // Every channel, interleaved, when each is to be decoded on its own.
  std::size_t Channels() const override {
    return Converter_ != nullptr ? Converter_->OutputChannels() : 1;
  }

  std::string Failure() const override { return Failure_; }
  std::string OpenFailureText(TAudioOpenResult /*result*/, const std::string& name) const override {
    return "cannot receive from " + name + ": " + Failure_;
  }
  std::uint16_t LocalPort() const override { return Port_; }

 private:
  // Ended: the stream is gone for now, so what the caller has should go out.
  enum class TStep { Received, Empty, Ended, Aborted, Failed };

  TAudioRead& Handed(TAudioRead& result) const {
    result.QueuedFrames = Converter_->OutputCount() / Converter_->OutputChannels() - Next_;
    return result;
  }
  // One piece from the socket; when `wait` is false, Empty if none has come.
  TStep Receive(bool wait) {
    return Address_.Kind == TNetworkKind::Udp ? ReceiveDatagram(wait) : ReceiveStream(wait);
  }

  struct TPlace {
    sockaddr_storage Address;
    socklen_t Length;
    int Family;
  };

  TAudioOpenResult Bind() {
    int lastError = 0;
    for (const TPlace& place : Places_) {
      Socket_ = ::socket(place.Family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (Socket_ < 0) {
        lastError = errno;
        continue;
      }
      const int on = 1;
      // The kernel's count of datagrams it dropped for want of room comes with each datagram.
      ::setsockopt(Socket_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
      ::setsockopt(Socket_, SOL_SOCKET, SO_RCVBUF, &cReceiveBuffer, sizeof cReceiveBuffer);
      if (::bind(Socket_, reinterpret_cast<const sockaddr*>(&place.Address), place.Length) == 0) {
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(Socket_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
          Port_ = ntohs(bound.ss_family == AF_INET6
                            ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                            : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
        }
        return TAudioOpenResult::Ok;
      }
      lastError = errno;
      ::close(Socket_);
      Socket_ = -1;
    }
    Failure_ = std::string("cannot receive on it: ") + std::strerror(lastError);
    return lastError == EADDRINUSE ? TAudioOpenResult::DeviceBusy : TAudioOpenResult::NoDevice;
  }

  // Waits until `descriptor` is ready for `events` or Abort, at most `timeout` (none when
  // negative). Aborted when Abort was called, Received when ready or timed out.
  TStep Wait(int descriptor, short events, int timeoutMs, bool& ready) {
    for (;;) {
      pollfd waits[2] = {{Wake_, POLLIN, 0}, {descriptor, events, 0}};
      const int count = ::poll(waits, descriptor >= 0 ? 2 : 1, timeoutMs);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        Failure_ = std::strerror(errno);
        return TStep::Failed;
      }
      if (waits[0].revents != 0) return TStep::Aborted;
      ready = count > 0;
      return TStep::Received;
    }
  }

  // A piece arrived now: after a long silence it starts a new stream.
  void Arrived() {
    const TClock::time_point now = TClock::now();
    if (LastArrival_ && now - *LastArrival_ > cBreak) {
      Carry_.Resumed();
      Converter_->Restart();
    }
    LastArrival_ = now;
  }

  void Convert(std::size_t size) {
    Converter_->Convert(Buffer_.data(), size);
    Next_ = 0;
  }

  TStep ReceiveDatagram(bool wait) {
    bool ready = false;
    if (const TStep step = wait ? Wait(Socket_, POLLIN, -1, ready) : TStep::Received;
        step != TStep::Received) {
      return step;
    }
    alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(std::uint32_t))> control{};
    iovec piece{Buffer_.data(), Buffer_.size()};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t size = ::recvmsg(Socket_, &message, 0);
    if (size < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return wait ? TStep::Received : TStep::Empty;
      if (errno == EINTR) return TStep::Received;
      Failure_ = std::strerror(errno);
      return TStep::Failed;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SO_RXQ_OVFL) {
        std::uint32_t dropped = 0;
        std::memcpy(&dropped, CMSG_DATA(header), sizeof dropped);
        CountDrops(dropped);
      }
    }
    Arrived();
    Convert(static_cast<std::size_t>(size));
    // A datagram holds whole samples; a piece of one is not continued by the next datagram.
    Converter_->DropPartialFrame();
    if (size > 0) {
      LastPieceFrames_ = static_cast<std::uint64_t>(std::llround(
          static_cast<double>(static_cast<std::size_t>(size) / Converter_->FrameBytes()) *
          Converter_->Ratio()));
    }
    return TStep::Received;
  }

  // `total`: the kernel's running count of datagrams it dropped on this socket.
  void CountDrops(std::uint32_t total) {
    const std::uint32_t dropped = total - DropsSeen_;  // the counter wraps
    DropsSeen_ = total;
    if (dropped == 0) return;
    // Each dropped datagram held about as much as the last one that came.
    if (LastPieceFrames_ > 0) {
      Carry_.Lost(static_cast<std::size_t>(dropped * LastPieceFrames_));
    } else {
      Carry_.Overflowed();
    }
    Converter_->Restart();
  }

  TStep ReceiveStream(bool wait) {
    if (Socket_ < 0 && !wait) return TStep::Ended;  // what came so far goes out first
    if (Socket_ < 0) {
      if (const TStep step = Connect(); step != TStep::Received) return step;
      if (Socket_ < 0) return TStep::Received;  // not yet: Read calls again
    }
    bool ready = false;
    if (const TStep step = wait ? Wait(Socket_, POLLIN, -1, ready) : TStep::Received;
        step != TStep::Received) {
      return step;
    }
    const ssize_t size = ::read(Socket_, Buffer_.data(), Buffer_.size());
    if (size > 0) {
      Arrived();
      Convert(static_cast<std::size_t>(size));
      return TStep::Received;
    }
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return wait ? TStep::Received : TStep::Empty;
    }
    if (size < 0 && errno == EINTR) return TStep::Received;
    const std::string why = size == 0 ? "the server closed it" : std::strerror(errno);
    ::close(Socket_);
    Socket_ = -1;
    // The next stream starts on a whole frame.
    Converter_->DropPartialFrame();
    Report("the stream from " + Address_.Text + " ended (" + why + "); connecting again");
    InOutage_ = true;
    Retry_ = std::chrono::milliseconds(0);
    return TStep::Received;
  }

  // One attempt at each address, after the wait that the attempts before call for.
  TStep Connect() {
    if (Retry_.count() > 0) {
      bool ready = false;
      if (const TStep step = Wait(-1, 0, static_cast<int>(Retry_.count()), ready);
          step != TStep::Received) {
        return step;
      }
    }
    int lastError = 0;
    for (const TPlace& place : Places_) {
      const int socket = ::socket(place.Family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (socket < 0) {
        lastError = errno;
        continue;
      }
      int error = 0;
      if (::connect(socket, reinterpret_cast<const sockaddr*>(&place.Address), place.Length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
          bool ready = false;
          const TStep step =
              Wait(socket, POLLOUT,
                   static_cast<int>(std::chrono::milliseconds(cConnectTimeout).count()), ready);
          if (step != TStep::Received) {
            ::close(socket);
            return step;
          }
          socklen_t length = sizeof error;
          if (!ready) {
            error = ETIMEDOUT;
          } else if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
          }
        }
      }
      if (error == 0) {
        Socket_ = socket;
        InOutage_ = false;
        Retry_ = std::chrono::milliseconds(0);
        return TStep::Received;
      }
      lastError = error;
      ::close(socket);
    }
    if (!InOutage_) {
      Report("cannot connect to " + Address_.Text + " (" + std::strerror(lastError) +
             "); trying again");
      InOutage_ = true;
    }
    Retry_ = std::clamp(Retry_ * 2, std::chrono::milliseconds(cFirstRetry),
                        std::chrono::milliseconds(cLongestRetry));
    return TStep::Received;
  }

  TNetworkAddress Address_;
  TNetworkFormat Format_;
  std::vector<unsigned char> Buffer_;  // one datagram or one read of the stream
  std::unique_ptr<TStreamConverter> Converter_;
  std::vector<TPlace> Places_;
  int Socket_ = -1;
  int Wake_ = -1;  // readable once Abort is called
  std::uint16_t Port_ = 0;
  std::string Failure_;
  std::size_t Next_ = 0;  // of the converter's output, the first frame not handed out
  std::optional<TClock::time_point> LastArrival_;
  // Losses and breaks, handed out with the next samples.
  TLossCarry Carry_;
  TReadPacer Pacer_{static_cast<std::uint32_t>(cRecordingRate), cPaceMargin};
  std::uint32_t DropsSeen_ = 0;
  std::uint64_t LastPieceFrames_ = 0;   // output frames of the last datagram
  bool InOutage_ = false;               // the outage has been reported
  std::chrono::milliseconds Retry_{0};  // wait before the next connection attempt
};

}  // namespace

std::unique_ptr<TNetworkSource> MakeNetworkSource(const TNetworkAddress& address,
                                                  const TNetworkFormat& format) {
  return std::make_unique<TSocketSource>(address, format);
}

}  // namespace vork3
