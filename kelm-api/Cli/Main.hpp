// The command line of kelm-api as start-up sees it: the parser description (options, header,
// long description, layout) and the one call that runs it. Nothing here prints or exits:
// start-up prints the screen it gets back, followed by a line feed, and picks the exit status.
// Any thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelm-api/Config/KelmConfig.hpp"
#include "platform/cli/Parser.hpp"

namespace kelm::server {

using HelpScreen = cli::HelpScreen;  // standard output, exit status 0
using UsageError = cli::UsageError;  // standard error, exit status 1
using CommandLineOutcome = std::variant<KelmConfig, HelpScreen, UsageError>;

// The nine options and the help option; header "kelm-api - kelm server"; 80 columns.
const cli::ProgramInfo<KelmConfig>& optsInfo();

// `args` without the program name; `programName` as shown in the usage line.
CommandLineOutcome parseCommandLine(const std::vector<std::string>& args, std::string_view programName);

}  // namespace kelm::server
