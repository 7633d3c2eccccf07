// Writes the demo region that `make run` serves (see fixtures/demo_region.hpp).
//
//   make_demo_data DIR

#include <cstdio>
#include <exception>

#include "fixtures/demo_region.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo_data DIR\n");
    return 2;
  }
  try {
    vantrel::fixtures::write_demo_region(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_demo_data: %s\n", e.what());
    return 1;
  }
  return 0;
}
