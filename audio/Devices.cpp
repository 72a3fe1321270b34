/*
 * Gathers the audio inputs of the sound server and of ALSA into one numbered list, prints it, and
 * turns a user's choice into a factory for the matching audio source. ChooseInput sorts the choice
 * first: an empty one takes the default source, a network address is parsed, and anything else is
 * looked up in a freshly made list. Since a number means a place in that list, listing and
 * choosing must share the same order, which ListInputDevices sets. No source is opened here while
 * choosing; the factory makes one later, and the default source picks its backend only when
 * opened.
 */
#include "audio/Devices.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace vork3 {

namespace {

// Works byte by byte; the unsigned char parameter matters because std::tolower is undefined for
// negative values other than EOF.
std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::vector<TInputDevice> ListInputDevices(bool* noAnswer) {
  bool silent = false;
  std::vector<TInputDevice> devices = ListSoundServerSources(&silent);
  if (noAnswer != nullptr) *noAnswer = silent;
  // ALSA's default devices lead to the same server, and would hang on it.
  if (silent || AudioStopRequested()) return devices;
  // Appending keeps the server's numbers at the front: with 3 server sources, the first ALSA
  // device is number 4.
  std::vector<TInputDevice> alsa = ListAlsaInputs();
  devices.insert(devices.end(), alsa.begin(), alsa.end());
  return devices;
}

std::string FormatDeviceList(const std::vector<TInputDevice>& devices) {
  if (devices.empty()) {
    return "No audio input found: no sound server (PulseAudio or PipeWire) answers and ALSA has "
           "no capture device.\n";
  }
  std::string text;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const TInputDevice& device = devices[i];
    text += (device.IsDefault ? "* " : "  ") + std::to_string(i + 1) + "  ";
    if (device.Kind == TInputKind::SoundServer) {
      text += device.Name + "  \"" + device.Description + "\"  (sound server)\n";
    } else {
      text += device.Name + "  (ALSA)\n";
    }
  }
  return text + "(* default input of the sound server and of ALSA)\n";
}

int ChooseDevice(const std::vector<TInputDevice>& devices, const std::string& query,
                 std::string& error) {
  // At most six digits, so the value stays within 999999 and atoi cannot overflow; a longer run of
  // digits is treated as a name.
  const bool isNumber =
      !query.empty() && query.size() <= 6 &&
      std::all_of(query.begin(), query.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  if (isNumber) {
    const int number = std::atoi(query.c_str());
    // With 5 devices, "3" returns index 2, while "0" or "7" falls through and is tried as a name
    // and then as part of a description.
    if (number >= 1 && static_cast<std::size_t>(number) <= devices.size()) return number - 1;
  }
  // An exact name wins over partial matches, so a device stays selectable even when its name also
  // occurs in other descriptions.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].Name == query) return static_cast<int>(i);
  }
  std::vector<std::size_t> matches;
  const std::string part = Lowered(query);
  // An empty string is found in every description, so an empty query is kept from matching them
  // all.
  for (std::size_t i = 0; i < devices.size() && !part.empty(); ++i) {
    if (Lowered(devices[i].Description).find(part) != std::string::npos) matches.push_back(i);
  }
  if (matches.size() == 1) return static_cast<int>(matches.front());

  std::vector<TInputDevice> candidates;
  if (matches.empty()) {
    error = "no audio input is called \"" + query + "\"";
    candidates = devices;
  } else {
    error = "\"" + query + "\" matches more than one audio input";
    for (std::size_t i : matches)
      candidates.push_back(devices[i]);
  }
  // Empty only when there are no devices at all, since an ambiguous query has at least two matches
  // here.
  if (candidates.empty()) {
    error += "; there is no audio input at all";
    return -1;
  }
  error += "; choose one of these by name or number (vork3 --list-devices):\n";
  // Walks the full list rather than the candidates, so each number shown is the one the user can
  // pass back: matches at indexes 1 and 4 are printed as 2 and 5.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const bool listed =
        matches.empty() || std::find(matches.begin(), matches.end(), i) != matches.end();
    if (!listed) continue;
    error += "  " + std::to_string(i + 1) + "  " + devices[i].Name;
    if (devices[i].Description != devices[i].Name) error += "  \"" + devices[i].Description + "\"";
    error += "\n";
  }
  // At least one device was listed, so the last character is the newline of its line.
  error.pop_back();
  return -1;
}

namespace {

// The sound server's default source where a server answers, else PortAudio's default input,
// whose result stands when neither opens. The server's own client library moves a block per
// wake-up; PortAudio reaches the same server through ALSA's plugin in small periods, waking
// the capture several times a block.
class TDefaultSource : public TAudioSource {
 public:
  TAudioOpenResult Open(std::uint32_t sampleRate) override {
    Source_ = MakePulseAudioSource("");
    const TAudioOpenResult result = Source_->Open(sampleRate);
    // A server that is there but does not answer would hang ALSA's way to it too.
    if (result == TAudioOpenResult::Ok || result == TAudioOpenResult::NoAnswer ||
        result == TAudioOpenResult::Interrupted) {
      return result;
    }
    // Reached for results such as NoDevice or FormatRefused; the assignment destroys the sound
    // server source, whose destructor closes it.
    Source_ = MakePortAudioSource();
    return Source_->Open(sampleRate);
  }
  // Source_ is null until Open has run, so this and the calls below check it before forwarding.
  bool Start() override { return Source_ != nullptr && Source_->Start(); }
  TAudioRead Read(std::int16_t* samples, std::size_t frames) override {
    return Source_ != nullptr ? Source_->Read(samples, frames) : TAudioRead{0, true};
  }
  void Abort() override {
    if (Source_ != nullptr) Source_->Abort();
  }
  bool CanReadNow() const override { return Source_ != nullptr && Source_->CanReadNow(); }
  TAudioRead ReadNow(std::int16_t* samples, std::size_t frames,
                     std::chrono::steady_clock::time_point& callAgain) override {
    return Source_ != nullptr ? Source_->ReadNow(samples, frames, callAgain) : TAudioRead{0, true};
  }
  void Stop() override {
    if (Source_ != nullptr) Source_->Stop();
  }
  void Close() override {
    if (Source_ != nullptr) Source_->Close();
  }
  std::string OpenFailureText(TAudioOpenResult result, const std::string& name) const override {
    return Source_ != nullptr ? Source_->OpenFailureText(result, name)
                              : TAudioSource::OpenFailureText(result, name);
  }
  std::string ReadFailureText(TAudioFailure failure, const std::string& name) const override {
    return Source_ != nullptr ? Source_->ReadFailureText(failure, name)
                              : TAudioSource::ReadFailureText(failure, name);
  }

 private:
  std::unique_ptr<TAudioSource> Source_;
};

}  // namespace

std::unique_ptr<TAudioSource> MakeDefaultAudioSource() {
  return std::make_unique<TDefaultSource>();
}

bool ChooseInput(const std::string& device, TAudioSourceFactory& factory, std::string& error,
                 const TNetworkFormat& network, bool* noAnswer) {
  if (noAnswer != nullptr) *noAnswer = false;
  if (device.empty()) {
    factory = MakeDefaultAudioSource;
    return true;
  }
  if (device.starts_with("udp://") || device.starts_with("tcp://")) {
    TNetworkAddress address;
    if (!ParseNetworkAddress(device, address, error)) return false;
    // Captures copies, since the factory may be called after this function's arguments are gone.
    factory = [address, network] { return MakeNetworkSource(address, network); };
    return true;
  }
  bool silent = false;
  const std::vector<TInputDevice> devices = ListInputDevices(&silent);
  // Ended by a signal while the server was asked: there is nothing to say.
  if (AudioStopRequested()) {
    error.clear();
    return false;
  }
  // Checked before choosing, as a list cut short by a silent server would blame the user's query
  // instead.
  if (silent) {
    if (noAnswer != nullptr) *noAnswer = true;
    error = NoAnswerText();
    return false;
  }
  const int chosen = ChooseDevice(devices, device, error);
  if (chosen < 0) return false;
  factory = SourceFactoryFor(devices[static_cast<std::size_t>(chosen)]);
  return true;
}

TAudioSourceFactory SourceFactoryFor(const TInputDevice& device) {
  if (device.Kind == TInputKind::SoundServer) {
    // Copies the name because ChooseInput passes an element of a local vector that is gone when
    // the factory runs.
    return [name = device.Name] { return MakePulseAudioSource(name); };
  }
  return [name = device.Name] { return MakePortAudioSource(name); };
}

}  // namespace vork3
