// What the option parser knows of one option: its names, its metavariable, its help text and
// the default it shows. The matcher and the screen layout work on these alone; the typed
// readers live with the parser that owns the table. A plain value; any thread.
#pragma once

#include <optional>
#include <string>

namespace kelm::cli {

enum class OptionKind {
    Value,   // takes one word: the rest of its own word, or the next word
    Switch,  // takes no value; its presence sets it
    Help,    // shows the help screen and ends the parse
};

struct OptionDoc {
    std::string longName;    // without the leading "--"; empty when the option has none
    char shortName = '\0';   // '\0' when the option has none
    std::string metavar;     // shown after the names of a Value option
    std::string help;
    std::optional<std::string> shownDefault;  // shown as "(default: …)" after the help text
    OptionKind kind = OptionKind::Value;
};

}  // namespace kelm::cli
