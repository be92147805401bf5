// The reader of the block-metadata answer (one record, and the list form) over arbitrary text.
// A failure has a message; a record that reads is written back by the writer to a text that
// reads as the same record, and writing that record again gives the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/Check.hpp"
#include "lib/kelm/Types/KelmResponse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto record = kelm::kelmResponseFromJsonText(text);
    if (!record) {
        KELM_FUZZ_CHECK(!record.error().message.empty());
    } else {
        const std::string written = kelm::kelmResponseToJson(*record);
        const auto reread = kelm::kelmResponseFromJsonText(written);
        KELM_FUZZ_CHECK(reread.has_value());
        KELM_FUZZ_CHECK(*reread == *record);
        KELM_FUZZ_CHECK(kelm::kelmResponseToJson(*reread) == written);
    }

    const auto list = kelm::kelmResponseListFromJsonText(text);
    if (list) {
        const std::string written = kelm::kelmResponseListToJson(*list);
        const auto reread = kelm::kelmResponseListFromJsonText(written);
        KELM_FUZZ_CHECK(reread.has_value());
        KELM_FUZZ_CHECK(*reread == *list);
    }
    return 0;
}
