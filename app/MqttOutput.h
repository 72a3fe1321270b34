#pragma once

// The command line's --mqtt options turned into a running publisher, and its end: the lines
// on standard error and the exit code that the broker's outcome adds.

#include <memory>
#include <string>

#include "app/CommandLine.h"
#include "output/mqtt/MqttPublisher.h"

namespace vork3 {

// Starts publishing when the command line has --mqtt; nothing otherwise. The password comes
// from --mqtt-password-file or VORK3_MQTT_PASSWORD. A setting that cannot work (an unreadable
// file, a password without a user) is one line on standard error and sets `exitCode` to
// cExitUsage. `input` names what is decoded, for the stats.
std::unique_ptr<mqtt::TMqttPublisher> StartPublisher(const TCommandLine& commandLine,
                                                     const std::string& input, int& exitCode);

// Waits up to 30 s for the broker to take the frames still queued, publishes "offline" and
// disconnects. Frames it never took are one line on standard error. False when not every
// frame was delivered or the broker refused the login (exit code 1). Nothing to do without a
// publisher.
bool FinishPublisher(mqtt::TMqttPublisher* publisher);

}  // namespace vork3
