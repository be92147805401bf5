// The command line's entry point for start-up, not the process's main() (kelm-api/main.cpp):
// the parser description optsInfo (the options, the header, the long description and the help
// layout of 80 columns with a 24-character option column) and parseCommandLine, which runs it.
#include "kelm-api/Cli/Main.hpp"

#include "kelm-api/Cli/Opts.hpp"
#include "kelm-api/Cli/OptsDoc.hpp"

namespace kelm::server {

const cli::ProgramInfo<KelmConfig>& optsInfo() {
    static const cli::ProgramInfo<KelmConfig> info{
        optsParser().withHelpOption(),
        cli::ProgramDoc{"kelm-api - kelm server", std::string(optsDoc()),
                        cli::LayoutPrefs{.width = 80, .leftColumn = 24}},
    };
    return info;
}

CommandLineOutcome parseCommandLine(const std::vector<std::string>& args, std::string_view programName) {
    return cli::parseArguments(optsInfo(), args, programName);
}

}  // namespace kelm::server
