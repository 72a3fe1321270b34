// The program vork3: the window on the default audio input when started without arguments,
// headless decoding of a recording with --input, or of the live input with --listen.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "app/Headless.h"
#include "app/Listen.h"
#include "app/Window.h"

int main(int argc, char** argv) {
  if (argc <= 1) return vork3::RunWindow(argc, argv);

  CLI::App app{
      "Decodes a two-tone FSK data signal (1500/900 Hz, 600 symbols/s) into one text line per "
      "frame. Without options it listens on the default audio input in a window.",
      "vork3"};
  app.set_version_flag("--version", std::string("vork3 ") + VORK3_VERSION);
  vork3::THeadlessOptions options;
  CLI::Option* inputOption =
      app.add_option("-i,--input", options.InputPath,
                     "Decode a recording instead: raw signed 16-bit little-endian mono samples at "
                     "11025 samples/s from PATH, or from standard input when PATH is -; each line "
                     "is written to standard output as it is decoded")
          ->option_text("PATH");
  app.add_option("-w,--waterfall", options.WaterfallPath,
                 "With --input, also write the waterfall of the recording to OUT: one row per "
                 "block of 1024 samples (row 0 first), 1024 columns for 0 to 5507 Hz, grey "
                 "levels; the format follows the extension (.png, .pgm)")
      ->option_text("OUT")
      ->needs(inputOption);
  bool listDevices = false;
  vork3::TListenOptions listen;
  app.add_flag("--list-devices", listDevices,
               "List the audio inputs, numbered, the default marked with *");
  CLI::Option* deviceOption =
      app.add_option("-d,--device", listen.Device,
                     "Record from this input (in the window or with --listen): its number or "
                     "exact name from --list-devices, or a part of its description")
          ->option_text("NAME|NUMBER")
          ->excludes(inputOption);
  CLI::Option* listenOption =
      app.add_flag("-l,--listen")
          ->option_text(" ")
          ->description(
              "Decode the live input without a window; each line is written "
              "to standard output as it is decoded; Ctrl+C ends it")
          ->excludes(inputOption);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "vork3: %s (see vork3 --help)\n", e.what());
    return vork3::cExitUsage;
  }
  if (listDevices) return vork3::ListDevices();
  if (listenOption->count() > 0) return vork3::RunListen(listen);
  if (deviceOption->count() > 0) return vork3::RunWindowOn(argc, argv, listen.Device);
  // Checked here rather than by the parser, so that an unknown option is named first.
  if (app.count("--input") == 0) {
    std::fputs("vork3: nothing to do: decode a recording with --input PATH (see vork3 --help)\n",
               stderr);
    return vork3::cExitUsage;
  }
  return vork3::RunHeadless(options);
}
