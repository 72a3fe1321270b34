#include "app/Window.h"

#include <cstdio>

namespace vork3 {

int RunWindow(int, char**) {
  std::fputs("vork3: the window is not built yet; decode a recording with --input FILE\n", stderr);
  return 2;
}

}  // namespace vork3
