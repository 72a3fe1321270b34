#include "audio/network/NetworkSource.h"

#include <arpa/inet.h>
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
// A UDP sender silent this long is gone: the next one heard is followed.
constexpr auto cSenderSilence = std::chrono::seconds(2);

// "127.0.0.1:7355" or "[::1]:7355", for messages.
std::string AddressText(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST] = "?";
  char port[NI_MAXSERV] = "?";
  ::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, port,
                sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  std::string text;
  if (address.ss_family == AF_INET6) text += '[';
  text += host;
  if (address.ss_family == AF_INET6) text += ']';
  text += ':';
  text += port;
  return text;
}

bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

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
    // A stream's host is looked up at each attempt to connect: a name that cannot be found
    // yet (a station started before its name service) is retried like a refused connection.
    if (Address_.Kind == TNetworkKind::Tcp) return TAudioOpenResult::Ok;  // connects in Read
    if (Address_.Loopback) {
      Places_ = LoopbackPlaces();
      // A free port that the kernel chose on 127.0.0.1 may be taken on ::1: choose again.
      TAudioOpenResult result = Bind();
      for (int again = 0;
           again < 8 && result == TAudioOpenResult::DeviceBusy && Address_.Port == "0"; ++again) {
        result = Bind();
      }
      return result;
    }
    if (const int failure = Resolve(Places_); failure != 0) {
      Failure_ = std::string("cannot find the address: ") + ::gai_strerror(failure);
      return TAudioOpenResult::NoDevice;
    }
    return Bind();
  }

  bool Start() override {
    std::uint64_t ignored = 0;
    while (::read(Wake_, &ignored, sizeof ignored) > 0) {
    }
    LastArrival_.reset();
    Followed_.reset();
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
    for (const int socket : Datagrams_)
      ::close(socket);
    Datagrams_.clear();
    DropsSeen_.clear();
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

  // The addresses of the host and port, or getaddrinfo's failure.
  int Resolve(std::vector<TPlace>& places) const {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = Address_.Kind == TNetworkKind::Udp ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_flags = Address_.Kind == TNetworkKind::Udp ? AI_PASSIVE : 0;
    addrinfo* found = nullptr;
    if (const int failure =
            ::getaddrinfo(Address_.Host.c_str(), Address_.Port.c_str(), &hints, &found);
        failure != 0) {
      return failure;
    }
    places.clear();
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      sockaddr_storage place{};
      std::memcpy(&place, entry->ai_addr, std::min<std::size_t>(entry->ai_addrlen, sizeof place));
      places.push_back({place, entry->ai_addrlen, entry->ai_family});
    }
    ::freeaddrinfo(found);
    return 0;
  }

  // 127.0.0.1 and ::1 at the port, whatever the hosts file says localhost is.
  std::vector<TPlace> LoopbackPlaces() const {
    const auto port = htons(static_cast<std::uint16_t>(std::stoi(Address_.Port)));
    TPlace four{{}, sizeof(sockaddr_in), AF_INET};
    auto& v4 = reinterpret_cast<sockaddr_in&>(four.Address);
    v4.sin_family = AF_INET;
    v4.sin_port = port;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    TPlace six{{}, sizeof(sockaddr_in6), AF_INET6};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(six.Address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = port;
    v6.sin6_addr = in6addr_loopback;
    return {four, six};
  }

  // A socket bound to `place`, or -1 with errno set.
  static int BoundSocket(const TPlace& place) {
    const int socket = ::socket(place.Family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) return -1;
    const int on = 1;
    // The kernel's count of datagrams it dropped for want of room comes with each datagram.
    ::setsockopt(socket, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &cReceiveBuffer, sizeof cReceiveBuffer);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&place.Address), place.Length) == 0) {
      return socket;
    }
    const int error = errno;
    ::close(socket);
    errno = error;
    return -1;
  }

  static std::uint16_t PortOf(int socket) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
    return ntohs(bound.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                     : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  }

  // The first address that binds; on the loopback, every loopback address the machine has,
  // at one port.
  TAudioOpenResult Bind() {
    int lastError = 0;
    for (TPlace& place : Places_) {
      if (!Datagrams_.empty()) {
        // The port that the first socket was given, when it was left to the kernel.
        auto& port = place.Family == AF_INET6
                         ? reinterpret_cast<sockaddr_in6&>(place.Address).sin6_port
                         : reinterpret_cast<sockaddr_in&>(place.Address).sin_port;
        port = htons(Port_);
      }
      const int socket = BoundSocket(place);
      if (socket >= 0) {
        Datagrams_.push_back(socket);
        DropsSeen_.push_back(0);
        if (Datagrams_.size() == 1) Port_ = PortOf(socket);
        if (!Address_.Loopback) return TAudioOpenResult::Ok;
        continue;
      }
      lastError = errno;
      if (Address_.Loopback) {
        // A machine without IPv6 has no ::1 (the last place): 127.0.0.1 alone is its loopback.
        if (!Datagrams_.empty() && (lastError == EAFNOSUPPORT || lastError == EADDRNOTAVAIL)) {
          return TAudioOpenResult::Ok;
        }
        break;
      }
    }
    if (lastError == 0 && !Datagrams_.empty()) return TAudioOpenResult::Ok;
    for (const int socket : Datagrams_)
      ::close(socket);
    Datagrams_.clear();
    DropsSeen_.clear();
    Failure_ = std::string("cannot receive on it: ") + std::strerror(lastError);
    return lastError == EADDRINUSE ? TAudioOpenResult::DeviceBusy : TAudioOpenResult::NoDevice;
  }

  // Waits until `descriptor` is ready for `events` or Abort, at most `timeout` (none when
  // negative). Aborted when Abort was called, Received when ready or timed out.
  TStep Wait(int descriptor, short events, int timeoutMs, bool& ready) {
    return Wait(&descriptor, descriptor >= 0 ? 1 : 0, events, timeoutMs, ready);
  }
  TStep Wait(const std::vector<int>& descriptors, short events, int timeoutMs, bool& ready) {
    return Wait(descriptors.data(), descriptors.size(), events, timeoutMs, ready);
  }
  TStep Wait(const int* descriptors, std::size_t count, short events, int timeoutMs, bool& ready) {
    std::array<pollfd, 3> waits{};
    waits[0] = {Wake_, POLLIN, 0};
    const std::size_t watched = std::min(count, waits.size() - 1);
    for (std::size_t k = 0; k < watched; ++k)
      waits[k + 1] = {descriptors[k], events, 0};
    for (;;) {
      const int count = ::poll(waits.data(), watched + 1, timeoutMs);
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
    if (const TStep step = wait ? Wait(Datagrams_, POLLIN, -1, ready) : TStep::Received;
        step != TStep::Received) {
      return step;
    }
    // Each socket in turn, so that a busy one does not starve the other.
    ssize_t size = -1;
    sockaddr_storage from{};
    socklen_t fromLength = 0;
    for (std::size_t tried = 0; tried < Datagrams_.size() && size < 0; ++tried) {
      Turn_ = (Turn_ + 1) % Datagrams_.size();
      alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(std::uint32_t))> control{};
      iovec piece{Buffer_.data(), Buffer_.size()};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &piece;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      size = ::recvmsg(Datagrams_[Turn_], &message, 0);
      if (size < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        if (errno == EINTR) return TStep::Received;
        Failure_ = std::strerror(errno);
        return TStep::Failed;
      }
      fromLength = message.msg_namelen;
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
           header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SO_RXQ_OVFL) {
          std::uint32_t dropped = 0;
          std::memcpy(&dropped, CMSG_DATA(header), sizeof dropped);
          CountDrops(DropsSeen_[Turn_], dropped);
        }
      }
    }
    if (size < 0) return wait ? TStep::Received : TStep::Empty;
    if (!Follows(from, fromLength)) return TStep::Received;
    Arrived();
    Convert(static_cast<std::size_t>(size));
    // A datagram holds whole samples; a piece of one is not continued by the next datagram.
    Converter_->DropPartialFrame();
    if (size > 0) LastPieceFrames_ = static_cast<std::size_t>(size) / Converter_->FrameBytes();
    return TStep::Received;
  }

  // Whether a datagram from `from` is decoded: it comes from the sender followed, or that
  // sender has gone silent and this one is followed from now on. Two senders' samples
  // interleaved are noise, so the others' datagrams are counted and said once.
  bool Follows(const sockaddr_storage& from, socklen_t length) {
    const bool silent = !LastArrival_ || TClock::now() - *LastArrival_ > cSenderSilence;
    if (!Followed_ || silent) {
      Followed_ = from;
      FollowedLength_ = length;
    }
    if (SameAddress(*Followed_, from)) return true;
    if (!IgnoredReported_) {
      Report("ignoring datagrams from " + AddressText(from, length) + " on " + Address_.Text +
             ": following " + AddressText(*Followed_, FollowedLength_) +
             ", the sender heard first, until it is silent for 2 s");
      IgnoredReported_ = true;
    }
    return false;
  }

  // `total`: the kernel's running count of datagrams it dropped on a socket, `seen` the count
  // when it last came.
  void CountDrops(std::uint32_t& seen, std::uint32_t total) {
    const std::uint32_t dropped = total - seen;  // the counter wraps
    seen = total;
    if (dropped == 0) return;
    // Each dropped datagram held about as much as the last one that came.
    if (LastPieceFrames_ > 0) {
      Carry_.Lost(static_cast<std::size_t>(LostScale_.Lost(dropped * LastPieceFrames_)));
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
      // A server that accepts and closes at once is an outage still: only audio ends one, and
      // only then is the connection said, so that such a server gives no line per attempt.
      if (InOutage_) SayConnected();
      InOutage_ = false;
      Delivered_ = true;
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
    if (!InOutage_) {
      Report("the stream from " + Address_.Text + " ended (" + why + "); connecting again");
      InOutage_ = true;
      ConnectedSaid_ = false;
    }
    // After a stream that lived, at once; after one that did not, as after a refusal.
    if (Delivered_ || TClock::now() - ConnectedAt_ > cLongestRetry) {
      Retry_ = std::chrono::milliseconds(0);
    } else {
      Backoff();
    }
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
    if (const int failure = Resolve(Places_); failure != 0) {
      if (!InOutage_) {
        Report("cannot find the address of " + Address_.Text + " (" + ::gai_strerror(failure) +
               "); trying again");
        InOutage_ = true;
      }
      Backoff();
      return TStep::Received;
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
        Delivered_ = false;
        ConnectedAt_ = TClock::now();
        if (!InOutage_) SayConnected();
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
    Backoff();
    return TStep::Received;
  }

  // Once per connection that the user has not been told of.
  void SayConnected() {
    if (ConnectedSaid_) return;
    Report("connected to " + Address_.Text);
    ConnectedSaid_ = true;
  }

  void Backoff() {
    Retry_ = std::clamp(Retry_ * 2, std::chrono::milliseconds(cFirstRetry),
                        std::chrono::milliseconds(cLongestRetry));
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
  std::vector<int> Datagrams_;                // UDP: the bound sockets
  std::vector<std::uint32_t> DropsSeen_;      // of each socket
  std::size_t Turn_ = 0;                      // the socket read last
  std::optional<sockaddr_storage> Followed_;  // the UDP sender decoded
  socklen_t FollowedLength_ = 0;
  bool IgnoredReported_ = false;
  std::uint64_t LastPieceFrames_ = 0;  // frames of the last datagram, at the sender's rate
  TLostFrameScale LostScale_{static_cast<std::uint32_t>(Format_.Raw.Rate),
                             static_cast<std::uint32_t>(cRecordingRate)};
  bool InOutage_ = false;       // the outage has been reported
  bool Delivered_ = false;      // the connection has brought audio
  bool ConnectedSaid_ = false;  // since the last outage
  TClock::time_point ConnectedAt_;
  std::chrono::milliseconds Retry_{0};  // wait before the next connection attempt
};

}  // namespace

std::unique_ptr<TNetworkSource> MakeNetworkSource(const TNetworkAddress& address,
                                                  const TNetworkFormat& format) {
  return std::make_unique<TSocketSource>(address, format);
}

}  // namespace vork3
