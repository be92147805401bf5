// The screens of the option parser: the help screen (header, usage, description, option list)
// and the error screen (message, usage, description). Screens carry no final line feed; the
// caller prints one. Widths count characters (UTF-8 code points). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/OptionDoc.hpp"

namespace kelm::cli {

struct LayoutPrefs {
    std::size_t width = 80;        // no usage line and no help-column line is longer
    std::size_t leftColumn = 24;   // option names and metavariable, padded to this width
    // When more characters than this precede the first usage item, the items start on their
    // own lines, each indented by usageHangIndent.
    std::size_t usageHangPoint = 35;
    std::size_t usageHangIndent = 9;
};

struct ProgramDoc {
    std::string header;       // first section of the help screen; empty: none
    std::string description;  // shown line by line, indented by two; empty: none
    LayoutPrefs prefs;
};

// "Usage: PROG [-a|--alpha A] [-b]…", wrapped. Help options are not shown.
std::vector<std::string> usageLines(std::span<const OptionDoc> options, std::string_view programName,
                                    const LayoutPrefs& prefs);

// Each non-empty line preceded by two spaces; lines are not re-wrapped.
std::vector<std::string> descriptionLines(std::string_view description);

// "Available options:" and one row per option, the help column re-flowed.
std::vector<std::string> optionListLines(std::span<const OptionDoc> options, const LayoutPrefs& prefs);

std::string helpScreen(const ProgramDoc& doc, std::span<const OptionDoc> options, std::string_view programName);

std::string errorScreen(std::string_view message, const ProgramDoc& doc, std::span<const OptionDoc> options,
                        std::string_view programName);

}  // namespace kelm::cli
