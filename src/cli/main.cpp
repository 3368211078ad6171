#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  // Sizes use the user's decimal separator, as the window does.
  std::setlocale(LC_ALL, "");
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return kelprix::cli::Run(args, std::cout, std::cerr);
}
