/*
 * Turns a table of option descriptions into lines of text and joins those lines into the help and
 * error screens. Each section is built as a list of lines, and appendSection puts a blank line
 * between one section and the next. The usage line and the option list spell an option through the
 * same helper, with "|" or "," between its names. Help texts are cut into words, get their default
 * attached and are then refilled to the width of the help column. All widths are compared in code
 * points, so padding and wrapping agree for non-ASCII text.
 */
#include "platform/cli/Layout.hpp"

namespace kelm::cli {
namespace {

// UTF-8 code points: every byte that is not a continuation byte starts one.
std::size_t widthOf(std::string_view text) {
    // "é" stored as the bytes C3 A9 counts as 1, since A9 is a continuation byte. A combining mark
    // or a double-width character also counts as 1 per code point.
    std::size_t width = 0;
    for (unsigned char byte : text) {
        if ((byte & 0xC0) != 0x80) ++width;
    }
    return width;
}

std::string names(const OptionDoc& option, std::string_view separator) {
    std::string text;
    // The braces matter: they make a string of two characters, while parentheses would select the
    // count-and-character constructor.
    if (option.shortName != '\0') text += std::string{'-', option.shortName};
    if (!option.longName.empty()) {
        if (!text.empty()) text += separator;
        text += "--" + option.longName;
    }
    if (option.kind == OptionKind::Value && !option.metavar.empty()) text += " " + option.metavar;
    return text;
}

// Any run of spaces, tabs and line feeds is one separator, so line breaks written in a help text
// do not survive the refill.
std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = text.find_first_not_of(" \t\n", pos);
        // Only whitespace is left, which must not produce an empty word.
        if (start == std::string_view::npos) break;
        std::size_t end = text.find_first_of(" \t\n", start);
        if (end == std::string_view::npos) end = text.size();
        words.emplace_back(text.substr(start, end - start));
        pos = end;
    }
    return words;
}

// Greedy fill: a unit that would make its line wider than `width` starts the next line. A
// unit wider than `width` on its own gets a line to itself.
std::vector<std::string> fill(const std::vector<std::string>& units, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    for (const std::string& unit : units) {
        // The 1 is the joining space. At width 10, "alpha" and "beta" share a line (5 + 1 + 4 =
        // 10), while "alpha" and "gamma" need 11 and are split.
        if (!line.empty() && widthOf(line) + 1 + widthOf(unit) > width) {
            lines.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it is emptied before the next unit
            // is added.
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += unit;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// The help text's words; the default part is glued to the last word so that it is never split
// and never stands alone on a line.
std::vector<std::string> helpUnits(const OptionDoc& option) {
    std::vector<std::string> units = splitWords(option.help);
    if (option.shownDefault) {
        std::string shown = "(default: " + *option.shownDefault + ")";
        if (units.empty()) {
            units.push_back(std::move(shown));
        } else {
            // "Port number" with default 80 gives the units "Port" and "number (default: 80)";
            // fill sees the second as one unit despite its spaces.
            units.back() += " " + shown;
        }
    }
    return units;
}

// The separator is written only between sections: a first section starts the screen directly, and
// an empty one adds nothing.
void appendSection(std::string& screen, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    if (!screen.empty()) screen += "\n\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) screen += '\n';
        screen += lines[i];
    }
}

}  // namespace

std::vector<std::string> usageLines(std::span<const OptionDoc> options, std::string_view programName,
                                    const LayoutPrefs& prefs) {
    std::vector<std::string> items;
    for (const OptionDoc& option : options) {
        if (option.kind != OptionKind::Help) items.push_back("[" + names(option, "|") + "]");
    }

    const std::string lead = "Usage: " + std::string(programName);
    std::vector<std::string> lines;
    std::string line;
    std::size_t indent = 0;
    // Must precede the uses of items.front() below, which need at least one item.
    if (items.empty()) return {lead};
    // "Usage: " takes 7 characters and the space 1, so with the default hang point of 35 a program
    // name of up to 27 characters keeps its items on the first line. Later lines are then indented
    // to stand under the first item.
    if (widthOf(lead) + 1 <= prefs.usageHangPoint) {
        indent = widthOf(lead) + 1;
        line = lead + " " + items.front();
    } else {
        indent = prefs.usageHangIndent;
        lines.push_back(lead);
        line = std::string(indent, ' ') + items.front();
    }
    for (std::size_t i = 1; i < items.size(); ++i) {
        // Lines break only between items, never inside one.
        if (widthOf(line) + 1 + widthOf(items[i]) > prefs.width) {
            lines.push_back(std::move(line));
            line = std::string(indent, ' ') + items[i];
        } else {
            line += " " + items[i];
        }
    }
    lines.push_back(std::move(line));
    return lines;
}

// "a\n\nb" gives "  a", an empty line and "  b". An empty description still gives one empty line,
// which is why the screens test for emptiness before calling this.
std::vector<std::string> descriptionLines(std::string_view description) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (true) {
        std::size_t end = description.find('\n', pos);
        std::string_view line = description.substr(pos, end == std::string_view::npos ? end : end - pos);
        lines.push_back(line.empty() ? std::string() : "  " + std::string(line));
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return lines;
}

std::vector<std::string> optionListLines(std::span<const OptionDoc> options, const LayoutPrefs& prefs) {
    std::vector<std::string> lines = {"Available options:"};
    const std::size_t helpIndent = 2 + prefs.leftColumn + 1;
    // The sizes are unsigned, so the subtraction is guarded. The defaults give an indent of 27 and
    // a help width of 53; with no room left, width 1 puts each unit on its own line.
    const std::size_t helpWidth = prefs.width > helpIndent ? prefs.width - helpIndent : 1;
    for (const OptionDoc& option : options) {
        const std::string left = names(option, ",");
        std::vector<std::string> help = fill(helpUnits(option), helpWidth);
        std::size_t first = 0;
        // Testing for empty help here also protects help.front() below, and the width test keeps
        // the padding subtraction from wrapping around.
        if (widthOf(left) > prefs.leftColumn || help.empty()) {
            // Too wide for the column: the help column starts on the next line.
            lines.push_back("  " + left);
        } else {
            // Names 10 characters wide get 24 - 10 + 1 = 15 spaces, so the help starts after 2 +
            // 10 + 15 = 27 characters, equal to helpIndent.
            lines.push_back("  " + left + std::string(prefs.leftColumn - widthOf(left) + 1, ' ') + help.front());
            first = 1;
        }
        for (std::size_t i = first; i < help.size(); ++i) lines.push_back(std::string(helpIndent, ' ') + help[i]);
    }
    return lines;
}

std::string helpScreen(const ProgramDoc& doc, std::span<const OptionDoc> options, std::string_view programName) {
    std::string screen;
    if (!doc.header.empty()) appendSection(screen, {doc.header});
    appendSection(screen, usageLines(options, programName, doc.prefs));
    if (!doc.description.empty()) appendSection(screen, descriptionLines(doc.description));
    appendSection(screen, optionListLines(options, doc.prefs));
    return screen;
}

// Leaves out the header and the option list, so the message stays close to the usage.
std::string errorScreen(std::string_view message, const ProgramDoc& doc, std::span<const OptionDoc> options,
                        std::string_view programName) {
    std::string screen(message);
    appendSection(screen, usageLines(options, programName, doc.prefs));
    if (!doc.description.empty()) appendSection(screen, descriptionLines(doc.description));
    return screen;
}

}  // namespace kelm::cli
