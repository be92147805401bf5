/*
 * Holds the long help description as a single compile-time string, which optsInfo copies into the
 * parser description. The text is fixed: its example port and its 2MiB block size do not follow
 * the configuration, so a change to defaultConfig has to be repeated here by hand.
 */
#include "kelm-api/Cli/OptsDoc.hpp"

namespace kelm::server {

// The adjacent literals join into one string with nothing between them, so each line must carry
// its own line feed, and a blank line is a literal holding just that.
std::string_view optsDoc() {
    // Some lines are longer than 80 characters; the screens show them as they are.
    static constexpr std::string_view text =
        "kelm-api is an HTTP file server that provides static file hosting and kelm\n"
        "api for kelm client.\n"
        "\n"
        "kelm-api serves files under web-root. You can use it like python3 -m http.server\n"
        "\n"
        "In addition, if kelm command line tool is used to do the download, it will\n"
        "download in a reliable way by downloading in 2MiB blocks and verify checksum\n"
        "for each block.\n"
        "\n"
        "Usage:\n"
        "    server side:\n"
        "        $ ls\n"
        "        bigfile1 bigfile2\n"
        "        $ kelm-api --host 0.0.0.0 --port 8082\n"
        "\n"
        "    client side:\n"
        "        $ kelm http://SERVER_IP:8082/bigfile1\n"
        "\n"
        "Kelm is implemented this way:\n"
        "\n"
        "- user uses kelm client to request a resource to download.\n"
        "- kelm client requests resource block metadata via the /kelm/ api. block metadata\n"
        "  contains block count, block id, block byte offset, block content sha1sum.\n"
        "- kelm-api calculates and serves block metadata to kelm client incrementally.\n"
        "  block metadata is cached in redis after calculation.\n"
        "- kelm client fetches block and verifies sha1sum incrementally. When all blocks\n"
        "  are downloaded and verified, combine blocks to get the final resource.\n"
        "- kelm client will retry on http errors and sha1sum verification failures.\n"
        "- kelm client supports continuing a partial download. You can press Ctrl-C to\n"
        "  stop download anytime, and continue later by running the same command again.";
    // The view points at static storage and stays valid after the return.
    return text;
}

}  // namespace kelm::server
