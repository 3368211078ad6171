// kelprix-cli: the squeeze pipeline without a window. Run brings together the
// command line (options.h), one file's squeeze and output (squeeze_one.h), the
// report (report.h) and the batch (batch.h).
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/squeeze_one.h"

namespace kelprix::cli {

// Runs the whole command; returns the exit status (0 all done, 1 some file
// failed, 2 usage error). With `errIsTerminal` a batch draws its progress
// line on `err`.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool errIsTerminal = false);

// A 640 x 480 24-bit sample picture of our own (gradients and discs), for
// trying the tool without a picture at hand.
void WriteSamplePicture(const std::filesystem::path& path);

}  // namespace kelprix::cli
