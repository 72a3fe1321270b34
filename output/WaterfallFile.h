#pragma once

// The waterfall picture of a recording, written as its rows arrive: memory stays the same
// however long the recording is, and OUT is replaced only by a finished picture. The picture
// is made in an unnamed file in OUT's folder and given its name only when complete, so no
// ending of the program leaves a partial file behind; a replaced OUT keeps its mode and,
// where the system allows, its owner.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vork3 {

class TWaterfallFile {
 public:
  // Checks `path` and creates the files it needs, before any input is read: the format must
  // follow from the extension (.png or .pgm), the folder must take a new file, and the
  // picture must not be one of `inputs` ("-" is standard input). On failure returns null with
  // `error` set to a sentence and `badName` set when OUT is not a name a picture can have
  // (rather than one that cannot be written). A pipe as OUT is waited for until it has a
  // reader or `stopDescriptor` (when not -1) becomes readable.
  static std::unique_ptr<TWaterfallFile> Create(const std::string& path,
                                                const std::vector<std::string>& inputs,
                                                std::string& error, bool& badName,
                                                int stopDescriptor = -1);
  static std::unique_ptr<TWaterfallFile> Create(const std::string& path,
                                                const std::vector<std::string>& inputs,
                                                std::string& error) {
    bool badName = false;
    return Create(path, inputs, error, badName);
  }
  ~TWaterfallFile();
  TWaterfallFile(const TWaterfallFile&) = delete;
  TWaterfallFile& operator=(const TWaterfallFile&) = delete;

  // One row of cSpectrumColumns grey values. A write error is kept for Finish.
  void AddRow(const std::uint8_t* pixels);
  // Writes the picture of the rows so far and puts it in place; false with `error` set when
  // it cannot.
  bool Finish(std::string& error);

 private:
  enum class TFormat { Png, Pgm };
  TWaterfallFile(std::string path, std::string target, TFormat format, bool replace);
  bool WritePicture(std::string& error);

  std::string Path_;    // as given, for messages
  std::string Target_;  // the file the picture ends up in (a link's target)
  TFormat Format_;
  bool Replace_;           // a new file renamed over Target_, not written in place
  bool Unnamed_ = false;   // Output_ has no name until Finish links it in
  std::string Temporary_;  // a named temporary beside Target_ where unnamed files are not
                           // possible, renamed to it at the end
  int Output_ = -1;        // Temporary_ or, when not replacing, Target_ itself
  int Rows_ = -1;          // the rows so far, unnamed, read back at the end
  std::uint64_t RowCount_ = 0;
  int WriteError_ = 0;                 // errno of the first failed write of a row
  std::vector<std::uint8_t> Pending_;  // rows not yet written to Rows_
};

}  // namespace vork3
