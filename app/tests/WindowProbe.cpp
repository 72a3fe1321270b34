// The window program as the end-to-end test runs it: the same run, and at its end the lines of
// the text area go to the file named by VORK3_TEST_RICHEDIT_DUMP, so the test can compare the
// text area with standard output. Built for the tests only.
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/Window.h"
#include "app/vork3_p.h"

namespace {

void DumpRichEditLines() {
  const char* path = std::getenv("VORK3_TEST_RICHEDIT_DUMP");
  if (path == nullptr || vork3::Form1 == nullptr) return;
  std::ofstream out(path);
  for (const std::string& line : vork3::Form1->RichEdit1->Lines.All())
    out << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  return vork3::RunWindow(argc, argv, DumpRichEditLines);
}
