/*
 * Passes the arguments after the program name, with the standard streams, to Run and returns its
 * status as the exit code.
 */
#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

int main(int argc, char** argv) {
  // Sizes use the user's decimal separator, as the window does.
  std::setlocale(LC_ALL, "");
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + 1, argv + argc);
#if defined(_WIN32)
  const bool errIsTerminal = false;
#else
  // The batch draws its progress line only when stderr is a terminal.
  const bool errIsTerminal = isatty(STDERR_FILENO) != 0;
#endif
  return kelprix::cli::Run(args, std::cout, std::cerr, errIsTerminal);
}
