// The full program (`tarv-full`, beside the `tarv` executable, which starts it for every run
// its quick path does not answer): everything it does lives in the tarv_cli library.
#include <iostream>
#include <string>
#include <vector>

#include "cli/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tarv::cli::run_main(args, tarv::cli::Environment::from_process(), std::cin, std::cout,
                             std::cerr);
}
