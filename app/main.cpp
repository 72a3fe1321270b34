#include "app/Window.h"

int main(int argc, char** argv) { return vork3::RunWindow(argc, argv); }
