/*
 * Asks the sound server for its default source, then for its list of sources, over a connection
 * that lives for one call. The callbacks run inside Wait and fill a query on the stack.
 */
#include <pulse/pulseaudio.h>

#include <string>
#include <vector>

#include "audio/Devices.h"
#include "audio/pulse/PulseConnection.h"

namespace vork3 {

namespace {

struct TSourceQuery {
  std::string DefaultName;
  std::vector<TInputDevice> Sources;
};

}  // namespace

std::vector<TInputDevice> ListSoundServerSources(bool* noAnswer) {
  TPulseConnection connection;
  const bool connected = connection.Connect("production");
  // Tells a silent server from an absent one, even on the early return.
  if (noAnswer != nullptr) *noAnswer = connection.TimedOut();
  if (!connected) return {};
  TSourceQuery query;
  connection.Wait(pa_context_get_server_info(
      connection.Context(),
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* query = static_cast<TSourceQuery*>(data);
        if (info != nullptr && info->default_source_name != nullptr) {
          query->DefaultName = info->default_source_name;
        }
      },
      &query));
  connection.Wait(pa_context_get_source_info_list(
      connection.Context(),
      [](pa_context*, const pa_source_info* info, int last, void* data) {
        auto* query = static_cast<TSourceQuery*>(data);
        // The list ends with a call that has no info and a nonzero `last`.
        if (last == 0 && info != nullptr) {
          query->Sources.push_back({TInputKind::SoundServer, info->name,
                                    info->description != nullptr ? info->description : "", false});
        }
      },
      &query));
  // The deadline may have passed in either query; sources received before it are still returned.
  if (noAnswer != nullptr) *noAnswer = connection.TimedOut();
  for (TInputDevice& source : query.Sources)
    source.IsDefault = source.Name == query.DefaultName;
  return query.Sources;
}

}  // namespace vork3
