// The self-check program: hands the registry to the runner and exits with its status.
#include "vesk/checks/registry.hpp"
#include "vesk/checks/runner.hpp"

int main(int argc, char** argv) {
  return vesk::checks::run_main(vesk::checks::registry(), argc, argv);
}
